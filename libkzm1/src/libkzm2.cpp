// The command parser of the suite's command language.
#include "libkzm2.h"

#include <algorithm>
#include <cfloat>
#include <csignal>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "kzm_names.h"
#include "Q_files.h"
#include "Q_launch.h"
#include "Q_signals.h"
#include "Q_status.h"
#include "Q_strings.h"
#include "Q_table.h"
#include "Q_ways.h"
#include "libkzm.h"
#include "libkzm1_aux.h"
#include "libkzm1_common.h"
#include "libkzm1_create_mask.h"
#include "libkzm1_engine.h"
#include "libkzm1_extract.h"
#include "libkzm1_fit.h"
#include "libkzm1_fit_mem.h"
#include "libkzm1_funnelplot.h"
#include "libkzm1_maplists.h"
#include "libkzm1_meta.h"
#include "libkzm1_mi.h"
#include "libkzm1_mle.h"
#include "libkzm1_perm.h"
#include "libkzm1_pool.h"
#include "libkzm1_pp_end.h"
#include "libkzm1_pp_start.h"
#include "libkzm1_threshold.h"
#include "libkzmtable.h"

namespace {

// The conjunction's analysis names are cut to this length.
const size_t MULTI_NAME_LENGTH = 27;
// A term list names at most four moderators; a hypothesis weighs the
// intercept and the four moderators.
const size_t MAX_TERMS = 4;
const size_t MAX_WEIGHTS = 5;

// One command line after the folder options.
struct Line {
    std::string word;                  // the command word
    std::string name;                  // result name before "=" ("" when none)
    std::vector<std::string> args;     // trimmed, empty ones included
    std::vector<std::string> folders;  // "-d" and the absolute data folder, for kzm_engine
};

std::string vformat_text(const char* p_template, va_list args) Q_PRINTF(1, 0);
std::string vformat_text(const char* p_template, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    const int n = vsnprintf(nullptr, 0, p_template, copy);
    va_end(copy);
    std::string text(n > 0 ? (size_t)n : 0, '\0');
    if (n > 0) vsnprintf(&text[0], (size_t)n + 1, p_template, args);
    return text;
}

std::string format_text(const char* p_template, ...) Q_PRINTF(1, 2);
std::string format_text(const char* p_template, ...)
{
    va_list args;
    va_start(args, p_template);
    std::string text = vformat_text(p_template, args);
    va_end(args);
    return text;
}

// ---------------------------------------------------------------------------
// Parser messages: status lines of kind w. An error refuses the line, which
// stops as every command that stops does: the `w` line, then a `c` line.

void kzm_parser_error(const char* p_template, ...) Q_PRINTF(1, 2);
void kzm_parser_error(const char* p_template, ...)
{
    va_list args;
    va_start(args, p_template);
    const std::string text = vformat_text(p_template, args);
    va_end(args);
    kzm1_print_text('w', "Parser error: %s.", text.c_str());
    kzm1_print('c');
}

void kzm_parser_warning(const char* p_template, ...) Q_PRINTF(1, 2);
void kzm_parser_warning(const char* p_template, ...)
{
    va_list args;
    va_start(args, p_template);
    const std::string text = vformat_text(p_template, args);
    va_end(args);
    kzm1_print_text('w', "Parser warning: %s.", text.c_str());
}

// Each returns 1, the status of a line that stops there.
int kzm_parser_error_arg_missing(const char* what)
{
    kzm_parser_error("argument '%s' missing", what);
    return 1;
}

void kzm_parser_warning_arg_default(const char* what, const char* value)
{
    kzm_parser_warning("argument '%s' missing or incorrect, it will be set to '%s'", what, value);
}

// Warns when the command received more than `takes` arguments.
void kzm_parser_warning_args_ignored(const Line& l, size_t takes)
{
    if (l.args.size() <= takes) return;
    const char* word = l.word.c_str();
    if (takes == 0)
        kzm_parser_warning("'%s' has no arguments, all the arguments will be ignored", word);
    else if (takes == 1)
        kzm_parser_warning("'%s' has only one argument, the others will be ignored", word);
    else
        kzm_parser_warning("'%s' has only %i arguments, the others will be ignored", word, (int)takes);
}

// For the commands that make no result: a given name is reported first.
void kzm_parser_warning_name_ignored(const Line& l)
{
    if (!l.name.empty())
        kzm_parser_warning("'%s' returns void, '%s' will be ignored", l.word.c_str(), l.name.c_str());
}

// ---------------------------------------------------------------------------
// Texts and names

std::string trimmed(std::string text)
{
    Q_trim(&text[0]);
    text.resize(strlen(text.c_str()));
    return text;
}

// Cuts text at every separator; empty pieces count.
std::vector<std::string> pieces_of(const std::string& text, char separator)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
        pieces.push_back(text.substr(start, end - start));
    pieces.push_back(text.substr(start));
    return pieces;
}

