// ramgauge: prints, in the data folder, an estimate of the memory that the
// permutation test of a model needs, without running the test.
//
//     ramgauge model_name [#perms(1000)] [#threads(1)]
//
// Result: 0 after the estimate; -100 without a model name, with a count
// that is no whole number of its range or with a word beyond the counts; -1
// when the model configuration cannot be loaded (or what an ended run left
// half in place cannot be undone); -2 when it has no model of that name; -3
// when the test refuses the model's hypothesis (no mode of the test, or a
// moderator weighed without a variable), with the test's message; 1 when the
// memory that the estimate itself needs cannot be had (a `w` and a `c` line).
// A shell sees -100, -1, -2 and -3 as 156, 255, 254 and 253 (docs/guide.md
// lists them).
#include "Q_memory.h"
#include "Q_nifti.h"
#include "libkzm1_common.h"
#include "libkzm1_conf.h"
#include "libkzm1_grf.h"
#include "libkzm1_perm.h"
#include "libkzm1_perm_mem.h"
#include "libkzmtable.h"
#include "Q_table.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

// Nothing in this program reads arguments through the library's reader.
void Q_print_usage_and_exit() {}

namespace {

// The optional counts of the command line, in argument order, each read
// whole by the library's reader of number words ("+100" is 100; "1e3",
// "10x" and "" are none). The test needs at least one permutation; 0
// threads take the model's count. Both counts reach the test as ints.
struct Count {
    const char* what;
    int fallback;
    int least;
};
const Count COUNTS[] = {
    {"number of permutations", 1000, 1},
    {"number of threads", 1, 0},
};

int usage(const char* program)
{
    fprintf(stderr, "Error. Usage %s model_name [#perms(1000)] [#threads(1)]\n", program);
    return -100;
}

}  // namespace

int main(int argc, char** argv)
try {
    // A failed allocation, or an exception that nothing else caught, ends
    // the program with a message (memory named), never by an abort.
    Q_memory_guard();
    if (argc < 2) return usage(argv[0]);
    // A word beyond the counts is refused rather than ignored: it may be a
    // count put in the wrong place.
    if (argc > 4) {
        fprintf(stderr, "Error. At most a model name and two counts are read ('%s' is one word too many)\n",
                argv[4]);
        return usage(argv[0]);
    }
    const char* name = argv[1];
    int counts[2];
    for (int c = 0; c < 2; c++) {
        counts[c] = COUNTS[c].fallback;
        const std::string problem =
            argc > c + 2 ? Q_word_int(COUNTS[c].what, argv[c + 2], COUNTS[c].least, INT_MAX, &counts[c]) : "";
        if (!problem.empty()) {
            fprintf(stderr, "Error. The %s\n", problem.c_str());
            return usage(argv[0]);
        }
    }

    // The settings are read once what an ended run left half in place in
    // the folder is undone. It reads a data folder that exists: a folder
    // without settings gets no lock file; one in an analysis folder whose
    // data folder cannot be found is refused.
    kzm1_need_data_folder();
    if (kzm1_recover_data_folder() != 0) return -1;
    RuvoKzmConf conf;
    int status = 0;
    RuvoKzmModelConf* model = kzm1_load_model(conf, name, "MLE and MI", &status);
    if (model == nullptr) return status;  // -1 no configuration, -2 no such model
    const std::string refusal = kzm1_perm_hypothesis_refusal(model);
    if (!refusal.empty()) {
        fprintf(stderr, "%s\n", refusal.c_str());
        return -3;
    }
    kzmtable_load(KZM_TABLE_FILE);

    // What the estimate itself reads: the study mask and the imputation
    // kernels of the model's template with what they are read into, and the
    // kernels' extents around the mask; refused before it reads them when
    // that memory cannot be had.
    nifti_1_header mask;
    if (Q_read_nifti_header(&mask, "kzm_mask.nii.gz")) {
        const long long L = (long long)mask.dim[1] * mask.dim[2] * mask.dim[3];
        long long largest = 0;
        const long long kernels = kzm1_grf_kernel_files(model->GetCorTemplate(), &largest);
        const long long own = Q_MEMORY_PROGRAM_BYTES + 4 * L + 4 * L + Q_MEMORY_GZ_READ_BYTES +
                              kernels * KZM1_GRF_BYTES_PER_VOXEL * L + largest + 3 * 4 * L;
        const std::string run = std::string("The memory estimate of model '") + name + "'";
        if (!kzm1_mem_fits(run.c_str(), own, 0, "free memory or raise the limit")) return 1;
    }

    const long long bytes = kzm1_perm_mem_required(model, (unsigned int)counts[0], (unsigned int)counts[1]);
    char s_bytes[16];
    pretty_bytes(s_bytes, bytes);
    printf("Mem required: %lld (%s)\n", bytes, s_bytes);
    // What the test compares: the estimate with its margin, and the memory
    // the process can have.
    const long long asked = kzm1_perm_mem_with_margin(bytes);
    const char* bound = "";
    const long long available = Q_available_memory(&bound);
    char s_asked[16], s_available[16] = "unknown";
    pretty_bytes(s_asked, asked);
    if (available >= 0) pretty_bytes(s_available, available);
    printf("Mem asked with a margin of %d %%: %lld (%s); available: %lld (%s, %s)\n",
           KZM1_PERM_MEM_MARGIN_PERCENT, asked, s_asked, available, s_available, available >= 0 ? bound : "unknown");
    return 0;
} catch (...) {
    Q_uncaught_exception();
}
