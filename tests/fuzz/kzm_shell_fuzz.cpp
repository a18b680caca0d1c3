// Fuzzing harness of kzm_shell's command line: the input is the program's
// argument words (split at blanks and line ends), joined again as kzm_shell
// does and given to the command parser. The parser runs with stand-in
// operations that check what they receive and do nothing else, in a folder
// that holds a data folder "data" with a study table of three studies.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Q_files.h"
#include "fuzz_support.h"
#include "kzm_names.h"
#include "libkzm2.h"
#include "libkzmtable.h"

namespace {

const char STUDY_TABLE[] = "study\tn1\tn2\tage\ns1\t20\t18\t30\ns2\t25\t0\t41\ns3\t14\t15\t52\n";

// A text the parser hands on.
void check_text(const char* text)
{
    if (text == nullptr) abort();
}

// Model, mask and extraction names become folder and file names: each must be
// one usable name component, as the parser promises; a model name also one
// that setupedit takes.
void check_name(const char* name)
{
    if (!kzm_name_is_file_component(name)) abort();
}
void check_model(const char* model)
{
    if (kzm_model_name_fault(model) != nullptr) abort();
}

int pp_start(int, char* cor_template, float anisotropy, float fwhm, char* mask, int voxel_mm)
{
    check_text(cor_template);
    check_text(mask);
    if (!(anisotropy >= 0) || !(fwhm > 0) || (voxel_mm != 2 && voxel_mm != 4 && voxel_mm != 6 && voxel_mm != 8))
        abort();
    return 0;
}
int pp_end(int, char* cor_template)
{
    check_text(cor_template);
    return 0;
}
int mle(char* model, const char* v1, const char* v2, const char* v3, const char* v4, const char* h0,
        const char* h1, const char* h2, const char* h3, const char* h4, const char* filter)
{
    check_model(model);
    for (const char* s : {v1, v2, v3, v4, h0, h1, h2, h3, h4, filter}) check_text(s);
    return 0;
}
int fit_road(const char* model, const char* v1, const char* v2, const char* v3, const char* v4, const char* filter,
             int imputations)
{
    check_model(model);
    for (const char* s : {v1, v2, v3, v4, filter}) check_text(s);
    if (imputations < 1) abort();
    return 0;
}
int mi(const char* model, int imputations)
{
    check_model(model);
    if (imputations < 1) abort();
    return 0;
}
int one_model(const char* model)
{
    check_model(model);
    return 0;
}
int perm(int, const char* model) { return one_model(model); }
int threshold(const char* pmap, const char* statmap, float p, int extent, int)
{
    check_text(pmap);
    check_text(statmap);
    if (!(p > 0 && p < 1) || extent < 1) abort();
    return 0;
}
int create_roimask(const char* model, const char* name, int, int, int, int, int)
{
    check_model(model);
    check_name(name);
    return 0;
}
// extract and funnel: the model and a mask or extraction name.
int two_names(const char* model, const char* b)
{
    check_model(model);
    check_name(b);
    return 0;
}
int engine(const std::vector<std::string>& words)
{
    if (words.size() < 2) abort();
    return 0;
}

const kzm_parser_operations STAND_INS = {pp_start, pp_end, mle, mi, one_model, one_model, perm,
                                         threshold, create_roimask, two_names, two_names, engine,
                                         fit_road};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool initialised = (Q_init("kzm_shell"), true);
    (void)initialised;
    const std::vector<std::string> words = fuzz::words_of(fuzz::text_of(data, size));
    fuzz::run_in_folder([&] {
        Q_mkdir("data");
        fuzz::write_file("data/kzm_table.txt", STUDY_TABLE);
        // kzm_shell: the arguments joined with single blanks.
        if (words.empty()) return;
        std::string line = words[0];
        for (size_t i = 1; i < words.size(); i++) line += " " + words[i];
        kzm_parser(line.c_str(), STAND_INS);
    });
    return 0;
}
