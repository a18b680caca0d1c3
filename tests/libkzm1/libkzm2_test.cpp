// The command parser with recorders in place of the analysis operations:
// each command line gives its status lines, the calls it made (with the
// arguments as the operation received them) and its status.
#include "libkzm2.h"

#include <climits>
#include <csignal>
#include <cstdlib>
#include <string>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "Q_signals.h"
#include "Q_status.h"
#include "kzm_names.h"
#include "testkit.h"

namespace {

using kzm_test::TempDir;

std::vector<std::string> g_calls;
std::string g_failing;  // the operation whose recorder reports a stopped command

int recorded(const std::string& call)
{
    g_calls.push_back(call);
    return call.compare(0, g_failing.size() + 1, g_failing + "(") == 0 ? 1 : 0;
}

std::string text(const char* p_template, ...) Q_PRINTF(1, 2);
std::string text(const char* p_template, ...)
{
    char buffer[4096];
    va_list args;
    va_start(args, p_template);
    vsnprintf(buffer, sizeof buffer, p_template, args);
    va_end(args);
    return buffer;
}

int pp_start(int u, char* t, float a, float w, char* m, int v)
{
    return recorded(text("pp_start(%i,%s,%g,%g,%s,%i)", u, t, a, w, m, v));
}
int pp_end(int u, char* t) { return recorded(text("pp_end(%i,%s)", u, t)); }
int mle(char* model, const char* v1, const char* v2, const char* v3, const char* v4,
        const char* h0, const char* h1, const char* h2, const char* h3, const char* h4,
        const char* filter)
{
    return recorded(text("mle(%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s)", model, v1, v2, v3, v4, h0, h1,
                         h2, h3, h4, filter));
}
int fit_road(const char* model, const char* v1, const char* v2, const char* v3, const char* v4, const char* filter,
             int m)
{
    return recorded(text("road(%s,%s,%s,%s,%s,%s,%i)", model, v1, v2, v3, v4, filter, m));
}
int mi(const char* model, int m) { return recorded(text("mi(%s,%i)", model, m)); }
int meta(const char* model) { return recorded(text("meta(%s)", model)); }
int pool(const char* model) { return recorded(text("pool(%s)", model)); }
int perm(int n, const char* model) { return recorded(text("perm(%i,%s)", n, model)); }
int threshold(const char* pmap, const char* statmap, float p, int e, int quiet)
{
    return recorded(text("threshold(%s,%s,%g,%i,%i)", pmap, statmap, p, e, quiet));
}
int create_roimask(const char* model, const char* name, int kind, int x, int y, int z, int ignored)
{
    return recorded(text("mask(%s,%s,%i,%i,%i,%i,%i)", model, name, kind, x, y, z, ignored));
}
int extract(const char* model, const char* mask) { return recorded(text("extract(%s,%s)", model, mask)); }
int funnelplot2(const char* model, const char* e) { return recorded(text("funnel(%s,%s)", model, e)); }
// kzm_engine: its words joined by "|".
int engine(const std::vector<std::string>& words)
{
    std::string call = "engine(";
    for (size_t i = 0; i < words.size(); i++) call += (i ? "|" : "") + words[i];
    return recorded(call + ")");
}

const kzm_parser_operations RECORDERS = {pp_start, pp_end, mle,       mi,
                                         meta,     pool,   perm,      threshold,
                                         create_roimask, extract, funnelplot2, engine,
                                         fit_road};

// Standard output without the loaders' plain diagnostic lines.
std::string status_lines(const std::string& out)
{
    std::string kept;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        end = end == std::string::npos ? out.size() : end + 1;
        const std::string line = out.substr(start, end - start);
        if (line.compare(0, 9, "Home dir ") != 0 && line != "Kzm table loaded\n") kept += line;
        start = end;
    }
    return kept;
}

struct Outcome {
    int status;
    std::string out;
    std::string calls;  // one per line
};

