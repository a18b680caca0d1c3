// fwerates: the family-wise error rates of the permutation test over many
// simulated data folders (bench/calibrate.sh).
//
//     fwerates maxima <analysis folder>
//     fwerates header
//     fwerates row <label> <results file> <failed folders> null|effect
//     fwerates zmaxima <z map> <mask>
//     fwerates reference <table of maxima> <seed>
//
// maxima prints the largest |value| of the four corrected maps of one
// analysis folder (corrp_voxel, corrp_voxel_neg, corrp_tfce, corrp_tfce_neg:
// the largest corrected 1-p of each side, whatever the sign the map stores).
//
// row reads one line per folder, "<folder> <four maxima> <pp s> <mi_lm s>
// <perm s>", and prints one markdown row (header prints the table's head):
// for each map the rate of folders whose largest 1-p reaches 0.95 (a false
// positive at the 5 % level; with an injected effect, a detection) with its
// 95 % Clopper-Pearson interval, and the mean largest 1-p with its standard
// error; then the rates of either side for the voxel and the TFCE maps, and
// the mean seconds per folder of each step. In a null cell of two folders or
// more each map gets a verdict: a valid test has 5 % inside the interval and a
// mean largest 1-p within 2 standard errors of 0.5 (its rank among the
// permutations is uniform).
//
// zmaxima and reference serve the reference test (bench/reference.sh):
// zmaxima prints the four maxima of a pooled z map as the permutation test
// computes them (the largest z and -z over the mask, the largest TFCE of z and
// of -z with the test's parameters), a row of the table of maxima; reference
// reads such a table, one row per order of the moderator with the observed
// order first, and prints per map (zpos, zneg, tfcepos, tfceneg) the line
// "seed map q50 q90 q95 observed corrected": the 50, 90 and 95 % quantiles of
// the map's column over all rows (linear interpolation between order
// statistics: the quantile q lies at (rows - 1) q from the smallest) and the
// observed row's corrected 1-p, the share of the rows whose value lies below
// the observed one, as the permutation test counts it (0 when the observed
// value is not above 0).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Q_files.h"
#include "Q_nifti.h"
#include "Q_status.h"
#include "libkzm1_perm.h"
#include "libkzm1_tfce.h"

void Q_print_usage_and_exit()
{
    fprintf(stderr,
            "Usage: fwerates maxima <analysis folder>\n"
            "       fwerates header\n"
            "       fwerates row <label> <results file> <failed folders> null|effect\n"
            "       fwerates zmaxima <z map> <mask>\n"
            "       fwerates reference <table of maxima> <seed>\n");
    exit(1);
}

