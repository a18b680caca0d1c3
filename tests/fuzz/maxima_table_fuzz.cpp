// Fuzzing harness of the table of permutation maxima as fwemaps reads it:
// fwemaps runs in this process on a small fixed Z map. The input's first
// line holds fwemaps's words posPos, posNeg, mode and the mode's parameters
// (H E C, or the threshold); the rest is the content of the table.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "Q_nifti.h"
#include "fuzz_support.h"

// The program itself, with its main renamed.
#define main fwemaps_main
#include "../../programs/fwemaps/main.cpp"
#undef main

namespace {

// A 6 x 6 x 6 Z map of 10 mm voxels with one positive and one negative blob,
// written once into the process folder.
const std::string& z_map()
{
    static const std::string path = [] {
        const std::string name = fuzz::process_folder() + "/z.nii.gz";
        nifti_1_header hdr = {};
        hdr.sizeof_hdr = 348;
        hdr.dim[0] = 3;
        hdr.dim[1] = hdr.dim[2] = hdr.dim[3] = 6;
        hdr.datatype = Q_NIFTI_FLOAT32;
        hdr.bitpix = 32;
        hdr.pixdim[1] = hdr.pixdim[2] = hdr.pixdim[3] = 10;
        hdr.scl_slope = 1;
        hdr.sform_code = Q_SFORM_MNI;
        hdr.srow_x[0] = hdr.srow_y[1] = hdr.srow_z[2] = 10;
        std::vector<float> z(216);
        for (int i = 0; i < 216; i++) {
            const int x = i % 6, y = i / 6 % 6, k = i / 36;
            z[i] = 4.0f * std::exp(-0.5f * ((x - 1) * (x - 1) + (y - 1) * (y - 1) + (k - 2) * (k - 2))) -
                   3.0f * std::exp(-0.5f * ((x - 4) * (x - 4) + (y - 4) * (y - 4) + (k - 3) * (k - 3)));
        }
        float* data = z.data();
        Q_save_nifti(hdr, Q_INTENT_ZSCORE, 0, 1, 216, &data, "%s", name.c_str());
        return name;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string line, table;
    fuzz::split_first_line(data, size, &line, &table);
    std::vector<std::string> words = fuzz::words_of(line);
    const std::string& z = z_map();
    fuzz::run_in_folder([&] {
        fuzz::write_file("maxs.asc", table);
        // fwemaps Z maxs posPos posNeg out out_neg mode [H E C | threshold]
        std::vector<std::string> args = {z, "maxs.asc"};
        for (size_t i = 0; i < words.size() && i < 2; i++) args.push_back(words[i]);
        if (words.size() >= 2) {
            args.push_back("out.nii.gz");
            args.push_back("out_neg.nii.gz");
            args.insert(args.end(), words.begin() + 2, words.end());
        }
        fuzz::Argv argv("fwemaps", args);
        fwemaps_main(argv.argc(), argv.argv());
    });
    return 0;
}