// A copy made safe for file names (kzm_name_safe_char): a blank becomes "_",
// quotes, slashes, brackets and the like "-", punctuation ".".
std::string strcpy_and_replace(const std::string& source)
{
    std::string copy = source;
    for (char& c : copy) c = kzm_name_safe_char(c);
    return copy;
}

// The one form of every name that becomes part of a file or folder name: the
// safe copy, cut to `longest` characters (0: no cut). A name that still
// cannot be one file-name component (empty, ".", "..", beginning with "-") is
// refused with an error line, before any work starts.
bool safe_name(const std::string& text, size_t longest, const char* what, std::string* name)
{
    std::string copy = strcpy_and_replace(text);
    if (longest && copy.size() > longest) copy.resize(longest);
    if (!kzm_name_is_file_component(copy.c_str())) {
        kzm_parser_error("%s '%s' cannot be used as a file name", what, text.c_str());
        return false;
    }
    *name = copy;
    return true;
}

// A model name: the safe form cut to the longest model name, which must then
// pass the model-name check that setupedit applies to the names it is given.
bool model_name(const std::string& text, std::string* name)
{
    std::string copy = strcpy_and_replace(text);
    if (copy.size() > KZM_MODEL_NAME_LENGTH) copy.resize(KZM_MODEL_NAME_LENGTH);
    if (kzm_model_name_fault(copy.c_str()) != nullptr) {
        kzm_parser_error("model name '%s' cannot be used as a file name", text.c_str());
        return false;
    }
    *name = copy;
    return true;
}

// The result name of the line, or the default with a warning.
std::string result_text(const Line& l, const char* fallback)
{
    if (!l.name.empty()) return l.name;
    kzm_parser_warning_arg_default("name", fallback);
    return fallback;
}

bool present(const Line& l, size_t i) { return i < l.args.size(); }
const std::string& arg(const Line& l, size_t i)
{
    static const std::string none;
    return present(l, i) ? l.args[i] : none;
}
// Numbers of the arguments, each read whole in the precision it is used in
// (Q_word_int, Q_word_float): a word that is no such number ("1e2" for a
// count, "0.05x", "nan") stops the line with an error line that shows it and
// says what it should be, before anything runs; a missing or empty argument
// is ABSENT and takes its command's default.
enum class Arg { ABSENT, READ, REFUSED };

Arg refused_if(const std::string& problem)
{
    if (problem.empty()) return Arg::READ;
    kzm_parser_error("%s", problem.c_str());
    return Arg::REFUSED;
}

Arg int_arg(const Line& l, size_t i, const char* what, int* value)
{
    if (arg(l, i).empty()) return Arg::ABSENT;
    return refused_if(Q_word_int(what, arg(l, i).c_str(), INT_MIN, INT_MAX, value));
}

Arg float_arg(const Line& l, size_t i, const char* what, float* value)
{
    if (arg(l, i).empty()) return Arg::ABSENT;
    return refused_if(Q_word_float(what, arg(l, i).c_str(), -FLT_MAX, FLT_MAX, value));
}

// Argument i as a whole number from min to max, for arguments that no
// default can replace; false after the error line.
bool whole_number_of(const Line& l, size_t i, const char* what, int min, int max, int* value)
{
    return refused_if(Q_word_int(what, arg(l, i).c_str(), min, max, value)) == Arg::READ;
}
// A probability strictly between 0 and 1 (not NaN).
bool is_probability(float p) { return p > 0 && p < 1; }