Outcome parse(const std::string& line)
{
    g_calls.clear();
    kzm_test::CaptureStdout capture;
    const int status = kzm_parser(line.c_str(), RECORDERS);
    Outcome o{status, status_lines(capture.stop()), ""};
    for (const std::string& c : g_calls) o.calls += c + "\n";
    return o;
}

// Frequent lines.
std::string name_default(const char* value)
{
    return text("wParser warning: argument 'name' missing or incorrect, it will be set to '%s'.\n",
                value);
}
std::string arg_default(const char* what, const char* value)
{
    return text("wParser warning: argument '%s' missing or incorrect, it will be set to '%s'.\n",
                what, value);
}
std::string missing(const char* what) { return text("wParser error: argument '%s' missing.\nc\n", what); }
// The road's check of its memory, then its steps; fit holds the mle's
// moderators, weights and filter.
std::string road_call(const std::string& model, const std::string& fit, int m)
{
    const size_t moderators = [&] {
        size_t end = 0;
        for (int i = 0; i < 4; i++) end = fit.find(',', end) + 1;
        return end;
    }();
    return "road(" + model + "," + fit.substr(0, moderators) + fit.substr(fit.rfind(',') + 1) + "," +
           std::to_string(m) + ")\n";
}
std::string model_calls(const std::string& model, const std::string& fit, int m)
{
    return road_call(model, fit, m) + "mle(" + model + "," + fit + ")\nmi(" + model + "," + std::to_string(m) +
           ")\nmeta(" + model + ")\npool(" + model + ")\n";
}

struct Case {
    const char* line;
    std::string out;    // status lines
    std::string calls;  // calls made
    int status;
    const char* failing = "";  // an operation that stops
};

class Parser : public kzm_test::InTempFolder {
protected:
    void SetUp() override
    {
        InTempFolder::SetUp();
        kzm_test::write_file("kzm_table.txt", "study\tn1\tn2\tage\na\t20\tNA\t30\nb\t21\t19\t40\n");
        g_failing.clear();
    }
    void run_cases(const std::vector<Case>& cases)
    {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.line);
            g_failing = c.failing;
            const Outcome o = parse(c.line);
            EXPECT_EQ(o.out, c.out);
            EXPECT_EQ(o.calls, c.calls);
            EXPECT_EQ(o.status, c.status);
        }
        g_failing.clear();
    }
};

TEST_F(Parser, LinesNamesAndCommandWords)
{
    run_cases({
        {"#comment", "", "", 0},
        {"   # pp", "", "", 0},
        {"", "", "", 0},
        {"-d /no/such/dir pp",
         "wParser warning: Selected data folder /no/such/dir doesn't exist. Quitting....\nc\n", "", 1},
        {"-d . -s /no/such/s pp",
         "wParser warning: Selected data folder /no/such/s doesn't exist. Quitting....\nc\n", "", 1},
        {"-d .", "wParser error: command missing.\nc\n", "", 1},
        {"-d", "wParser error: argument 'folder' missing.\nc\n", "", 1},
        {" = = ", "wParser error: command missing.\nc\n", "", 1},
        {"Result =", "wParser error: unknown 'Result' command.\nc\n", "", 1},
        {"nosuchcommand 1,2", "wParser error: unknown 'nosuchcommand' command.\nc\n", "", 1},
        {"PP", "wParser error: unknown 'PP' command.\nc\n", "", 1},
        // The name: commas become "_", then it is made safe for file names.
        {"Result,A = combine 0.5, a, b", "", "engine(combine|Result_A,0.500,a,b)\n", 0},
        {"  my  model = combine 0.5,a,b", "", "engine(combine|my_model,0.500,a,b)\n", 0},
        // Empty arguments count.
        {"combine 0.5, a, ,b", name_default("MyCombination"),
         "engine(combine|MyCombination,0.500,a,,b)\n", 0},
        // A command that ignores the name says so first.
        {"X = meta m", "wParser warning: 'meta' returns void, 'X' will be ignored.\n", "meta(m)\n", 0},
        {"X = pool m, more", "", "pool(m)\n", 0},
        // lm and mean have no library start step: they start nothing.
        {"M = lm age", "wParser error: 'lm' is not available.\nc\n", "", 1},
        {"mean", "wParser error: 'mean' is not available.\nc\n", "", 1},
    });
}

