// kzm_engine: runs one named analysis command of the analysis library on one
// data folder:
//
//     kzm_engine <command> <field>,<field>,... [-d <data folder>] [-s <folder>]
//
// Each handler converts the fields that its operation needs and calls it. A
// command that stops, by a fatal error too, ends with a `w` and a `c` line.
#include <cstdio>

#include "Q_memory.h"
#include "Q_signals.h"
#include "Q_status.h"
#include "Q_table.h"
#include "libkzm1_aux.h"
#include "libkzm1_combine.h"
#include "libkzm1_create_mask.h"
#include "libkzm1_engine.h"
#include "libkzm1_extract.h"
#include "libkzm1_funnelplot.h"
#include "libkzm1_globals.h"
#include "libkzm1_meta.h"
#include "libkzm1_mi.h"
#include "libkzm1_mle.h"
#include "libkzm1_multi.h"
#include "libkzm1_perm.h"
#include "libkzm1_pool.h"
#include "libkzm1_pp_end.h"
#include "libkzm1_pp_rand.h"
#include "libkzm1_pp_start.h"
#include "libkzm1_threshold.h"
#include "libkzmtable.h"

// Nothing in this program reads arguments through the library's reader.
void Q_print_usage_and_exit() {}

// SIGINT and SIGTERM wait from the start until the stop lines are on.
static Q_ending_signals_held_from_start held_from_start;

namespace {

// Field conversions of the fields that the command table's kinds have
// checked: a0, a1, ... are fields[0], fields[1], ...
int as_int(char* field) { return kzm_engine_int(field); }
float as_float(char* field) { return kzm_engine_float(field); }
char as_char(char* field) { return kzm_engine_char(field); }

// Result name, correlation, then the input maps; the operation takes the
// whole field table and the number of fields.
int combine(char** a, int count)
{
    return kzm1_combine(a[0], as_float(a[1]), static_cast<float>(count), a);
}

// The column count of the study table: the number of studies plus one.
int get_ncol(char**, int)
{
    printf("%i\n", Q_table_ncol(get_kzm_table()));
    return 0;
}

// Model and mask, or (a1 empty) the mask alone for the older form over the
// data folder's maps.
int extract(char** a, int)
{
    return a[1][0] != '\0' ? kzm1_extract(a[0], a[1]) : kzm1_extract(a[0]);
}
// Report name, the four moderators, the filter variable.
int globals(char** a, int) { return kzm1_globals(a[0], a[1], a[2], a[3], a[4], a[5]); }
// Model, mask name, kind (0 label, other coordinate), label or x, y, z, unused.
// The kind and the label, or the kind and the three coordinates, are whole
// numbers of int's range: a field that is not would wrap round or read as 0,
// another mask.
int mask(char** a, int)
{
    static const char* const NAMES[] = {"kind", "label or x coordinate", "y coordinate", "z coordinate"};
    int values[4] = {0, 0, 0, 0};
    for (int f = 0; f < 4; f++) {
        if (f >= 2 && values[0] == 0) break;
        if (!kzm_engine_whole(a[f + 2], &values[f]))
            return kzm1_cancel("The %s of mask '%s' is not a whole number from -2147483648 to 2147483647 "
                               "('%s' given)",
                               NAMES[f], a[1], a[f + 2]);
    }
    return kzm1_create_roimask(a[0], a[1], values[0], values[1], values[2], values[3], as_int(a[6]));
}
// Extraction name and filter variable (an absent field reads as "").
int funnelplot(char** a, int) { return kzm1_funnelplot(a[0], a[1]); }
// Model and extraction name.
int funnelplot2(char** a, int) { return kzm1_funnelplot2(a[0], a[1]); }

// Model name, var1 to var4, the five hypothesis weights as text, filter.
int mle(char** a, int)
{
    return kzm1_mle(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10]);
}
// Model and number of imputations.
int mi(char** a, int) { return kzm1_mi(a[0], as_int(a[1])); }
int meta(char** a, int) { return kzm1_meta(a[0]); }
// First and second analysis, voxel p threshold, peak p threshold, extent,
// product flag, false-negative-rate flag, tolerable p value.
int multi(char** a, int)
{
    return kzm1_multi(a[0], a[1], as_float(a[2]), as_float(a[3]), as_int(a[4]), as_char(a[5]),
                      as_char(a[6]), as_float(a[7]));
}
int pool(char** a, int) { return kzm1_pool(a[0]); }
// Number of permutations and model.
int perm(char** a, int)
{
    // A count that does not fit would wrap round to another count.
    int permutations = 0;
    if (!kzm_engine_whole(a[0], &permutations))
        return kzm1_cancel("The number of permutations '%s' is not a whole number from 1 to 2147483647",
                           a[0]);
    return kzm1_perm(permutations, a[1]);
}
// Unused integer (the parser passes 0), correlation template, anisotropy,
// FWHM in mm, mask, voxel size in mm.
int pp_start(char** a, int)
{
    return kzm1_pp_start(as_int(a[0]), a[1], as_float(a[2]), as_float(a[3]), a[4], as_int(a[5]));
}
// Randomisation i of n; the third field is not used.
int pp_rand(char** a, int) { return kzm1_pp_rand(as_int(a[0]), as_int(a[1]), a[2]); }
// Unused integer and correlation template.
int pp_end(char** a, int) { return kzm1_pp_end(as_int(a[0]), a[1]); }
// Pair of 1-p maps, statistic map, p value, extent, flag to open nothing.
int threshold(char** a, int)
{
    return kzm1_threshold(a[0], a[1], as_float(a[2]), as_int(a[3]), as_int(a[4]));
}

// In the order in which the command word is compared, with the kinds of the
// number fields that the handler converts (a0 first; '-' a text field; the
// mask's and the permutation count's own checks name their fields).
const kzm_engine_command COMMANDS[] = {
    {"combine", combine, "-f"},
    {"extract", extract, nullptr},
    {"get_ncol", get_ncol, nullptr},
    {"globals", globals, nullptr},
    {"mask", mask, "------i"},
    {"mle", mle, nullptr},
    {"mi", mi, "-i"},
    {"meta", meta, nullptr},
    {"multi", multi, "--fficcf"},
    {"pool", pool, nullptr},
    {"perm", perm, nullptr},
    {"pp_start", pp_start, "i-ff-i"},
    {"pp_rand", pp_rand, "ii"},
    {"pp_end", pp_end, "i"},
    {"threshold", threshold, "--fii"},
    {"funnelplot", funnelplot, nullptr},
    {"funnelplot2", funnelplot2, nullptr},
};

}  // namespace

int main(int argc, char** argv)
try {
    // A failed allocation, or an exception that nothing else caught, ends
    // the program with a message (memory named), never by an abort.
    Q_memory_guard();
    Q_set_fatal_status_lines(true);
    return kzm_engine_main(argc, argv, COMMANDS, sizeof COMMANDS / sizeof COMMANDS[0]);
} catch (...) {
    Q_uncaught_exception();
}