// Argument i cut at "+" into `count` trimmed pieces; missing pieces take
// `fill`, pieces beyond `count` are reported and dropped.
std::vector<std::string> plus_list(const Line& l, size_t i, size_t count, const char* fill,
                                   const char* what)
{
    std::vector<std::string> list(count, fill);
    if (!present(l, i)) return list;
    std::vector<std::string> pieces = pieces_of(l.args[i], '+');
    for (size_t k = 0; k < pieces.size() && k < count; k++) list[k] = trimmed(pieces[k]);
    if (pieces.size() > count) {
        std::string dropped = trimmed(pieces[count]);
        for (size_t k = count + 1; k < pieces.size(); k++) dropped += "+" + trimmed(pieces[k]);
        kzm_parser_warning("at most %i %s are supported, '%s' will be ignored", (int)count, what,
                           dropped.c_str());
    }
    return list;
}

std::vector<std::string> terms_of(const Line& l, size_t i)
{
    return plus_list(l, i, MAX_TERMS, "", "terms");
}

// kzm_engine with the command word, the argument word and the data folder.
int run_engine(const Line& l, const kzm_parser_operations& ops, const char* word,
               const std::string& fields)
{
    std::vector<std::string> words = {word, fields};
    words.insert(words.end(), l.folders.begin(), l.folders.end());
    return ops.engine(words) == 0 ? 0 : 1;
}

// The model road of mi and mi_lm in one process: the maximum-likelihood fit,
// the imputations, the per-imputation meta-analyses and the pooling; a step
// that stops ends the road. The road holds the model's lock exclusive from
// its first step to its last, so that no command reads or fits the model
// between two of them.
int run_model(const kzm_parser_operations& ops, std::string& model,
              const std::vector<std::string>& terms, const std::vector<std::string>& weights,
              int imputations, const std::string& filter)
{
    // The memory of every step is checked before the mle changes anything
    // (before the lock, which makes the model's analysis folder: a road
    // refused for its memory leaves the data folder as it was), and each
    // step gives back what the next ones do not read.
    if (ops.fit_road(model.c_str(), terms[0].c_str(), terms[1].c_str(), terms[2].c_str(), terms[3].c_str(),
                     filter.c_str(), imputations) != 0)
        return 1;
    const kzm1_model_hold fitting = kzm1_model_lock(model, true);
    struct RoadEnd {
        ~RoadEnd() { kzm1_fit_road_end(); }
    } road_end;
    if (ops.mle(&model[0], terms[0].c_str(), terms[1].c_str(), terms[2].c_str(), terms[3].c_str(),
                weights[0].c_str(), weights[1].c_str(), weights[2].c_str(), weights[3].c_str(),
                weights[4].c_str(), filter.c_str()) != 0)
        return 1;
    kzm1_fit_road_between_steps();
    if (ops.mi(model.c_str(), imputations) != 0) return 1;
    kzm1_fit_road_between_steps();
    if (ops.meta(model.c_str()) != 0) return 1;
    kzm1_fit_road_between_steps();
    return ops.pool(model.c_str()) == 0 ? 0 : 1;
}

// Number of imputations of argument i: below 1 (or absent) gives 50. More
// than the pooling can load is refused here, before the fit of the model
// road starts (false after the error line).
bool imputations_of(const Line& l, size_t i, int* m)
{
    const Arg a = int_arg(l, i, "number of imputations", m);
    if (a == Arg::REFUSED) return false;
    if (a == Arg::READ && *m > KZM1_MAX_IMPUTATIONS) {
        kzm_parser_error("the number of imputations must be at most %d (%s given)",
                         (int)KZM1_MAX_IMPUTATIONS, arg(l, i).c_str());
        return false;
    }
    if (a == Arg::READ && *m >= 1) return true;
    kzm_parser_warning_arg_default("number of imputations", "50");
    *m = 50;
    return true;
}

// ---------------------------------------------------------------------------
// Commands: each reads its arguments in order, warns and fills defaults, and
// calls its operation. a0, a1, ... are l.args[0], l.args[1], ...