TEST_F(Parser, ArgumentsDefaultsAndCalls)
{
    const std::string mm = "mask m,MyMask,0,45\n";
    run_cases({
        // combine
        {"combine 0.3, a", name_default("MyCombination") + missing("inputs"), "", 1},
        {"combine", name_default("MyCombination") + arg_default("correlation", "0.300") + missing("inputs"),
         "", 1},
        {"combine 1.5, a, b", name_default("MyCombination") + arg_default("correlation", "0.300"),
         "engine(combine|MyCombination,0.300,a,b)\n", 0},
        {"C = combine , a, b", arg_default("correlation", "0.300"), "engine(combine|C,0.300,a,b)\n", 0},
        // extract
        {"extract", missing("model"), "", 1},
        {"extract m", missing("mask"), "", 1},
        {"extract m, roi, x", "wParser warning: 'extract' has only 2 arguments, the others will be ignored.\n",
         "extract(m,roi)\n", 0},
        // globals
        {"globals", name_default("MyGlobals"), "engine(globals|MyGlobals,,,,,)\n", 0},
        {"G = globals age + sex, sel", "", "engine(globals|G,age,sex,,,sel)\n", 0},
        {"G = globals a+b+c+d+e+f", "wParser warning: at most 4 terms are supported, 'e+f' will be ignored.\n",
         "engine(globals|G,a,b,c,d,)\n", 0},
        // mask
        {"mask m, label, 45", name_default("MyMask") + mm, "mask(m,MyMask,0,45,0,0,0)\n", 0},
        {"R = mask m, coordinate, 10, -20, 30", "", "mask(m,R,-1,10,-20,30,0)\n", 0},
        {"R = mask m, sphere, 10, 20, 30", arg_default("mask type", "coordinate"),
         "mask(m,R,1,10,20,30,0)\n", 0},
        {"R = mask m, label", missing("model name"), "", 1},
        {"R = mask m, coordinate, 1, 2", missing("values"), "", 1},
        {"R = mask m, label, 4, 5", "wParser warning: 'mask' has only 3 arguments, the others will be ignored.\n"
                                    "mask m,R,0,4\n",
         "mask(m,R,0,4,0,0,0)\n", 0},
        // Coordinates and label codes are whole numbers; no default replaces
        // one that is not.
        {"R = mask m, coordinate, -36, +16, 2", "", "mask(m,R,-1,-36,16,2,0)\n", 0},
        {"R = mask m, coordinate, a, b, c", "wParser error: coordinate 'a' is not a whole number.\nc\n", "", 1},
        {"R = mask m, coordinate, 1, 2.5, 3", "wParser error: coordinate '2.5' is not a whole number.\nc\n", "", 1},
        {"R = mask m, coordinate, 1, , 3", "wParser error: coordinate '' is not a whole number.\nc\n", "", 1},
        {"R = mask m, label, abc", "wParser error: label 'abc' is not a whole number.\nc\n", "", 1},
        // A whole number beyond the range of int is told so.
        {"R = mask m, coordinate, 2147483647, -2147483648, 0", "", "mask(m,R,-1,2147483647,-2147483648,0,0)\n", 0},
        {"R = mask m, coordinate, 1, 2, 999999999999",
         "wParser error: coordinate '999999999999' is not a whole number from -2147483648 to 2147483647.\nc\n", "",
         1},
        {"R = mask m, coordinate, -2147483649, 2, 3",
         "wParser error: coordinate '-2147483649' is not a whole number from -2147483648 to 2147483647.\nc\n", "",
         1},
        {"R = mask m, label, 99999999999999999999",
         "wParser error: label '99999999999999999999' is not a whole number from -2147483648 to 2147483647.\nc\n",
         "", 1},
        // pool
        {"pool", missing("Subgroup Name"), "", 1},
        // mi: the mean, weight 1 on the intercept
        {"mi", name_default("MyMean") + arg_default("number of imputations", "50"),
         model_calls("MyMean", ",,,,1,0,0,0,0,", 50), 0},
        {"mi 20, age+sex, sel", name_default("MyMean"), model_calls("MyMean", "age,sex,,,1,0,0,0,0,sel", 20), 0},
        {"M = mi 0", arg_default("number of imputations", "50"), model_calls("M", ",,,,1,0,0,0,0,", 50), 0},
        {"M = mi -3, , , x", arg_default("number of imputations", "50") +
                                 "wParser warning: 'mi' has only 3 arguments, the others will be ignored.\n",
         model_calls("M", ",,,,1,0,0,0,0,", 50), 0},
        // More imputations than the pooling can load: refused before the fit
        // (a count beyond an int is not wrapped into range).
        {"M = mi 1500", "", model_calls("M", ",,,,1,0,0,0,0,", 1500), 0},
        {"M = mi 2000", "wParser error: the number of imputations must be at most 1500 (2000 given).\nc\n", "",
         1},
        {"M = mi_lm age, 0+1, 99999999999",
         "wParser error: number of imputations '99999999999' is not a whole number from -2147483648 to "
         "2147483647.\nc\n",
         "", 1},
        // mi_lm: terms, hypothesis weights, imputations, filter
        {"mi_lm age, 0+1, 30", name_default("MyModel"), model_calls("MyModel", "age,,,,0,1,0,0,0,", 30), 0},
        {"M = mi_lm age", arg_default("hypothesis", "b1 = 1") + arg_default("number of imputations", "50"),
         model_calls("M", "age,,,,0,1,0,0,0,", 50), 0},
        {"M = mi_lm age, , 5, sel", arg_default("hypothesis", "b1 = 1"), model_calls("M", "age,,,,0,1,0,0,0,sel", 5),
         0},
        {"M = mi_lm a+b+c+d+e, 1 + -1+0+0+0+2, 5",
         "wParser warning: at most 4 terms are supported, 'e' will be ignored.\n"
         "wParser warning: at most 5 hypothesis weights are supported, '2' will be ignored.\n",
         model_calls("M", "a,b,c,d,1,-1,0,0,0,", 5), 0},
        // A road whose memory cannot be had starts no step; a step that
        // stops ends the road.
        {"M = mi_lm age, 0+1, 5", "", "road(M,age,,,,,5)\n", 1, "road"},
        {"M = mi_lm age, 0+1, 5", "", "road(M,age,,,,,5)\nmle(M,age,,,,0,1,0,0,0,)\n", 1, "mle"},
        {"M = mi_lm age, 0+1, 5", "", "road(M,age,,,,,5)\nmle(M,age,,,,0,1,0,0,0,)\nmi(M,5)\n", 1, "mi"},
        {"M = mi_lm age, 0+1, 5", "", model_calls("M", "age,,,,0,1,0,0,0,", 5), 1, "pool"},
        // meta and perm
        {"meta", missing("model"), "", 1},
        {"meta m, x", "wParser warning: 'meta' has only one argument, the others will be ignored.\n", "meta(m)\n", 0},
        {"perm", missing("number of permutations"), "", 1},
        {"perm 100", missing("model"), "", 1},
        {"perm 100, m", "About to perm\n", "perm(100,m)\n", 0},
        {"perm 100, m", "About to perm\n", "perm(100,m)\n", 1, "perm"},
        // A count beyond an int is not wrapped into range.
        {"perm 99999999999, m",
         "wParser error: number of permutations '99999999999' is not a whole number from 1 to 2147483647.\nc\n",
         "", 1},
        {"perm 0, m", "wParser error: number of permutations '0' is not a whole number from 1 to 2147483647.\nc\n",
         "", 1},
        // multi: thresholds travel with nine significant digits
        {"multi", missing("name1"), "", 1},
        {"multi a", missing("name2"), "", 1},
        {"multi a, b, 0.001, 0.0001, 300, 0, 0, 0.05", "",
         "engine(multi|a,b,0.00100000005,9.99999975e-05,300,0,0,0.0500000007)\n", 0},
        {"multi a, b, 1e-7, 2e-8, 5, 1, 2, 0.2", "",
         "engine(multi|a,b,1.00000001e-07,1.99999999e-08,5,1,2,0.200000003)\n", 0},
        {"multi a, b",
         arg_default("threshold value", "0.0025") + arg_default("peak height threshold", "0.00025") +
             arg_default("extent threshold", "10") + arg_default("assume error in p values", "1 (true)") +
             arg_default("reduce FNR", "2 (true)") + arg_default("tolerable p-values", "0.1"),
         "engine(multi|a,b,0.00249999994,0.000250000012,10,1,2,0.100000001)\n", 0},
        // Numbers outside a command's values take its default with a warning.
        {"multi a, b, 1, 0, 0, 2, 1, -1, x",
         arg_default("threshold value", "0.0025") + arg_default("peak height threshold", "0.00025") +
             arg_default("extent threshold", "10") + arg_default("assume error in p values", "1 (true)") +
             arg_default("reduce FNR", "2 (true)") + arg_default("tolerable p-values", "0.1") +
             "wParser warning: 'multi' has only 8 arguments, the others will be ignored.\n",
         "engine(multi|a,b,0.00249999994,0.000250000012,10,1,2,0.100000001)\n", 0},
        {"multi a, b, 0.001, 0.0001, 300, 0, 0, 0.05", "",
         "engine(multi|a,b,0.00100000005,9.99999975e-05,300,0,0,0.0500000007)\n", 1, "engine"},
        // pp: template, anisotropy, FWHM, mask, voxel size
        {"pp gray_matter, 1, 20, gray_matter, 2", "",
         "pp_start(0,gray_matter,1,20,gray_matter,2)\npp_end(0,gray_matter)\n", 0},
        {"pp gray_matter, 1", arg_default("mask", "gray_matter") + arg_default("Voxel size", "2"),
         "pp_start(0,gray_matter,1,20,gray_matter,2)\npp_end(0,gray_matter)\n", 0},
        {"pp gray_matter, 0.5",
         arg_default("isotropic FWHM", "20") + arg_default("mask", "gray_matter") + arg_default("Voxel size", "2"),
         "pp_start(0,gray_matter,0.5,20,gray_matter,2)\npp_end(0,gray_matter)\n", 0},
        {"pp gray_matter, 1, 20, gray_matter, 3", arg_default("Voxel size", "2"),
         "pp_start(0,gray_matter,1,20,gray_matter,2)\npp_end(0,gray_matter)\n", 0},
        {"X = pp , -1, 0, , 8, y",
         "wParser warning: 'pp' returns void, 'X' will be ignored.\n" +
             arg_default("correlation template", "gray_matter") + arg_default("anisotropy", "1") +
             arg_default("mask", "gray_matter") +
             "wParser warning: 'pp' has only 5 arguments, the others will be ignored.\n",
         "pp_start(0,gray_matter,1,20,gray_matter,8)\npp_end(0,gray_matter)\n", 0},
        {"pp gray_matter, 0, 12, white matter, 4", "",
         "pp_start(0,gray_matter,0,12,white_matter,4)\npp_end(0,gray_matter)\n", 0},
        {"pp gray_matter, 1, 20, gray_matter, 2", "", "pp_start(0,gray_matter,1,20,gray_matter,2)\n", 1,
         "pp_start"},
        // threshold: p map, statistic map, p, extent, quiet
        {"threshold", missing("map"), "", 1},
        {"threshold a", missing("z map"), "", 1},
        {"threshold a.nii.gz, z.nii.gz, 0.001, 20, loud",
         "wParser warning: 'threshold' has only 4 arguments, the others will be ignored.\n",
         "threshold(a.nii.gz,z.nii.gz,0.001,20,0)\n", 0},
        {"threshold a, z", arg_default("threshold value", "0.05") + arg_default("extent threshold", "10"),
         "threshold(a,z,0.05,10,0)\n", 0},
        {"threshold a, z, 1, 0, quiet, x",
         arg_default("threshold value", "0.05") + arg_default("extent threshold", "10") +
             "wParser warning: 'threshold' has only 5 arguments, the others will be ignored.\n",
         "threshold(a,z,0.05,10,1)\n", 0},
        // funnel
        {"funnel", missing("model"), "", 1},
        {"funnel m", missing("extracted"), "", 1},
        {"funnel m, roi_extract", "", "funnel(m,roi_extract)\n", 0},
    });
}

