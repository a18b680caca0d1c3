// setupedit: makes sure that a model entry exists in the older model
// configuration ruvokzm_params.xml of the current folder and registers the two
// maps of the maximum-likelihood fit for it.
//
//     setupedit [model name]     (the name "test" when none is given)
//
// Exit status: 0; -1 when the configuration cannot be loaded; -2 when the model
// entry cannot be created (also for a name that the command language would not
// have made: see kzm_model_name_fault); -3 when the configuration cannot be
// saved; 1, with a message that names memory, when memory runs out or the
// edit's memory cannot be had.
#include "Q_memory.h"
#include "kzm_names.h"
#include "libkzm1_conf.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>

// Nothing in this program reads arguments through the utility library's reader.
void Q_print_usage_and_exit() {}

int main(int argc, char** argv)
try {
    // A failed allocation, or an exception that nothing else caught, ends
    // the program with a message (memory named), never by an abort.
    Q_memory_guard();
    // The configuration is read into a document of some ten times its size:
    // an edit whose memory cannot be had is refused before it reads.
    struct stat file;
    const long long document = stat("ruvokzm_params.xml", &file) == 0 ? 10LL * file.st_size : 0;
    const std::string refusal =
        Q_memory_refusal("Editing the model configuration", Q_MEMORY_PROGRAM_BYTES + document, 0,
                         "free memory or raise the limit");
    if (!refusal.empty()) {
        fprintf(stderr, "%s. Aborting...\n", refusal.c_str());
        return 1;
    }
    RuvoKzmConf conf;
    if (conf.LoadConf() != KZM_CONF_OK) {
        fprintf(stderr, "Couldn't load configuration file.\n");
        fprintf(stderr, "Please check that you've already run preprocessing\n");
        fprintf(stderr, "and that you're on the correct folder.\n");
        fprintf(stderr, "Aborting...\n");
        return -1;
    }
    const char* name = argc > 1 ? argv[1] : "test";
    // The name becomes part of a folder name: it must be one that kzm_shell
    // itself would have made, checked as kzm_shell checks its own.
    if (const char* fault = kzm_model_name_fault(name)) {
        fprintf(stderr, "Model name '%s' cannot be used as a file name: %s. Aborting...\n", name, fault);
        return -2;
    }

    // Adding refuses a name that the set holds already: that model is kept.
    const bool existed = conf.AddNewModel(name) != 0;
    RuvoKzmModelConf* model = conf.GetModelConf(name);
    if (model == nullptr) {
        fprintf(stderr, "Couldn't create configuration for new Model '%s'. Aborting...\n", name);
        return -2;
    }
    if (existed)
        fprintf(stderr, "There's already an existing model with name '%s'. Data will be overwritten.\n",
                name);

    // A map registered already keeps its place.
    model->AddMap("mi/coeff.nii.gz", 0);
    model->AddMap("mi/tau2.nii.gz", 0);

    if (conf.SaveConf() != KZM_CONF_OK) {
        if (conf.SaveFailure().empty())
            fprintf(stderr, "Couldn't save configuration file 'ruvokzm_params.xml'; it is left as it was.\n");
        else
            fprintf(stderr, "Couldn't save configuration file 'ruvokzm_params.xml': %s.\n",
                    conf.SaveFailure().c_str());
        return -3;
    }
    return 0;
} catch (...) {
    Q_uncaught_exception();
}