// combine [name =] r, map, map, ...: the combination of maps of correlation r.
int combine(const Line& l, const kzm_parser_operations& ops)
{
    std::string name;
    if (!safe_name(result_text(l, "MyCombination"), 0, "name", &name)) return 1;
    if (!present(l, 0)) {
        kzm_parser_warning_arg_default("correlation", "0.300");
        return kzm_parser_error_arg_missing("inputs");
    }
    float r = 0;
    const Arg a = float_arg(l, 0, "correlation", &r);
    if (a == Arg::REFUSED) return 1;
    if (a == Arg::ABSENT || !is_probability(r)) {
        kzm_parser_warning_arg_default("correlation", "0.300");
        r = 0.3f;
    }
    if (l.args.size() <= 2) return kzm_parser_error_arg_missing("inputs");
    std::string inputs = l.args[1];
    for (size_t i = 2; i < l.args.size(); i++) inputs += "," + l.args[i];
    return run_engine(l, ops, "combine", format_text("%s,%.3f,%s", name.c_str(), r, inputs.c_str()));
}

// extract model, mask: the values of the model's maps within a region mask.
int extract(const Line& l, const kzm_parser_operations& ops)
{
    kzm_parser_warning_name_ignored(l);
    if (!present(l, 0)) return kzm_parser_error_arg_missing("model");
    std::string model, mask;
    if (!model_name(l.args[0], &model)) return 1;
    if (!present(l, 1)) return kzm_parser_error_arg_missing("mask");
    if (!safe_name(l.args[1], 0, "mask name", &mask)) return 1;
    kzm_parser_warning_args_ignored(l, 2);
    return ops.extract(model.c_str(), mask.c_str()) == 0 ? 0 : 1;
}

// [name =] globals terms, filter: the meta-analysis of global measures.
int globals(const Line& l, const kzm_parser_operations& ops)
{
    std::string name;
    if (!safe_name(result_text(l, "MyGlobals"), 0, "name", &name)) return 1;
    const std::vector<std::string> t = terms_of(l, 0);
    const std::string filter = strcpy_and_replace(arg(l, 1));
    kzm_parser_warning_args_ignored(l, 2);
    return run_engine(l, ops, "globals",
                      format_text("%s,%s,%s,%s,%s,%s", name.c_str(), t[0].c_str(), t[1].c_str(),
                                  t[2].c_str(), t[3].c_str(), filter.c_str()));
}

// lm and mean: the analysis library has no linear-model start step, so these
// commands start nothing.
int unavailable(const Line& l, const kzm_parser_operations&)
{
    kzm_parser_error("'%s' is not available", l.word.c_str());
    return 1;
}

// [mask name =] mask model, label, code
// [mask name =] mask model, coordinate, x, y, z
int mask(const Line& l, const kzm_parser_operations& ops)
{
    std::string name, model;
    if (!safe_name(result_text(l, "MyMask"), 0, "mask name", &name)) return 1;
    if (l.args.size() <= 2) return kzm_parser_error_arg_missing("model name");
    if (!model_name(l.args[0], &model)) return 1;
    const std::string& type = l.args[1];
    if (type == "label") {
        int label = 0;
        if (!whole_number_of(l, 2, "label", INT_MIN, INT_MAX, &label)) return 1;
        kzm_parser_warning_args_ignored(l, 3);
        printf("mask %s,%s,%i,%i\n", model.c_str(), name.c_str(), 0, label);
        return ops.create_roimask(model.c_str(), name.c_str(), 0, label, 0, 0, 0) == 0 ? 0 : 1;
    }
    if (type != "coordinate") kzm_parser_warning_arg_default("mask type", "coordinate");
    if (l.args.size() <= 4) return kzm_parser_error_arg_missing("values");
    int x = 0, y = 0, z = 0;
    if (!whole_number_of(l, 2, "coordinate", INT_MIN, INT_MAX, &x) ||
        !whole_number_of(l, 3, "coordinate", INT_MIN, INT_MAX, &y) ||
        !whole_number_of(l, 4, "coordinate", INT_MIN, INT_MAX, &z))
        return 1;
    kzm_parser_warning_args_ignored(l, 5);
    // Any non-zero kind is a coordinate mask; it is the sign of the type's
    // comparison with "label".
    const int cmp = strcmp(type.c_str(), "label");
    const int kind = (cmp > 0) - (cmp < 0);
    return ops.create_roimask(model.c_str(), name.c_str(), kind, x, y, z, 0) == 0 ? 0 : 1;
}