// Every number argument is read whole, in the precision it is used in: a
// word that is no such number stops the line with an error line that shows
// it and says what it should be, and nothing runs (no default replaces it).
TEST_F(Parser, NumbersAreReadWholeOrRefused)
{
    const auto refused = [](const char* what, const char* word, const char* should) {
        return text("wParser error: %s '%s' is not %s.\nc\n", what, word, should);
    };
    const std::string whole = "a whole number", finite = "a finite number";
    run_cases({
        {"M = mi_lm , 1, 1e2", refused("number of imputations", "1e2", whole.c_str()), "", 1},
        {"M = mi 20x", refused("number of imputations", "20x", whole.c_str()), "", 1},
        {"M = mi -4294967295",
         refused("number of imputations", "-4294967295", "a whole number from -2147483648 to 2147483647"), "", 1},
        {"threshold a, z, 0.05, 1e3", refused("extent threshold", "1e3", whole.c_str()), "", 1},
        {"threshold a, z, 0.05x, 10", refused("threshold value", "0.05x", finite.c_str()), "", 1},
        {"C = combine 0.5x, a, b", refused("correlation", "0.5x", finite.c_str()), "", 1},
        {"C = combine x, a, b", refused("correlation", "x", finite.c_str()), "", 1},
        {"R = mask m, label, 0x10", refused("label", "0x10", whole.c_str()), "", 1},
        {"perm ten, m", refused("number of permutations", "ten", "a whole number from 1 to 2147483647"), "", 1},
        {"perm 1e2, m", refused("number of permutations", "1e2", "a whole number from 1 to 2147483647"), "", 1},
        {"pp gray_matter, nan", refused("anisotropy", "nan", finite.c_str()), "", 1},
        {"pp gray_matter, 0.5, 1e39", refused("isotropic FWHM", "1e39", finite.c_str()), "", 1},
        {"pp gray_matter, 1, 20, gray_matter, 2.0", refused("Voxel size", "2.0", whole.c_str()), "", 1},
        {"multi a, b, 0.001, 0.0001, 300, 1x", refused("assume error in p values", "1x", whole.c_str()), "", 1},
        {"multi a, b, 0.001, 0.0001, 300, 0, 0, inf", refused("tolerable p-values", "inf", finite.c_str()), "", 1},
        // Written numbers in other forms are the same numbers.
        {"multi a, b, 1e-3, .0001, +300, 0, 0, 5E-2", "",
         "engine(multi|a,b,0.00100000005,9.99999975e-05,300,0,0,0.0500000007)\n", 0},
    });
}