namespace {

const int MAPS = 4;
const char* const MAP_FILES[MAPS] = {"corrp_voxel", "corrp_voxel_neg", "corrp_tfce", "corrp_tfce_neg"};
const char* const MAP_TITLES[MAPS] = {"voxel +", "voxel −", "TFCE +", "TFCE −"};
const int STEPS = 3;
const double LEVEL = 0.95;  // a corrected 1-p at or above it is significant
// Corrected 1-p values are multiples of 1/N stored as floats: the tolerance
// keeps 1 - 0.05 computed in single precision significant.
const double TOLERANCE = 1e-6;

struct Folder {
    double largest[MAPS];
    double seconds[STEPS];
};

int maxima(const char* analysis)
{
    for (int m = 0; m < MAPS; m++) {
        nifti_1_header hdr;
        int length = 0;
        float* data = nullptr;
        Q_load_nifti_one_or_die(&hdr, &length, &data, "%s/%s.nii.gz", analysis, MAP_FILES[m]);
        double largest = 0;
        for (int v = 0; v < length; v++)
            if (fabs(data[v]) > largest) largest = fabs(data[v]);
        free(data);
        printf(m + 1 < MAPS ? "%.6f " : "%.6f\n", largest);
    }
    return 0;
}

std::vector<Folder> read_results(const char* path)
{
    FILE* f = Q_openr_or_die("%s", path);
    std::vector<Folder> folders;
    char line[1024];
    int number = 0;
    while (fgets(line, sizeof line, f)) {
        number++;
        if (line[0] == '#' || line[0] == '\n') continue;
        Folder d;
        char name[256];
        if (sscanf(line, "%255s %lf %lf %lf %lf %lf %lf %lf", name, &d.largest[0], &d.largest[1],
                   &d.largest[2], &d.largest[3], &d.seconds[0], &d.seconds[1], &d.seconds[2]) != 8)
            Q_error("File '%s', line %d: not a folder name followed by seven numbers", path, number);
        folders.push_back(d);
    }
    fclose(f);
    return folders;
}

// P(X <= x) for X binomial with n trials of probability p.
double binomial_cdf(int x, int n, double p)
{
    double sum = 0;
    for (int i = 0; i <= x; i++)
        sum += exp(lgamma(n + 1.0) - lgamma(i + 1.0) - lgamma(n - i + 1.0) + i * log(p) + (n - i) * log1p(-p));
    return sum;
}

// The probability p at which P(X <= x) falls to the tail probability (the
// distribution function falls with p), by bisection.
double binomial_bound(int x, int n, double tail)
{
    double lo = 0, hi = 1;
    for (int iteration = 0; iteration < 60; iteration++) {
        const double mid = 0.5 * (lo + hi);
        if (binomial_cdf(x, n, mid) > tail) lo = mid;
        else hi = mid;
    }
    return 0.5 * (lo + hi);
}

// 95 % Clopper-Pearson interval of x successes in n trials: the p whose
// upper tail from x, and whose lower tail up to x, is 2.5 %.
void clopper_pearson(int x, int n, double* lo, double* hi)
{
    *lo = x == 0 ? 0.0 : binomial_bound(x - 1, n, 0.975);
    *hi = x == n ? 1.0 : binomial_bound(x, n, 0.025);
}

struct Rate {
    int x, n;
    double lo, hi;
};

Rate rate_of(const std::vector<Folder>& folders, int first, int second)
{
    Rate r = {0, (int)folders.size(), 0, 1};
    for (const Folder& d : folders)
        r.x += d.largest[first] >= LEVEL - TOLERANCE || (second >= 0 && d.largest[second] >= LEVEL - TOLERANCE);
    clopper_pearson(r.x, r.n, &r.lo, &r.hi);
    return r;
}

std::string format_rate(const Rate& r)
{
    char text[96];
    snprintf(text, sizeof text, "%.1f %% [%.1f, %.1f]", 100.0 * r.x / r.n, 100.0 * r.lo, 100.0 * r.hi);
    return text;
}

std::string map_cell(const std::vector<Folder>& folders, int m, bool null_cell)
{
    const Rate r = rate_of(folders, m, -1);
    const int n = (int)folders.size();
    double sum = 0, sum2 = 0;
    for (const Folder& d : folders) sum += d.largest[m];
    const double mean = sum / n;
    for (const Folder& d : folders) sum2 += (d.largest[m] - mean) * (d.largest[m] - mean);
    const double se = n > 1 ? sqrt(sum2 / (n - 1) / n) : NAN;
    char text[160];
    if (n > 1) snprintf(text, sizeof text, "%s · %.2f ± %.2f", format_rate(r).c_str(), mean, se);
    else snprintf(text, sizeof text, "%s · %.2f", format_rate(r).c_str(), mean);
    std::string cell = text;
    if (!null_cell || n < 2) return cell;
    const bool rate_ok = r.lo <= 0.05 && 0.05 <= r.hi;
    const bool rank_ok = fabs(mean - 0.5) <= 2 * se;
    if (rate_ok && rank_ok) return cell + " · ok";
    return cell + " · **off: " + (rate_ok ? "" : rank_ok ? "rate" : "rate, ") + (rank_ok ? "" : "rank") + "**";
}

int header()
{
    printf("| cell | folders |");
    for (const char* title : MAP_TITLES) printf(" %s |", title);
    printf(" voxel either | TFCE either | s per folder: pp, mi_lm, perm |\n|---|---|");
    for (int m = 0; m < MAPS + 3; m++) printf("---|");
    printf("\n");
    return 0;
}

int row(const char* label, const char* path, const char* failed, const char* kind)
{
    const bool null_cell = strcmp(kind, "null") == 0;
    if (!null_cell && strcmp(kind, "effect") != 0) Q_print_usage_and_exit();
    const std::vector<Folder> folders = read_results(path);
    printf("| %s | %d", label, (int)folders.size());
    if (atoi(failed) > 0) printf(" (%s failed)", failed);
    printf(" |");
    if (folders.empty()) {
        for (int m = 0; m < MAPS + 3; m++) printf(" – |");
        printf("\n");
        return 0;
    }
    for (int m = 0; m < MAPS; m++) printf(" %s |", map_cell(folders, m, null_cell).c_str());
    printf(" %s | %s |", format_rate(rate_of(folders, 0, 1)).c_str(), format_rate(rate_of(folders, 2, 3)).c_str());
    double seconds[STEPS] = {0, 0, 0};
    for (const Folder& d : folders)
        for (int s = 0; s < STEPS; s++) seconds[s] += d.seconds[s] / folders.size();
    printf(" %.1f, %.1f, %.1f |\n", seconds[0], seconds[1], seconds[2]);
    return 0;
}

int zmaxima(const char* z_path, const char* mask_path)
{
    nifti_1_header hdr, mask_hdr;
    int n = 0, mask_n = 0;
    float *z = nullptr, *mask = nullptr;
    Q_load_nifti_one_or_die(&hdr, &n, &z, "%s", z_path);
    Q_load_nifti_one_or_die(&mask_hdr, &mask_n, &mask, "%s", mask_path);
    if (mask_n != n) Q_error("The mask '%s' has %d voxels, the z map '%s' %d", mask_path, mask_n, z_path, n);
    std::vector<float> side(z, z + n), work((size_t)n);
    std::vector<int> neighbours((size_t)n * KZM1_PERM_TFCE_NEIGHBOURS);
    kzm1_tfce_gen_neighbors(n, KZM1_PERM_TFCE_NEIGHBOURS, &hdr, neighbours.data());
    float value[2], tfce[2];
    for (int sign = 0; sign < 2; sign++) {
        for (int v = 0; v < n; v++) side[(size_t)v] = mask[v] == 0 ? 0.0f : sign ? -z[v] : z[v];
        kzm1_perm_map_maxima(side.data(), mask, n, neighbours.data(), work.data(), &value[sign], &tfce[sign]);
    }
    free(z);
    free(mask);
    printf("%f %f %f %f\n", value[0], value[1], tfce[0], tfce[1]);
    return 0;
}

// The quantile q of sorted values: linear between the order statistics.
double quantile(const std::vector<float>& sorted, double q)
{
    const double at = q * (double)(sorted.size() - 1);
    const size_t below = (size_t)at;
    if (below + 1 >= sorted.size()) return sorted.back();
    return sorted[below] + (at - (double)below) * (sorted[below + 1] - sorted[below]);
}

int reference(const char* path, const char* seed)
{
    static const char* const NAMES[MAPS] = {"zpos", "zneg", "tfcepos", "tfceneg"};
    FILE* f = Q_openr_or_die("%s", path);
    std::vector<float> column[MAPS];
    char line[1024];
    int number = 0;
    while (fgets(line, sizeof line, f)) {
        number++;
        float row[MAPS];
        if (sscanf(line, "%f %f %f %f", &row[0], &row[1], &row[2], &row[3]) != MAPS)
            Q_error("File '%s', line %d: not four maxima", path, number);
        for (int m = 0; m < MAPS; m++) column[m].push_back(row[m]);
    }
    fclose(f);
    if (number == 0) Q_error("File '%s' holds no row of maxima", path);
    for (int m = 0; m < MAPS; m++) {
        const float observed = column[m][0];
        int below = 0;
        for (const float value : column[m]) below += value < observed;
        const double corrected = observed > 0 ? (double)below / number : 0.0;
        std::vector<float> sorted = column[m];
        std::sort(sorted.begin(), sorted.end());
        printf("%s\t%s\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\n", seed, NAMES[m], quantile(sorted, 0.5),
               quantile(sorted, 0.9), quantile(sorted, 0.95), observed, corrected);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "maxima") == 0) return maxima(argv[2]);
    if (argc == 2 && strcmp(argv[1], "header") == 0) return header();
    if (argc == 6 && strcmp(argv[1], "row") == 0) return row(argv[2], argv[3], argv[4], argv[5]);
    if (argc == 4 && strcmp(argv[1], "zmaxima") == 0) return zmaxima(argv[2], argv[3]);
    if (argc == 4 && strcmp(argv[1], "reference") == 0) return reference(argv[2], argv[3]);
    Q_print_usage_and_exit();
}