// pool model
int pool(const Line& l, const kzm_parser_operations& ops)
{
    if (!present(l, 0)) return kzm_parser_error_arg_missing("Subgroup Name");
    std::string model;
    if (!model_name(l.args[0], &model)) return 1;
    return ops.pool(model.c_str()) == 0 ? 0 : 1;
}

// [model =] mi imputations, terms, filter: the fit of the mean (weight 1 on
// the intercept) and the rest of the model road.
int mi(const Line& l, const kzm_parser_operations& ops)
{
    std::string model;
    if (!model_name(result_text(l, "MyMean"), &model)) return 1;
    int m;
    if (!imputations_of(l, 0, &m)) return 1;
    const std::vector<std::string> t = terms_of(l, 1);
    const std::string filter = strcpy_and_replace(arg(l, 2));
    kzm_parser_warning_args_ignored(l, 3);
    return run_model(ops, model, t, {"1", "0", "0", "0", "0"}, m, filter);
}

// [model =] mi_lm terms, weights, imputations, filter: a meta-regression with
// the hypothesis b0 + b1 + ... (weights of the intercept and the moderators).
int mi_lm(const Line& l, const kzm_parser_operations& ops)
{
    std::string model;
    if (!model_name(result_text(l, "MyModel"), &model)) return 1;
    const std::vector<std::string> t = terms_of(l, 0);
    std::vector<std::string> w = {"0", "1", "0", "0", "0"};
    if (arg(l, 1).empty())
        kzm_parser_warning_arg_default("hypothesis", "b1 = 1");
    else
        w = plus_list(l, 1, MAX_WEIGHTS, "0", "hypothesis weights");
    int m;
    if (!imputations_of(l, 2, &m)) return 1;
    const std::string filter = strcpy_and_replace(arg(l, 3));
    kzm_parser_warning_args_ignored(l, 4);
    return run_model(ops, model, t, w, m, filter);
}

// meta model
int meta(const Line& l, const kzm_parser_operations& ops)
{
    kzm_parser_warning_name_ignored(l);
    if (!present(l, 0)) return kzm_parser_error_arg_missing("model");
    kzm_parser_warning_args_ignored(l, 1);
    std::string model;
    if (!model_name(l.args[0], &model)) return 1;
    return ops.meta(model.c_str()) == 0 ? 0 : 1;
}

// perm permutations, model
int perm(const Line& l, const kzm_parser_operations& ops)
{
    kzm_parser_warning_name_ignored(l);
    if (!present(l, 0)) return kzm_parser_error_arg_missing("number of permutations");
    if (!present(l, 1)) return kzm_parser_error_arg_missing("model");
    // A count that does not fit would wrap round to another count.
    int permutations = 0;
    if (!whole_number_of(l, 0, "number of permutations", 1, INT_MAX, &permutations)) return 1;
    std::string model;
    if (!model_name(l.args[1], &model)) return 1;
    kzm_parser_warning_args_ignored(l, 2);
    printf("About to perm\n");
    return ops.perm(permutations, model.c_str()) == 0 ? 0 : 1;
}

// A probability argument: absent or outside (0, 1) gives the default;
// false after the error line of a word that is no number.
bool probability_of(const Line& l, size_t i, const char* what, const char* text, float fallback, float* p)
{
    const Arg a = float_arg(l, i, what, p);
    if (a == Arg::REFUSED) return false;
    if (a == Arg::READ && is_probability(*p)) return true;
    kzm_parser_warning_arg_default(what, text);
    *p = fallback;
    return true;
}

// An extent argument: absent or below 1 gives 10 voxels; false after the
// error line of a word that is no whole number.
bool extent_of(const Line& l, size_t i, int* e)
{
    const Arg a = int_arg(l, i, "extent threshold", e);
    if (a == Arg::REFUSED) return false;
    if (a == Arg::READ && *e >= 1) return true;
    kzm_parser_warning_arg_default("extent threshold", "10");
    *e = 10;
    return true;
}