// Names reach the operations and kzm_engine as one word each, literally where
// they are paths or inputs and in their safe form where they become file
// names; no shell ever sees them. A name that cannot be a file name is
// refused before anything runs.
TEST_F(Parser, NamesArriveLiterallyOrSafe)
{
    run_cases({
        {"threshold $(touch X);`id`, \"z' b\", 0.01, 5", "",
         "threshold($(touch X);`id`,\"z' b\",0.01,5,0)\n", 0},
        {"combine 0.5, $(touch X), a;b, \"q\", `id`", name_default("MyCombination"),
         "engine(combine|MyCombination,0.500,$(touch X),a;b,\"q\",`id`)\n", 0},
        {"$(touch X) = mi_lm age, 1, 5", "", model_calls("$(touch_X)", "age,,,,1,0,0,0,0,", 5), 0},
        {"perm 10, a;b\"c'`d`", "About to perm\n", "perm(10,a.b-c-`d`)\n", 0},
        {"meta ../x", "", "meta(..-x)\n", 0},
        {"meta ..", "wParser error: model name '..' cannot be used as a file name.\nc\n", "", 1},
        {"perm 5, -rf", "wParser error: model name '-rf' cannot be used as a file name.\nc\n", "", 1},
        {"-x = mi 5", "wParser error: model name '-x' cannot be used as a file name.\nc\n", "", 1},
        {"-- = combine 0.5, a, b", "wParser error: name '--' cannot be used as a file name.\nc\n", "", 1},
        {"funnel m, .", "wParser error: extraction name '.' cannot be used as a file name.\nc\n", "", 1},
        {"multi a, -b", "wParser error: name2 '-b' cannot be used as a file name.\nc\n", "", 1},
    });
}

