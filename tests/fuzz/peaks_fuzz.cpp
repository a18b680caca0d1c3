// Fuzzing harness of the peak-file reader: the input's first byte chooses
// the coordinate space (one of the nine peak-file conventions), the next two
// the sample sizes n1 (2 to 257) and n2 (0, a one-sample study, or 2 to 256),
// and the rest is the content of the peak file "study.<space>.txt". With the
// first byte's high bit the content is instead the study's variance-reduction
// file "study.var_reduction.txt".
#include <vector>

#include "Q_strings.h"
#include "fuzz_support.h"
#include "libkzm1_pp_inputs.h"

namespace {

const char* const SPACES[] = {"spm_mni",   "fsl_mni",   "other_mni", "spm_brett", "fsl_brett",
                              "other_brett", "spm_tal", "fsl_tal",   "other_tal"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) return 0;
    // The peak store of one study, as preprocessing gives it.
    static std::vector<voxel> voxels(KZM1_PP_MAX_PEAKS);
    static std::vector<float> values(KZM1_PP_MAX_PEAKS);
    const char* space = SPACES[(data[0] & 0x7f) % 9];
    const int n1 = 2 + data[1];
    const int n2 = data[2] == 0 ? 0 : 1 + data[2];
    fuzz::run_in_folder([&] {
        char name[] = "study";
        if (data[0] & 0x80) {
            fuzz::write_file("study.var_reduction.txt", data + 3, size - 3);
            kzm1_pp_var_factor(name);
            return;
        }
        fuzz::write_file(std::string("study.") + space + ".txt", data + 3, size - 3);
        float mean_pos = 0, mean_neg = 0;
        int count = 0;
        kzm1_pp_read_peaks_from_one(name, space, n1, n2, &mean_pos, &mean_neg, &count,
                                    voxels.data(), values.data());
    });
    return 0;
}