// A flag argument: absent or another value than `no` or `yes` gives `yes`
// with the warning; false after the error line of a word that is no whole
// number.
bool flag_of(const Line& l, size_t i, const char* what, const char* text, int no, int yes, int* flag)
{
    const Arg a = int_arg(l, i, what, flag);
    if (a == Arg::REFUSED) return false;
    if (a == Arg::READ && (*flag == no || *flag == yes)) return true;
    kzm_parser_warning_arg_default(what, text);
    *flag = yes;
    return true;
}

// multi a, b, p, peak p, extent, error flag, reduction flag, tolerable p:
// the conjunction of two analyses.
int multi(const Line& l, const kzm_parser_operations& ops)
{
    kzm_parser_warning_name_ignored(l);
    std::string a, b;
    if (!present(l, 0)) return kzm_parser_error_arg_missing("name1");
    if (!safe_name(l.args[0], MULTI_NAME_LENGTH, "name1", &a)) return 1;
    if (!present(l, 1)) return kzm_parser_error_arg_missing("name2");
    if (!safe_name(l.args[1], MULTI_NAME_LENGTH, "name2", &b)) return 1;
    float t, q, u;
    int e, f, g;
    if (!probability_of(l, 2, "threshold value", "0.0025", 0.0025f, &t) ||
        !probability_of(l, 3, "peak height threshold", "0.00025", 0.00025f, &q) || !extent_of(l, 4, &e) ||
        !flag_of(l, 5, "assume error in p values", "1 (true)", 0, 1, &f) ||
        !flag_of(l, 6, "reduce FNR", "2 (true)", 0, 2, &g) ||
        !probability_of(l, 7, "tolerable p-values", "0.1", 0.1f, &u))
        return 1;
    kzm_parser_warning_args_ignored(l, 8);
    // Nine significant digits carry every float threshold exactly.
    return run_engine(l, ops, "multi",
                      format_text("%s,%s,%.9g,%.9g,%i,%i,%i,%.9g", a.c_str(), b.c_str(), t, q, e,
                                  f, g, u));
}

// pp template, anisotropy, FWHM, mask, voxel size: preprocessing.
int pp(const Line& l, const kzm_parser_operations& ops)
{
    kzm_parser_warning_name_ignored(l);
    std::string cor_template = strcpy_and_replace(arg(l, 0));
    if (cor_template.empty()) {
        kzm_parser_warning_arg_default("correlation template", "gray_matter");
        cor_template = "gray_matter";
    }
    float anisotropy = 0, fwhm = 0;
    const Arg a = float_arg(l, 1, "anisotropy", &anisotropy);
    if (a == Arg::REFUSED) return 1;
    if (a == Arg::ABSENT || anisotropy < 0) {
        kzm_parser_warning_arg_default("anisotropy", "1");
        anisotropy = 1;
    }
    const Arg w = float_arg(l, 2, "isotropic FWHM", &fwhm);
    if (w == Arg::REFUSED) return 1;
    if (w == Arg::ABSENT || fwhm <= 0) {
        // The isotropic kernel width matters only when the distances are
        // anisotropic; at anisotropy 1 the default is taken silently.
        if (anisotropy != 1) kzm_parser_warning_arg_default("isotropic FWHM", "20");
        fwhm = 20;
    }
    std::string mask_name = strcpy_and_replace(arg(l, 3));
    if (mask_name.empty()) {
        kzm_parser_warning_arg_default("mask", "gray_matter");
        mask_name = "gray_matter";
    }
    int voxel = 0;
    const Arg v = int_arg(l, 4, "Voxel size", &voxel);
    if (v == Arg::REFUSED) return 1;
    if (v == Arg::ABSENT || std::find(std::begin(KZM1_PP_VOXEL_SIZES), std::end(KZM1_PP_VOXEL_SIZES), voxel) ==
                                std::end(KZM1_PP_VOXEL_SIZES)) {
        kzm_parser_warning_arg_default("Voxel size", "2");
        voxel = 2;
    }
    kzm_parser_warning_args_ignored(l, 5);
    if (kzmtable_require_studies() != 0) return 1;
    if (ops.pp_start(0, &cor_template[0], anisotropy, fwhm, &mask_name[0], voxel) != 0) return 1;
    return ops.pp_end(0, &cor_template[0]) == 0 ? 0 : 1;
}