// One safe form for every model name: what mi_lm creates under a long name,
// meta, pool, perm, mask, extract and funnel find under the same name.
TEST_F(Parser, ModelNamesTakeOneFormInEveryCommand)
{
    const std::string typed = "my model; " + std::string(70, 'x');
    const std::string model = ("my_model._" + std::string(70, 'x')).substr(0, 64);
    // The form that setupedit takes as it is.
    EXPECT_EQ(kzm_model_name_fault(model.c_str()), nullptr);
    const std::vector<std::pair<std::string, std::string>> lines = {
        {typed + " = mi_lm age, 0+1, 5", "road(" + model + ",age,,,,,5)"},
        {typed + " = mi 5", "road(" + model + ",,,,,,5)"},
        {"meta " + typed, "meta(" + model + ")"},
        {"pool " + typed, "pool(" + model + ")"},
        {"perm 5, " + typed, "perm(5," + model + ")"},
        {"R = mask " + typed + ", label, 3", "mask(" + model + ",R,0,3,0,0,0)"},
        {"extract " + typed + ", R", "extract(" + model + ",R)"},
        {"funnel " + typed + ", R", "funnel(" + model + ",R)"},
    };
    for (const auto& l : lines) {
        SCOPED_TRACE(l.first);
        const Outcome o = parse(l.first);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.calls.substr(0, o.calls.find('\n')), l.second);
    }
}

