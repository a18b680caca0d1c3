// Fuzzing harness of the model configuration loader: the input is the
// content of kzmqov_params.xml. A file that loads is written back and read
// again, which must give the same models with the same settings.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "libkzm1_conf.h"

namespace {

// Prints which model and which kind of setting changed between the loaded file and the file
// written from it, then aborts so that the fuzzer keeps the input as a crash.
[[noreturn]] void differs(const char* model, const char* what)
{
    fprintf(stderr, "model '%s': %s differs after the file was written and read again\n", model, what);
    abort();
}

// Exact equality, except that NaN never equals itself, so two NaNs count as the same value here.
bool same_float(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Checks two model configurations setting by setting; the name of a is used in every message,
// since a mismatch may lie in the name itself.
void compare(RuvoKzmModelConf* a, RuvoKzmModelConf* b)
{
    const char* name = a->GetName();
    if (strcmp(a->GetName(), b->GetName()) != 0) differs(name, "the name");
    if (strcmp(a->GetFolder(), b->GetFolder()) != 0) differs(name, "the folder");
    // Whole-number and boolean settings are gathered as int pairs so that one loop checks them
    // all; a boolean result converts to 0 or 1.
    const int ints[][2] = {{a->GetNImputs(), b->GetNImputs()},
                           {a->GetNPermutations(), b->GetNPermutations()},
                           {a->GetVoxelMM(), b->GetVoxelMM()},
                           {a->GetVoxelsMask(), b->GetVoxelsMask()},
                           {a->GetNThreads(), b->GetNThreads()},
                           {a->GetNStudies(), b->GetNStudies()},
                           {a->GetMleNLeaveOneOut(), b->GetMleNLeaveOneOut()},
                           {a->GetVartMaxIters(), b->GetVartMaxIters()},
                           {a->PermOnlyMeta(), b->PermOnlyMeta()},
                           {a->AccurateHeterogeneity(), b->AccurateHeterogeneity()}};
    for (const auto& pair : ints)
        if (pair[0] != pair[1]) differs(name, "a whole-number or boolean setting");
    // The float settings, including the five entries of GetHyp.
    const float floats[][2] = {{a->GetMleCoefSmooth(), b->GetMleCoefSmooth()},
                               {a->GetMleTau2Smooth(), b->GetMleTau2Smooth()},
                               {a->GetMleTau2Scale(), b->GetMleTau2Scale()},
                               {a->GetVartTol(), b->GetVartTol()},
                               {a->GetVartLearningScale(), b->GetVartLearningScale()},
                               {a->GetHyp()[0], b->GetHyp()[0]}, {a->GetHyp()[1], b->GetHyp()[1]},
                               {a->GetHyp()[2], b->GetHyp()[2]}, {a->GetHyp()[3], b->GetHyp()[3]},
                               {a->GetHyp()[4], b->GetHyp()[4]}};
    for (const auto& pair : floats)
        if (!same_float(pair[0], pair[1])) differs(name, "a number setting");
    // Text settings are compared by content.
    const char* texts[][2] = {{a->GetCorTemplate(), b->GetCorTemplate()}, {a->GetVar1(), b->GetVar1()},
                              {a->GetVar2(), b->GetVar2()}, {a->GetVar3(), b->GetVar3()},
                              {a->GetVar4(), b->GetVar4()}, {a->GetFilter(), b->GetFilter()}};
    for (const auto& pair : texts)
        if (strcmp(pair[0], pair[1]) != 0) differs(name, "a text setting");
    if (a->GetMaps() != b->GetMaps()) differs(name, "the list of maps");
    if (a->GetMasks() != b->GetMasks()) differs(name, "the list of masks");
    // The degrees of freedom follow from the settings.
    if (!same_float(a->GetDF(), b->GetDF())) differs(name, "the degrees of freedom");
}

}  // namespace

// Each input becomes kzmqov_params.xml in a fresh folder and is loaded from there.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::run_in_folder([&] {
        fuzz::write_file("kzmqov_params.xml", data, size);
        RuvoKzmConf conf;
        // A file that was refused must leave the set unwritable: any save result other than
        // KZM_CONF_NOT_WRITTEN aborts.
        if (conf.LoadConf() != KZM_CONF_OK) {
            // A set whose file was refused never replaces it.
            if (conf.SaveConf() != KZM_CONF_NOT_WRITTEN) abort();
            return;
        }
        // A file that loaded must also save.
        if (conf.SaveConf() != KZM_CONF_OK) abort();
        // A second set reads the file just written; it must load and hold as many models.
        RuvoKzmConf again;
        if (again.LoadConf() != KZM_CONF_OK || again.GetNModels() != conf.GetNModels()) {
            fprintf(stderr, "the written configuration does not load as it was\n");
            abort();
        }
        if (again.GetNThreads() != conf.GetNThreads() || again.GetVoxelMM() != conf.GetVoxelMM() ||
            strcmp(again.GetCorTemplate(), conf.GetCorTemplate()) != 0)
            differs("(global)", "a global setting");
        // Models are compared by index, so writing and reading must keep their order.
        for (int i = 0; i < conf.GetNModels(); i++) compare(conf.GetModelConf(i), again.GetModelConf(i));
    });
    return 0;
}
