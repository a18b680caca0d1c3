// fwemaps: family-wise error correction of a Z map from a table of
// permutation maxima.
//
//     fwemaps Z.nii.gz maxs.asc posPos posNeg out_corrected.nii.gz
//             out_corrected_neg.nii.gz mode [H E C] [threshold]
//
// A statistic map is computed from the Z map and from the negated Z map (mode
// 1 threshold-free cluster enhancement with height exponent H, extent
// exponent E and C = 6 or 26 neighbours; mode 2 cluster mass and mode 3
// cluster size above the threshold), and each is turned into a corrected
// "1-p" map against the column posPos (positive side) or posNeg (negative
// side) of the table, whose rows are permutations. The positive statistic map
// is kept beside the positive output as tfce.nii.gz, clustermasses.nii.gz or
// clustersizes.nii.gz.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "libkzm1_aux.h"
#include "libkzm1_common.h"
#include "libkzm1_fit.h"
#include "libkzm1_perm.h"
#include "libkzm1_perm_mem.h"
#include "libkzm1_tfce.h"
#include "kzm_names.h"
#include "Q_hooks.h"
#include "Q_journal.h"
#include "Q_lock.h"
#include "Q_memory.h"
#include "Q_nifti.h"
#include "Q_status.h"
#include "Q_table.h"
#include "Q_ways.h"

// Nothing in this program reads arguments through the library's reader.
void Q_print_usage_and_exit() {}

// Every voxel of a cluster of positive values gets the cluster's voxel count
// (sizes) or sum of values (masses); every other voxel 0.
int kzm1_clusterSizes(int n, float* map, float* out, short* imgdim)
{
    kzm1_perm_cluster_map(n, map, out, imgdim, false);
    return 0;
}

int kzm1_clusterMasses(int n, float* map, float* out, short* imgdim)
{
    kzm1_perm_cluster_map(n, map, out, imgdim, true);
    return 0;
}

// Reads columns posPos and posNeg of every row of the table into maxima and
// minima. Returns the number of rows, -1 when the file cannot be opened, -2
// for a row without both columns (the cell at fault in *fault).
int loadMaxsMins(const char* name, std::vector<float>* maxima, std::vector<float>* minima,
                 int posPos, int posNeg, kzm1_table_fault* fault)
{
    const int columns[2] = {posPos, posNeg};
    std::vector<float> values;
    const int rows = kzm1_perm_read_table(name, 2, columns, &values, fault);
    for (int r = 0; r < rows; r++) {
        maxima->push_back(values[2 * r]);
        minima->push_back(values[2 * r + 1]);
    }
    return rows;
}

