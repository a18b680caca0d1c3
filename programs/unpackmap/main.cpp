// unpackmap: turns a raw float map of the data folder (one value per voxel of
// the study mask kzm_mask.nii.gz, in voxel order) back into a NIfTI-1 image
// on the analysis grid, so that it can be viewed.
//
//     unpackmap input.kzmimage.bin output.nii.gz length_of_kzmimage
//
// Exit status 0; -1 for a wrong number of arguments; 1 for a length that is
// not a whole number from 1 on (a `w` and a `c` line); -2 when the length is
// not the study mask's voxel count or the file does not hold exactly that
// many floats; 1 when its memory cannot be had (a `w` and a `c` line).
#include <climits>
#include <cstdlib>
#include <iostream>
#include <string>
#include <sys/stat.h>

#include "libkzm1_aux.h"
#include "libkzm1_common.h"
#include "libkzm1_perm_mem.h"
#include "libkzm1_state.h"
#include "Q_memory.h"
#include "Q_nifti.h"
#include "Q_rawmap.h"
#include "Q_status.h"
#include "Q_table.h"

// Nothing in this program reads arguments through the library's reader.
void Q_print_usage_and_exit() {}

namespace {

int usage(const char* program)
{
    std::cerr << "Error. Usage: " << program << " input.kzmimage.bin output.nii.gz length_of_kzmimage"
              << std::endl;
    return -1;
}

// True when the file holds more than `length` floats.
bool longer_than(const char* path, int length)
{
    struct stat st;
    return stat(path, &st) == 0 && st.st_size > static_cast<off_t>(length) * 4;
}

}  // namespace

int main(int argc, char** argv)
try {
    // A failed allocation, or an exception that nothing else caught, ends
    // the program with a message (memory named), never by an abort.
    Q_memory_guard();
    if (argc != 4) return usage(argv[0]);
    // The length is read whole ("2269x" is no length): a `w` line that names
    // it and a `c` line end the run otherwise, before anything is read.
    int stated = 0;
    const std::string problem = Q_word_int("length_of_kzmimage", argv[3], 1, INT_MAX, &stated);
    if (!problem.empty()) {
        kzm1_cancel("%s", problem.c_str());
        return 1;
    }

    // It reads the study mask of the working folder, a data folder: one in
    // an analysis folder whose data folder cannot be found is refused.
    kzm1_need_data_folder();

    // A run whose memory cannot be had is refused before anything is read:
    // the study mask while it is read, the raw values, the map and its writing.
    nifti_1_header mask;
    if (Q_read_nifti_header(&mask, "kzm_mask.nii.gz")) {
        const long long grid = (long long)mask.dim[1] * mask.dim[2] * mask.dim[3];
        const long long bytes = Q_MEMORY_PROGRAM_BYTES + 3 * 4 * grid + Q_MEMORY_GZ_READ_BYTES + 4LL * stated +
                                Q_MEMORY_GZ_WRITE_BYTES;
        const std::string run = std::string("Unpacking '") + argv[1] + "' onto the study mask's grid";
        if (!kzm1_mem_fits(run.c_str(), bytes, 0, "free memory or raise the limit")) return 1;
    }
    const int inside = kzm1_load_studymask();
    if (stated != inside) {
        std::cerr << "Error. The stated length " << stated << " differs from the " << inside
                  << " voxels of the study mask kzm_mask.nii.gz" << std::endl;
        return -2;
    }
    const int length = inside;
    float* values = nullptr;
    const int read = Q_load_binary(&values, length, "%s", argv[1]);
    if (read != length || longer_than(argv[1], length)) {
        std::cerr << "Error while loading file " << argv[1] << ". ";
        if (read != length)
            std::cerr << "Error code: " << read << std::endl;
        else
            std::cerr << "It holds more than " << length << " values" << std::endl;
        free(values);  // still null when nothing was allocated
        return -2;
    }
    std::cout << "File loaded" << std::endl << "..." << std::endl;

    const int grid = *get_kzm1_length();
    float* image = nullptr;
    Q_binary_to_nifti(values, &image, get_kzm1_v_studymask(), grid);
    free(values);
    std::cout << "File converted to nifti" << std::endl;

    Q_save_nifti(*get_kzm1_hdr(), Q_INTENT_ESTIMATE, 0.0f, 1, grid, &image, "%s", argv[2]);
    free(image);
    std::cout << "File saved to " << argv[2] << std::endl;
    return 0;
} catch (...) {
    Q_uncaught_exception();
}
