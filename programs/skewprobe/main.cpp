// skewprobe: writes, in the data folder, the publication-bias image of a model:
// the imputation-pooled Egger bias at every study-mask voxel, as bias.nii.gz.
//
//     skewprobe ModelName
//
// Result: 0; -1 without a model name; -2 when the model configuration cannot
// be loaded (or what an ended run left half in place cannot be undone); -3
// when it has no model of that name; -4 when the model's last fit did not end
// (a `w` and a `c` line); 1 when the image cannot be made (a `w` line says
// why). A shell sees -1 to -4 as 255 to 252 (docs/guide.md lists them).
#include "Q_memory.h"
#include "libkzm1_common.h"
#include "libkzm1_conf.h"
#include "libkzm1_fit.h"
#include "libkzm1_metabias_image.h"

#include <cstdio>

// Nothing in this program reads arguments through the library's reader.
void Q_print_usage_and_exit() {}

int main(int argc, char** argv)
try {
    // A failed allocation, or an exception that nothing else caught, ends
    // the program with a message (memory named), never by an abort.
    Q_memory_guard();
    if (argc < 2) {
        printf("Error. Usage: %s ModelName\n", argv[0]);
        return -1;
    }
    // The model is read once what an ended run left half in place in the
    // folder is undone. It reads a data folder that exists: a folder without
    // settings gets no lock file; one in an analysis folder whose data
    // folder cannot be found is refused.
    kzm1_need_data_folder();
    if (kzm1_recover_data_folder() != 0) return -2;
    // The model's imputations are read under its lock, of a fit that was
    // not interrupted.
    const kzm1_model_hold model_reading = kzm1_model_lock(argv[1], false);
    if (kzm1_fit_refuse_interrupted(argv[1]) != 0) return -4;
    RuvoKzmConf conf;
    int status = 0;
    RuvoKzmModelConf* model = kzm1_load_model(conf, argv[1], "MLE and MI", &status);
    if (model == nullptr) return status - 1;  // -2 no configuration, -3 no such model
    return kzm1_metabias_image(argv[1], model, nullptr);
} catch (...) {
    Q_uncaught_exception();
}