namespace {

const char* const USAGE_WORDS =
    " Z.nii.gz maxs.asc posPos posNeg out_corrected.nii.gz out_corrected_neg.nii.gz mode "
    "[H E C](tfce) [threshold](cluster mass/size)";

int usage(const char* program)
{
    std::cerr << "Error. Usage: " << program << USAGE_WORDS << std::endl;
    return -1;
}

// What the statistic of a run needs besides its map.
struct Run {
    int n = 0;
    nifti_1_header hdr;
    float H = 0, E = 0;
    int C = 0;
    std::vector<int> neighbours;
    float threshold = 0;
};

void tfce_statistic(const Run& run, const float* map, float* out)
{
    kzm1_tfce(map, run.n, run.H, run.E, run.C, out, run.neighbours.data());
}

// The map with every value below the threshold set to 0.
std::vector<float> thresholded(const Run& run, const float* map)
{
    std::vector<float> kept(map, map + run.n);
    for (float& v : kept)
        if (v < run.threshold) v = 0.0f;
    return kept;
}

// The folder of a path as the start of a name in it ("" for the working
// folder).
std::string folder_prefix(const std::string& path)
{
    const std::string folder = Q_folder_of(path);
    return folder == "." ? "" : folder == "/" ? folder : folder + "/";
}

void mass_statistic(const Run& run, const float* map, float* out)
{
    std::vector<float> kept = thresholded(run, map);
    short imgdim[3] = {run.hdr.dim[1], run.hdr.dim[2], run.hdr.dim[3]};
    kzm1_clusterMasses(run.n, kept.data(), out, imgdim);
}

void size_statistic(const Run& run, const float* map, float* out)
{
    std::vector<float> kept = thresholded(run, map);
    short imgdim[3] = {run.hdr.dim[1], run.hdr.dim[2], run.hdr.dim[3]};
    kzm1_clusterSizes(run.n, kept.data(), out, imgdim);
}

// The modes: the words the command line needs (with the program name), the
// name of the kept statistic map and the statistic.
struct Mode {
    int words;
    const char* statistic_file;
    void (*statistic)(const Run&, const float*, float*);
};
const Mode MODES[3] = {
    {11, "tfce.nii.gz", tfce_statistic},
    {10, "clustermasses.nii.gz", mass_statistic},
    {10, "clustersizes.nii.gz", size_statistic},
};

// The corrected "1-p" map of a statistic against the maxima, saved as name.
void save_corrected(const Run& run, std::vector<float>& maxima, const std::vector<float>& statistic,
                    const char* name)
{
    std::vector<float> corrected(static_cast<size_t>(run.n), 0.0f);
    kzm1_perm_z2p(run.n, static_cast<int>(maxima.size()), maxima.data(), statistic.data(),
                  corrected.data());
    float* data = corrected.data();
    Q_save_nifti(run.hdr, Q_INTENT_PVAL, 0.0f, 1, run.n, &data, "%s", name);
}

// The neighbour count C: 6 or 26; the refusal otherwise.
std::string neighbour_count(const char* word, int* C)
{
    if (Q_word_int("C", word, INT_MIN, INT_MAX, C).empty() && (*C == 6 || *C == 26)) return "";
    return std::string("C '") + word + "' is not 6 or 26";
}

// A number word that is not read whole ends the run before anything is read
// or written: a `w` line that names it, a `c` line, status 1.
int refuse(const std::string& problem)
{
    kzm1_cancel("%s", problem.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv)
try {
    // A failed allocation, or an exception that nothing else caught, ends
    // the program with a message (memory named), never by an abort.
    Q_memory_guard();
    if (argc < 10) return usage(argv[0]);
    // Every number word is read whole (Q_word_int, Q_word_float): "1x" is no
    // column and "nan" no exponent or threshold.
    int mode = 0;
    const std::string mode_problem = Q_word_int("mode", argv[7], 1, 3, &mode);
    if (!mode_problem.empty()) return refuse(mode_problem);
    const Mode& chosen = MODES[mode - 1];
    if (argc < chosen.words) return usage(argv[0]);
    Run run;
    int posPos = 0, posNeg = 0;
    const bool tfce = mode == 1;
    const std::string problems[] = {
        Q_word_int("posPos", argv[3], 1, INT_MAX, &posPos),
        Q_word_int("posNeg", argv[4], 1, INT_MAX, &posNeg),
        tfce ? Q_word_float("H", argv[8], -FLT_MAX, FLT_MAX, &run.H)
             : Q_word_float("threshold", argv[8], -FLT_MAX, FLT_MAX, &run.threshold),
        tfce ? Q_word_float("E", argv[9], -FLT_MAX, FLT_MAX, &run.E) : "",
        tfce ? neighbour_count(argv[10], &run.C) : "",
    };
    for (const std::string& problem : problems)
        if (!problem.empty()) return refuse(problem);

    // The data folders of the maps, whose locks guard them, are known by
    // their settings file, and analysis folders by their marks: a map of a
    // model's analysis folder, by whatever way it is named, is read under
    // the model's lock, of a fit that was not interrupted, and one of an
    // analysis folder whose data folder cannot be found (a copy) under that
    // folder's own locks.
    kzm1_mark_data_folders();
    std::vector<kzm1_model_hold> models;
    if (kzm1_read_models_of({argv[1], argv[2]}, &models) != 0) return 1;
    // What a run that ended while it put its results in place left in the
    // folders of the map, the table and the outputs is undone before they
    // are read.
    for (int word : {1, 2, 5, 6}) Q_recover_sets_of_or_die(argv[word]);
    // A run whose memory cannot be had is refused before anything is read:
    // the Z map (and its read), the maps of both signs, the neighbour table,
    // the table of maxima (at most two floats for every two of its
    // characters, and its vectors' growth), the statistic maps, their work
    // (the thresholded map and the TFCE's tables) and a corrected map written.
    nifti_1_header z_header;
    struct stat table;
    if (Q_read_nifti_header(&z_header, "%s", argv[1])) {
        const long long n = (long long)z_header.dim[1] * z_header.dim[2] * z_header.dim[3];
        const long long maxima = stat(argv[2], &table) == 0 ? 8LL * table.st_size : 0;
        const long long bytes = Q_MEMORY_PROGRAM_BYTES + 8 * n + Q_MEMORY_GZ_READ_BYTES + 8 * n +
                                4LL * (tfce ? run.C : 0) * n + maxima + 8 * n + 4 * n + 24 * n + 4 * n +
                                Q_MEMORY_GZ_WRITE_BYTES;
        const std::string what = std::string("Correcting '") + argv[1] + "'";
        if (!kzm1_mem_fits(what.c_str(), bytes, 0, "free memory or raise the limit")) return 1;
    }
    // The map and its table of maxima are read under one shared hold of
    // their data folders' locks: no permutation test puts its results in
    // place between the two reads. Two data folders are locked in the order
    // of their names, whatever the order of the arguments.
    Q_folder_locks reading(false, {Q_folder_of(argv[1]), Q_folder_of(argv[2])});
    float* z = nullptr;
    Q_load_nifti_one_or_die(&run.hdr, &run.n, &z, "%s", argv[1]);
    const std::vector<float> positive_map(z, z + run.n);
    free(z);
    Q_hook_pause("fwemaps-map-read");

    std::cout << "here";
    std::vector<float> maxima, minima;
    kzm1_table_fault fault;
    const int rows = loadMaxsMins(argv[2], &maxima, &minima, posPos, posNeg, &fault);
    reading.release();
    if (rows == -1) Q_error("Table of maxima '%s' cannot be opened", argv[2]);
    if (rows == -2 && !fault.ended)
        Q_error("Table of maxima: %s",
                Q_cell_refusal(argv[2], fault.line, std::to_string(fault.column), fault.word.c_str()).c_str());
    if (rows == -2)
        Q_error("Table of maxima '%s', line %d, column %d: no value (the line ends before it; columns up to "
                "%d are read)",
                argv[2], fault.line, fault.column, std::max(posPos, posNeg));
    std::cout << "Loaded " << rows << " maxs and mins from " << argv[2] << std::endl;
    if (rows == 0) Q_error("Table of maxima '%s' holds no rows", argv[2]);
    std::cout << "First,last max: " << maxima.front() << "," << maxima.back()
              << "; First,last min: " << minima.front() << "," << minima.back() << ";" << std::endl;

    std::vector<float> negative_map(positive_map);
    for (float& v : negative_map) v = -v;
    if (mode == 1) {
        run.neighbours.assign(static_cast<size_t>(run.n) * run.C, -1);
        kzm1_tfce_gen_neighbors(run.n, run.C, &run.hdr, run.neighbours.data());
    }
    std::vector<float> positive(static_cast<size_t>(run.n)), negative(static_cast<size_t>(run.n));
    chosen.statistic(run, positive_map.data(), positive.data());
    chosen.statistic(run, negative_map.data(), negative.data());
    float* kept = positive.data();
    Q_save_nifti(run.hdr, Q_INTENT_NONE, 0.0f, 1, run.n, &kept, "%s%s",
                 folder_prefix(argv[5]).c_str(), chosen.statistic_file);

    save_corrected(run, maxima, positive, argv[5]);
    save_corrected(run, minima, negative, argv[6]);
    return 0;
} catch (...) {
    Q_uncaught_exception();
}