// A folder without kzm_table.txt is told so, naming the file and the folder;
// a table without studies is told to be edited.
TEST_F(Parser, PreprocessingNeedsStudies)
{
    ASSERT_EQ(mkdir("empty", 0755), 0);
    ASSERT_EQ(mkdir("header", 0755), 0);
    kzm_test::write_file("header/kzm_table.txt", "study\tn1\n");
    char* folder = realpath("empty", nullptr);
    const std::string missing_table =
        std::string("wFile 'kzm_table.txt' not found in the data folder '") + folder +
        "'. Please write the study table there and try again.\nc\n";
    free(folder);
    run_cases({
        {"-d empty pp gray_matter, 1, 20, gray_matter, 2", missing_table, "", 1},
        {"-d header pp gray_matter, 1, 20, gray_matter, 2",
         "wNo studies found. Please edit the KZM table and try again.\nc\n", "", 1},
    });
}

// The data folder: in-process commands run there (its study table is the
// one loaded), kzm_engine receives it as an absolute path, and the parser
// returns to its own folder afterwards.
TEST_F(Parser, DataFolderOption)
{
    ASSERT_EQ(mkdir("data", 0755), 0);
    ASSERT_EQ(mkdir("other", 0755), 0);
    char here[PATH_MAX];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    const std::string data = std::string(here) + "/data";
    kzm_test::write_file("data/kzm_table.txt", "study\tn1\nz\t20\n");

    static std::string cwd_at_call;
    kzm_parser_operations ops = RECORDERS;
    ops.meta = [](const char* model) {
        char cwd[PATH_MAX];
        cwd_at_call = getcwd(cwd, sizeof cwd) ? cwd : "?";
        return meta(model);
    };
    g_calls.clear();
    {
        kzm_test::CaptureStdout capture;
        EXPECT_EQ(kzm_parser("-s other -d data meta m", ops), 0);
    }
    EXPECT_EQ(cwd_at_call, data);
    char after[PATH_MAX];
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(after, here);

    const Outcome o = parse("-d data -d other -d data G = globals age");
    EXPECT_EQ(o.calls, "engine(globals|G,age,,,,|-d|" + data + ")\n");
    EXPECT_EQ(parse("-s other G = globals age").calls, "engine(globals|G,age,,,,)\n");
}