// threshold p map, statistic map, p, extent[, quiet]
int threshold(const Line& l, const kzm_parser_operations& ops)
{
    kzm_parser_warning_name_ignored(l);
    if (!present(l, 0)) return kzm_parser_error_arg_missing("map");
    if (!present(l, 1)) return kzm_parser_error_arg_missing("z map");
    float p;
    int e;
    if (!probability_of(l, 2, "threshold value", "0.05", 0.05f, &p) || !extent_of(l, 3, &e)) return 1;
    const int quiet = arg(l, 4) == "quiet";
    kzm_parser_warning_args_ignored(l, quiet ? 5 : 4);
    return ops.threshold(l.args[0].c_str(), l.args[1].c_str(), p, e, quiet) == 0 ? 0 : 1;
}

// funnel model, extraction: the pooled Egger test and funnel plot.
int funnel(const Line& l, const kzm_parser_operations& ops)
{
    kzm_parser_warning_name_ignored(l);
    if (!present(l, 0)) return kzm_parser_error_arg_missing("model");
    if (!present(l, 1)) return kzm_parser_error_arg_missing("extracted");
    std::string model, extraction;
    if (!model_name(l.args[0], &model)) return 1;
    if (!safe_name(l.args[1], 0, "extraction name", &extraction)) return 1;
    kzm_parser_warning_args_ignored(l, 2);
    return ops.funnelplot2(model.c_str(), extraction.c_str()) == 0 ? 0 : 1;
}

struct parser_command {
    const char* word;
    int (*run)(const Line& l, const kzm_parser_operations& ops);
};

// In the order in which the command word is compared (exactly, byte for byte).
const parser_command COMMANDS[] = {
    {"combine", combine},
    {"extract", extract},
    {"globals", globals},
    {"lm", unavailable},
    {"mask", mask},
    {"mean", unavailable},
    {"pool", pool},
    {"mi", mi},
    {"mi_lm", mi_lm},
    {"meta", meta},
    {"perm", perm},
    {"multi", multi},
    {"pp", pp},
    {"threshold", threshold},
    {"funnel", funnel},
};

// ---------------------------------------------------------------------------
// The line

// Returns to the folder the parser was started in, with the way it was
// reached (PWD as it was, or none).
struct FolderGuard {
    char start[Q_BUFFER];
    const bool had_way = getenv("PWD") != nullptr;
    const std::string way = had_way ? getenv("PWD") : "";
    bool moved = false;
    FolderGuard() { Q_getdir(start); }
    ~FolderGuard()
    {
        if (!moved) return;
        Q_chdir("%s", start);
        if (had_way)
            setenv("PWD", way.c_str(), 1);
        else
            unsetenv("PWD");
    }
};

// Takes the leading "-d <folder>" and "-s <folder>" options off the line.
// Each folder must exist; the data folder (the last "-d") becomes the working
// folder, entered by the way it is named (kzm1_enter_data_folder: an
// analysis folder given through its link stays its data folder's), and is handed to
// kzm_engine by that way, as an absolute path. False after the message.
bool take_folder_options(std::string* line, FolderGuard* guard, std::vector<std::string>* folders)
{
    std::string data_folder;
    while (line->compare(0, 3, "-d ") == 0 || line->compare(0, 3, "-s ") == 0 || *line == "-d" ||
           *line == "-s") {
        const bool data = (*line)[1] == 'd';
        const size_t start = line->find(' ');
        if (start == std::string::npos) {
            kzm_parser_error_arg_missing("folder");
            return false;
        }
        const size_t end = line->find(' ', start + 1);
        const std::string folder = line->substr(start + 1, end - start - 1);
        if (!Q_dir_exists("%s", folder.c_str())) {
            kzm_parser_warning("Selected data folder %s doesn't exist. Quitting...", folder.c_str());
            kzm1_print('c');
            return false;
        }
        if (data) data_folder = folder;
        *line = end == std::string::npos ? "" : line->substr(end + 1);
    }
    if (data_folder.empty()) return true;
    guard->moved = true;
    if (kzm1_enter_data_folder(data_folder) != 0) {
        kzm_parser_warning("Selected data folder %s cannot be entered. Quitting...", data_folder.c_str());
        kzm1_print('c');
        return false;
    }
    *folders = {"-d", Q_working_folder_as_reached()};
    return true;
}

