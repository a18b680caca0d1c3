// kzm_engine: runs one named analysis command of the analysis library on one
// data folder:
//
//     kzm_engine <command> <field>,<field>,... [-d <data folder>] [-s <folder>]
//
// Each handler converts the fields that its operation needs and calls it.
#include <cstdio>

#include "Q_status.h"
#include "Q_table.h"
#include "libkzm1_engine.h"
#include "libkzm1_meta.h"
#include "libkzm1_mi.h"
#include "libkzm1_mle.h"
#include "libkzm1_perm.h"
#include "libkzm1_pool.h"
#include "libkzm1_pp_end.h"
#include "libkzm1_pp_rand.h"
#include "libkzm1_pp_start.h"
#include "libkzmtable.h"

// Nothing in this program reads arguments through the library's reader.
void Q_print_usage_and_exit() {}

namespace {

// Field conversions: a0, a1, ... are fields[0], fields[1], ...
int as_int(char* field) { return kzm_engine_int(field); }
float as_float(char* field) { return kzm_engine_float(field); }

// The column count of the study table: the number of studies plus one.
int get_ncol(char**, int)
{
    printf("%i\n", Q_table_ncol(get_kzm_table()));
    return 0;
}

// Model name, var1 to var4, the five hypothesis weights as text, filter.
int mle(char** a, int)
{
    return kzm1_mle(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10]);
}
// Model and number of imputations.
int mi(char** a, int) { return kzm1_mi(a[0], as_int(a[1])); }
int meta(char** a, int) { return kzm1_meta(a[0]); }
int pool(char** a, int) { return kzm1_pool(a[0]); }
// Number of permutations and model.
int perm(char** a, int) { return kzm1_perm(as_int(a[0]), a[1]); }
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

// In the order in which the command word is compared. The words of later
// operations (combine, extract, globals, mask, multi, threshold,
// funnelplot, funnelplot2) take their places here as those are built.
const kzm_engine_command COMMANDS[] = {
    {"get_ncol", get_ncol}, {"mle", mle},           {"mi", mi},           {"meta", meta},
    {"pool", pool},         {"perm", perm},         {"pp_start", pp_start}, {"pp_rand", pp_rand},
    {"pp_end", pp_end},
};

}  // namespace

int main(int argc, char** argv)
{
    return kzm_engine_main(argc, argv, COMMANDS, sizeof COMMANDS / sizeof COMMANDS[0]);
}