// The real launch of kzm_engine: a recorder of its argument vector stands in
// for the program in a temporary program folder.
TEST_F(Parser, StartsKzmEngineWithAnArgumentVector)
{
    TempDir bin;
    ASSERT_EQ(symlink(kzm_test::test_helper("argv_recorder").c_str(), bin.file("kzm_engine").c_str()), 0);
    char* programdir = get_qs_programdir();
    const std::string saved = programdir;
    snprintf(programdir, Q_BUFFER, "%s", bin.path().c_str());
    const std::string record = bin.file("record");
    setenv("KZM_RECORD", record.c_str(), 1);

    std::string out;
    const auto run = [&out](const char* line) {
        kzm_test::CaptureStdout capture;
        const int status = kzm_parser(line, kzm_parser_library_operations());
        out = capture.stop();
        return status;
    };
    EXPECT_EQ(run("C = combine 0.5, $(touch X), a;b, \"q\", `id` | y"), 0);
    const std::string words = kzm_test::read_file(record);
    EXPECT_EQ(words.substr(0, words.find("stdin=")),
              "argc=3\n" + bin.file("kzm_engine") + "\ncombine\nC,0.500,$(touch X),a;b,\"q\",`id` | y\n");
    // SIGTERM while kzm_engine runs the command: kzm_engine speaks for it,
    // and this process ends only once kzm_engine has ended. The stand-in
    // ends by the signal without the stop lines (it takes the signal at
    // once, where kzm_engine holds it until it can print them): this process
    // prints them, once, and ends by the signal.
    {
        const std::string said = bin.file("said");
        const pid_t child = kzm_test::fork_printing_to(said);
        if (child == 0) {
            setenv("KZM_DELAY_MS", "60000", 1);
            Q_set_stop_lines(true);
            kzm_parser("C = combine 0.5, a, b", kzm_parser_library_operations());
            _exit(0);
        }
        // The signal goes as soon as kzm_engine is forked: the launcher holds
        // it back until it has claimed the child, so it reaches kzm_engine
        // however early it comes.
        const std::string children = "/proc/" + std::to_string(child) + "/task/" + std::to_string(child) + "/children";
        pid_t engine = 0;
        for (int i = 0; i < 60000 && engine == 0; i++) {
            engine = static_cast<pid_t>(atoi(kzm_test::read_file(children).c_str()));
            if (engine == 0) usleep(1000);
        }
        ASSERT_NE(engine, 0);
        kill(child, SIGTERM);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
        EXPECT_EQ(kill(engine, 0), -1);
        EXPECT_EQ(status_lines(kzm_test::read_file(said)), "wThe command was stopped by SIGTERM\nc\n");
    }
    // A kzm_engine run that did not complete, and one that could not start.
    setenv("KZM_EXIT", "3", 1);
    EXPECT_EQ(run("C = combine 0.5, a, b"), 1);
    unlink(bin.file("kzm_engine").c_str());
    EXPECT_EQ(run("C = combine 0.5, a, b"), 1);
    EXPECT_EQ(status_lines(out), "w" + bin.file("kzm_engine") + " could not be started\nc\n");
    unsetenv("KZM_EXIT");
    unsetenv("KZM_RECORD");
    snprintf(programdir, Q_BUFFER, "%s", saved.c_str());
    EXPECT_FALSE(kzm_test::file_exists("X"));
}

}  // namespace