// Splits the command part into the name before "=", the command word and the
// arguments. False when no command is left.
bool split_line(const std::string& text, Line* l)
{
    if (text.find_first_not_of("= ") == std::string::npos) return false;
    std::string command = text;
    const size_t eq = text.find('=');
    if (eq != std::string::npos) {
        const std::string after = trimmed(text.substr(eq + 1));
        if (!after.empty()) {
            l->name = trimmed(text.substr(0, eq));
            Q_replace(&l->name[0], ',', '_');
            command = after;
        } else {
            command = trimmed(text.substr(0, eq));
        }
    }
    if (command.empty()) return false;
    const size_t blank = command.find(' ');
    l->word = command.substr(0, blank);
    if (blank != std::string::npos)
        for (const std::string& piece : pieces_of(command.substr(blank + 1), ','))
            l->args.push_back(trimmed(piece));
    return true;
}

}  // namespace

int kzm_parser(const char* line, const kzm_parser_operations& ops)
{
    std::string text = trimmed(line);
    if (text.empty() || text[0] == '#') return 0;

    FolderGuard guard;
    Line l;
    if (!take_folder_options(&text, &guard, &l.folders)) return 1;
    kzm1_declare_data_folder();
    // Results that a run killed while it put them in place left half done
    // are undone before any command reads.
    if (kzm1_recover_data_folder() != 0) return 1;

    get_kzm_s_dir();
    kzm_load_kzm_ini();
    kzmtable_load(KZM_TABLE_FILE);

    if (!split_line(text, &l)) {
        kzm_parser_error("command missing");
        return 1;
    }
    for (const parser_command& c : COMMANDS)
        if (l.word == c.word) return c.run(l, ops);
    kzm_parser_error("unknown '%s' command", l.word.c_str());
    return 1;
}

int kzm_parser(const char* line) { return kzm_parser(line, kzm_parser_library_operations()); }

int kzm_engine_execute(const std::vector<std::string>& words)
{
    std::vector<const char*> args;
    for (const std::string& w : words) args.push_back(w.c_str());
    // kzm_engine speaks for the command it runs: a signal that ends both
    // processes gives its stop lines only, or this process's when it ended
    // before it could print them.
    const bool stop_lines = Q_set_stop_lines(false);
    int ending_signal = 0;
    bool printed = false;
    const int status = kzm1_run_sibling("kzm_engine", args, &ending_signal, &printed);
    Q_set_stop_lines(stop_lines);
    if (status == -1) kzm1_cancel("%s/kzm_engine could not be started", get_qs_programdir());
    // SIGINT or SIGTERM that ended kzm_engine stops the command: it ends
    // here by that signal, with the stop lines that kzm_engine printed, or
    // else with this process's. Any other signal (a SIGKILL, a crash) ends
    // kzm_engine without a word, and the command stops here.
    if (ending_signal == SIGINT || ending_signal == SIGTERM) Q_end_by_signal(ending_signal, printed);
    if (ending_signal != 0) kzm1_cancel("%s", Q_ended_by_signal_text("kzm_engine", ending_signal).c_str());
    return status;
}

// ---------------------------------------------------------------------------
// The library's operations

const kzm_parser_operations& kzm_parser_library_operations()
{
    static const kzm_parser_operations operations = {
        kzm1_pp_start,       kzm1_pp_end,  kzm1_mle,         kzm1_mi,
        kzm1_meta,           kzm1_pool,    kzm1_perm,        kzm1_threshold,
        kzm1_create_roimask, kzm1_extract, kzm1_funnelplot2, kzm_engine_execute,
        kzm1_fit_road_start,
    };
    return operations;
}
