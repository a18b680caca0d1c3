/*
 * Writes the report tests' inputs on a cubic grid of GRID_N voxels per side: a study mask,
 * model-folder maps whose values follow their voxel index, each model's entry in
 * kzmqov_params.xml, and study tables, including one built from thirteen two-arm trials.
 * BrowserStub puts an argv-recording xdg-open first on PATH and names its record file in
 * KZM_RECORD. opened() then polls for that record.
 */
#include "report_fixtures.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "libkzm1_conf.h"
#include "libkzmtable.h"
#include "nifti_writer.h"

namespace kzm_test {

int grid_index(int i, int j, int k) { return i + GRID_N * (j + GRID_N * k); }

std::vector<double> study_mask_values()
{
    // Marks the cube 1..5 per axis, which is 125 voxels. The NaN voxel still counts as inside
    // because NaN != 0 is true, and (4, 4, 4) is removed, which leaves 124.
    std::vector<double> mask(GRID_LENGTH, 0.0);
    for (int k = 1; k <= 5; k++)
        for (int j = 1; j <= 5; j++)
            for (int i = 1; i <= 5; i++) mask[grid_index(i, j, k)] = 1;
    mask[grid_index(1, 1, 1)] = NAN;
    mask[grid_index(4, 4, 4)] = 0;
    return mask;
}

// Rebuilds the whole mask on every call.
bool in_study_mask(int index) { return study_mask_values()[index] != 0; }

void write_grid_map(const std::string& path, const std::vector<double>& values, const std::string& descrip)
{
    NiftiFixture map;
    // The negative x size flips the x axis of the sform.
    const float size[3] = {-2, 2, 2}, origin[3] = {6, -6, -6};
    map.set_grid(GRID_N, GRID_N, GRID_N, size, origin);
    map.values = values;
    map.descrip = descrip;
    write_nifti(path, map);
}

void write_study_mask() { write_grid_map("kzm_mask.nii.gz", study_mask_values()); }

// For example, a base of 1 at index 57 gives 1.057.
float model_map_value(const ModelMap& map, int index) { return map.base + 0.001f * index; }

static bool ends_with(const std::string& s, const std::string& suffix)
{
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Creates every folder of the path's folder part.
static void make_folders(const std::string& path)
{
    // Makes each prefix that ends before a slash, so "a/b/c.nii" makes "a" and then "a/b".
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
}

void write_model_folder(const std::string& model, const std::vector<ModelMap>& maps, int m,
                        const std::string& var1)
{
    const std::vector<double> mask = study_mask_values();
    int voxels = 0;
    for (double x : mask) voxels += x != 0;
    for (const ModelMap& map : maps) {
        const std::string path = "analysis_" + model + "/" + map.name;
        make_folders(path);
        // Compact binaries hold only inside voxels as raw host-order floats; the other maps cover
        // the full grid with 0 outside the mask.
        if (ends_with(map.name, ".kzmimage.bin")) {
            std::vector<float> compact;
            for (int i = 0; i < GRID_LENGTH; i++)
                if (mask[i] != 0) compact.push_back(model_map_value(map, i));
            write_file(path, std::string(reinterpret_cast<const char*>(compact.data()), compact.size() * 4));
        } else {
            std::vector<double> full(GRID_LENGTH, 0.0);
            for (int i = 0; i < GRID_LENGTH; i++)
                if (mask[i] != 0) full[i] = model_map_value(map, i);
            write_grid_map(path, full);
        }
    }
    RuvoKzmConf conf;
    // An existing configuration is loaded first so earlier models stay in it. Read and write
    // failures throw.
    if (file_exists("kzmqov_params.xml") && conf.LoadConf() != 0)
        throw std::runtime_error("cannot read kzmqov_params.xml");
    conf.AddNewModel(model.c_str());
    RuvoKzmModelConf* mc = conf.GetModelConf(model.c_str());
    mc->SetNImputs(m);
    mc->SetVar1(var1.c_str());
    mc->SetVoxelsMask(voxels);
    mc->SetVoxelMM(2);
    for (const ModelMap& map : maps) mc->AddMap(map.name.c_str(), 0);
    if (conf.SaveConf() != 0) throw std::runtime_error("cannot write kzmqov_params.xml");
}

const std::vector<BcgTrial>& bcg_trials()
{
    // tpos, tneg, cpos, cneg, absolute latitude.
    static const double TRIALS[13][5] = {
        {4, 119, 11, 128, 44},       {6, 300, 29, 274, 55},        {3, 228, 11, 209, 42},
        {62, 13536, 248, 12619, 52}, {33, 5036, 47, 5761, 13},     {180, 1361, 372, 1079, 44},
        {8, 2537, 10, 619, 19},      {505, 87886, 499, 87892, 13}, {29, 7470, 45, 7232, 27},
        {17, 1699, 65, 1600, 42},    {186, 50448, 141, 27197, 18}, {5, 2493, 3, 2338, 33},
        {27, 16886, 29, 17825, 33}};
    // Filled on the first call and reused after that.
    static std::vector<BcgTrial> trials;
    if (trials.empty())
        for (const auto& t : TRIALS) {
            const double n1 = t[0] + t[1], n2 = t[2] + t[3];
            // The effect is the log of the ratio of treated to control proportions, and the
            // variance is 1/tpos - 1/n1 + 1/cpos - 1/n2. The first row gives log((4/123)/(11/139))
            // ≈ -0.889 and a variance of ≈ 0.326.
            trials.push_back({(float)std::log((t[0] / n1) / (t[2] / n2)),
                              (float)(1 / t[0] - 1 / n1 + 1 / t[2] - 1 / n2), (int)t[4]});
        }
    return trials;
}

std::string bcg_study_table(const std::vector<int>& dropped)
{
    std::string table = "study\tn1\tn2\tablat\tkeep\n";
    for (int i = 0; i < 13; i++) {
        bool keep = true;
        // A study listed in dropped gets keep 0; duplicate entries change nothing.
        for (int d : dropped) keep = keep && d != i;
        table += "s" + std::to_string(i) + "\t40\t40\t" + std::to_string(bcg_trials()[i].ablat) +
                 "\t" + (keep ? "1" : "0") + "\n";
    }
    return table;
}

void load_study_table(const std::string& text)
{
    write_file("kzm_table.txt", text);
    CaptureStdout quiet;
    kzmtable_load("kzm_table.txt");
}

std::string fixed(double x)
{
    char text[64];
    // Six decimals, so 0.5 gives "0.500000".
    snprintf(text, sizeof text, "%f", x);
    return text;
}

BrowserStub::BrowserStub()
{
    const std::string opener = dir_.file("xdg-open");
    // Throws when the link cannot be made, for example when one already exists.
    if (symlink(test_helper("argv_recorder").c_str(), opener.c_str()) != 0)
        throw std::runtime_error("cannot link " + opener);
    const char* path = getenv("PATH");
    old_path_ = path ? path : "";
    setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
    setenv("KZM_RECORD", record().c_str(), 1);
}

BrowserStub::~BrowserStub()
{
    // Puts back the saved PATH, which is an empty string if PATH was unset.
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("KZM_RECORD");
}

std::string BrowserStub::opened() const
{
    // The opener runs detached: wait a little for its record.
    for (int i = 0; i < 500 && !file_exists(record()); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return read_file(record());
}

}  // namespace kzm_test
