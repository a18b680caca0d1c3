// mapmath, the image calculator: one voxel-wise operation per run on a NIfTI-1
// map (or a pair of maps), written as a new gzip-compressed map, or a cluster
// report with its region masks.
//
//   mapmath <input> <option> [<operand>] [<output>] [<further words>]
//
// Every option needs a fixed number of command-line words; any word beyond
// them switches the status output from the console form to the one-letter
// status-line protocol that the analysis pipelines read.
//
// A run alone reads the maps of a model's analysis folder, by whatever way
// it names them, under the model's lock and refuses a fit that did not end
// (kzm_analysis_folder.h); it puts every result in place through an output
// set, and only while every map it read is still the map in place. A
// pipeline's run writes into its caller's set, under its caller's locks.
//
// Exit status: 0; 1 after an error, or when a map it read was replaced
// before its results were put in place; Q_EXIT_NO_MEMORY (3) when the run is
// refused, before it reads a map, because its memory cannot be had. SIGINT
// or SIGTERM ends it by that signal, without its temporaries; one that comes
// while a run alone puts its results in place lets them be put in place
// first, and a line in the run's form says whether they are.
#include "Q_atlas.h"
#include "Q_clusters.h"
#include "Q_distributions.h"
#include "Q_files.h"
#include "Q_hooks.h"
#include "Q_journal.h"
#include "Q_lock.h"
#include "Q_memory.h"
#include "Q_outputs.h"
#include "Q_outset.h"
#include "Q_nifti.h"
#include "Q_report.h"
#include "Q_signals.h"
#include "Q_smooth.h"
#include "Q_status.h"
#include "Q_strings.h"
#include "kzm_analysis_folder.h"
#include "kzm_names.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

// 1 when the command line holds more words than the operation needs: status
// lines then follow the one-letter protocol.
int mapmath_kzm_reporting = 0;

// The template grid of -kzmreg: that of the 2 mm atlas.
static const char TEMPLATE_FILE[] = "/share/atlas_aal_wmt.nii.gz";

// ---------------------------------------------------------------- the options

struct Run;

// What the word after the option is.
enum Operand { NO_OPERAND, NUMBER, MAP, NUMBER_OR_MAP };
// Which name the output buffer receives: the last needed word (a map name),
// the input itself (a map name), the last needed word as a report base, or
// none (the word count is not checked).
enum Names { OUTPUT_MAP, INPUT_MAP, REPORT_BASE, NO_CHECK };
enum { ANY_INTENT = -1, KEEP_INTENT = -1 };

struct Option {
    const char* name;
    int words;             // command-line words needed, the program name included
    Names names;
    Operand operand;
    short needs_intent;    // intent code the input must carry
    short writes_intent;   // intent code of the output
    void (*run)(Run&);
    float (*unary)(float);
    float (*binary)(float, float);  // second argument: the number, the second map's voxel, or df
    const char* action;    // {o} output, {i} input, {w} operand
    const char* usage_operands;
    const char* usage_comment;  // nullptr: not listed in the usage text
};

// One run's working set; the maps it holds are released with it.
struct Run {
    const Option* option = nullptr;
    const char* program = nullptr;  // argv[0]
    const char* input = nullptr;    // argv[1]
    const char* word = nullptr;     // argv[3] when the option takes an operand
    char** argv = nullptr;          // every word, for options with more operands
    char output[Q_BUFFER] = {};
    nifti_1_header hdr = {};
    int length = 0;
    float* values = nullptr;
    float* second = nullptr;

    Run() = default;
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run()
    {
        free(values);
        free(second);
    }
};

// ---------------------------------------------------------------- voxel operations

// Unary operations. Trigonometric functions, exp and log run in double on the
// float value; the arithmetic forms stay in single precision.
static float op_abs(float x) { return std::fabs(x); }
static float op_acos(float x) { return static_cast<float>(std::acos(static_cast<double>(x))); }
static float op_asin(float x) { return static_cast<float>(std::asin(static_cast<double>(x))); }
static float op_atan(float x) { return static_cast<float>(std::atan(static_cast<double>(x))); }
static float op_cos(float x) { return static_cast<float>(std::cos(static_cast<double>(x))); }
static float op_sin(float x) { return static_cast<float>(std::sin(static_cast<double>(x))); }
static float op_tan(float x) { return static_cast<float>(std::tan(static_cast<double>(x))); }
static float op_exp(float x) { return static_cast<float>(std::exp(static_cast<double>(x))); }
static float op_log(float x) { return static_cast<float>(std::log(static_cast<double>(x))); }
static float op_sqrt(float x) { return std::sqrt(x); }
static float op_sqr(float x) { return x * x; }
static float op_recip(float x) { return 1.0f / x; }
static float op_compl(float x) { return 1.0f - x; }
// NaN is not 0, so it binarises to 1; -0 compares equal to 0.
static float op_bin(float x) { return x == 0.0f ? 0.0f : 1.0f; }

// Operations of a voxel with a number or with the same voxel of a second map.
static float op_add(float x1, float x2) { return x1 + x2; }
static float op_sub(float x1, float x2) { return x1 - x2; }
static float op_mul(float x1, float x2) { return x1 * x2; }
static float op_div(float x1, float x2) { return x1 / x2; }
static float op_pow(float x1, float x2)
{
    return static_cast<float>(std::pow(static_cast<double>(x1), static_cast<double>(x2)));
}
static float op_rem(float x1, float x2)
{
    return static_cast<float>(std::fmod(static_cast<double>(x1), static_cast<double>(x2)));
}
// A NaN on either side keeps x1.
static float op_max(float x1, float x2) { return x2 > x1 ? x2 : x1; }
static float op_min(float x1, float x2) { return x1 > x2 ? x2 : x1; }
static float op_mas(float x1, float x2) { return x2 > 0.0f || std::isnan(x2) ? x1 : 0.0f; }
// Value thresholds: NaN voxels are kept.
static float op_thr(float x, float n) { return x < n ? 0.0f : x; }
static float op_uthr(float x, float n) { return x > n ? 0.0f : x; }

// Statistic conversions: computed in double, rounded to float, then clamped in
// single precision to the limit of the statistic maps (NaN stays NaN); the
// -log10(p) maps only from above.
static float clamp_above10(float y) { return y > Q_STATISTIC_LIMIT ? Q_STATISTIC_LIMIT : y; }
static double one_minus_p_from_logp(float x) { return 1.0 - std::pow(10.0, -static_cast<double>(x)); }
static float to_logp(double one_minus_p) { return clamp_above10(static_cast<float>(-std::log10(one_minus_p))); }

static float op_logp2p(float x, float)
{
    const float y = static_cast<float>(one_minus_p_from_logp(x));
    return y < 0.0f ? 0.0f : y;
}
static float op_logp2t(float x, float df) { return Q_clamp_statistic(static_cast<float>(Q_logp2t(x, df))); }
static float op_logp2z(float x, float) { return Q_clamp_statistic(static_cast<float>(Q_logp2z(x))); }
// 1 - x is formed in single precision, as the stored "1-p" value is.
static float op_p2logp(float x, float) { return to_logp(static_cast<double>(1.0f - x)); }
static float op_p2t(float x, float df) { return Q_clamp_statistic(static_cast<float>(Q_qt(x, df))); }
static float op_p2z(float x, float) { return Q_clamp_statistic(static_cast<float>(Q_qz(x))); }
static float op_t2logp(float x, float df) { return to_logp(1.0 - Q_pt(x, df)); }
static float op_t2p(float x, float df) { return static_cast<float>(Q_pt(x, df)); }
static float op_t2z(float x, float df) { return Q_clamp_statistic(static_cast<float>(Q_t2z(x, df))); }
static float op_z2logp(float x, float) { return to_logp(1.0 - Q_pz(x)); }
static float op_z2p(float x, float) { return static_cast<float>(Q_pz(x)); }
static float op_z2t(float x, float df) { return Q_clamp_statistic(static_cast<float>(Q_z2t(x, df))); }

// ---------------------------------------------------------------- status output

void mapmath_print_action(const char* format, ...) Q_PRINTF(1, 2);
void mapmath_print_action(const char* format, ...)
{
    static char s_text[Q_BUFFER];
    va_list args;
    va_start(args, format);
    Q_vformat(s_text, sizeof s_text, format, args);
    va_end(args);
    if (mapmath_kzm_reporting)
        kzm1_print_text('a', "(mapmath) %s ", s_text);
    else
        Q_print_action(0, "%s", s_text);
}

void mapmath_print_ok()
{
    if (mapmath_kzm_reporting)
        kzm1_print('o');
    else
        Q_print_ok(0);
}

// The line of a commit that SIGINT or SIGTERM stopped (Q_signals.h), in the
// run's form: an `i` status line, or a line of its own after the open
// action line. The end of the run by the signal follows.
static void print_commit_stop(const char* text)
{
    if (mapmath_kzm_reporting)
        kzm1_print_text('i', "%s", text);
    else
        printf("\n%s\n", text);
}

// The option's action text with its markers replaced by the names of the run.
static void print_action(const Run& r, const char* s_word)
{
    std::string text;
    for (const char* p = r.option->action; *p; ++p) {
        if (p[0] == '{' && p[1] && p[2] == '}') {
            const char* piece = p[1] == 'o' ? r.output : p[1] == 'i' ? r.input : s_word;
            text += piece ? piece : "";
            p += 2;
        } else {
            text += *p;
        }
    }
    mapmath_print_action("%s", text.c_str());
}

// ---------------------------------------------------------------- checks and loading

static void check_intent(nifti_1_header hdr, short intent, const char* s_kind)
{
    if (hdr.intent_code != intent) Q_error("This is not a \"%s\" image", s_kind);
}
void check_hdr_is_p(nifti_1_header hdr) { check_intent(hdr, Q_INTENT_PVAL, "1-p value"); }
void check_hdr_is_logp(nifti_1_header hdr) { check_intent(hdr, Q_INTENT_LOG10PVAL, "-log10(p value)"); }
void check_hdr_is_t(nifti_1_header hdr) { check_intent(hdr, Q_INTENT_TTEST, "t statistic"); }
void check_hdr_is_z(nifti_1_header hdr) { check_intent(hdr, Q_INTENT_ZSCORE, "z score"); }

static const struct {
    short intent;
    void (*check)(nifti_1_header);
} INTENT_CHECKS[] = {
    {Q_INTENT_PVAL, check_hdr_is_p},
    {Q_INTENT_LOG10PVAL, check_hdr_is_logp},
    {Q_INTENT_TTEST, check_hdr_is_t},
    {Q_INTENT_ZSCORE, check_hdr_is_z},
};

// Two maps are voxel by voxel comparable when they are in the same space and
// lie on one grid: the same dimensions, voxel sizes and origin (equal voxel
// counts alone are not enough, nor equal dimensions).
static void check_same_grid(const nifti_1_header& a, const char* name_a, const nifti_1_header& b,
                            const char* name_b)
{
    if (a.sform_code != b.sform_code)
        Q_error("The images are in different space: '%s' is in %s, '%s' in %s", Q_set_place(name_a).c_str(),
                Q_space_grid_text(a).c_str(), Q_set_place(name_b).c_str(), Q_space_grid_text(b).c_str());
    if (!Q_same_grid(a, b))
        Q_error("The images lie on different grids: '%s' on %s, '%s' on %s", Q_set_place(name_a).c_str(),
                Q_grid_text(a).c_str(), Q_set_place(name_b).c_str(), Q_grid_text(b).c_str());
}

// The maps that the run read, each with its signature from before the read
// (Q_map_signature): they are read without a lock, so a result is put in
// place only while they are still the maps in place (Q_set_require_unchanged).
static std::vector<std::pair<std::string, std::string>> maps_read;

static void load_map(nifti_1_header* hdr, int* length, float** values, const char* name)
{
    maps_read.push_back({name, Q_map_signature("%s", name)});
    Q_load_nifti_one_or_die(hdr, length, values, "%s", name);
    // Where a test holds the run between two of its reads.
    Q_hook_pause("mapmath-map-read");
}

void load_two_nifti_files(nifti_1_header* hdr, int* length, float** first, float** second,
                          const char* name1, const char* name2)
{
    load_map(hdr, length, first, name1);
    nifti_1_header hdr2;
    int length2 = 0;
    load_map(&hdr2, &length2, second, name2);
    check_same_grid(*hdr, name1, hdr2, name2);
}

static void load_input(Run& r) { load_map(&r.hdr, &r.length, &r.values, r.input); }

// ---------------------------------------------------------------- putting results in place

// A path cut after its last "/": the folder ("" or ending in "/") and the name.
static void split_path(const std::string& path, std::string* folder, std::string* name)
{
    const size_t slash = path.rfind('/');
    *folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    *name = path.substr(folder->size());
}

// Every result of a run started from outside the pipelines, a map or a
// report with its region masks, is put in place through an output set in
// its folder, begun once the maps are read. The maps were read without a
// lock, so the set is committed only while each of them is still the map in
// place (Q_set_require_unchanged): a map replaced meanwhile (a refit) makes
// nothing of the run land beside the new maps, and the earlier results stay.
static Q_output_set* begin_results_set(const std::string& folder)
{
    bool recovery_failed = false;
    Q_output_set* set = Q_set_begin(folder.c_str(), &recovery_failed);
    if (!set && recovery_failed)
        Q_error("Folder '%s' holds results that a run left half in place and that cannot be undone",
                folder.empty() ? "." : folder.c_str());
    const char* shown = folder.empty() ? "." : folder.c_str();
    if (!set && !Q_dir_exists("%s", shown)) Q_error("Folder '%s' does not exist", shown);
    if (!set) Q_error("Folder '%s' not writable", shown);
    for (const auto& map : maps_read) Q_set_require_unchanged(set, map.first, map.second);
    Q_hook_pause("mapmath-maps-read");
    return set;
}

// Results refused (a map read was replaced) or not known to be on the disk
// (a sync failed), after the run's action line: the reason and the end of
// the run, as the status output of the run has them; status 1.
[[noreturn]] static void refuse_results(const std::string& reason)
{
    if (mapmath_kzm_reporting) {
        kzm1_print_text('w', "%s", reason.c_str());
        kzm1_print('c');
    } else {
        printf("\n");
        Q_print_warning(0, "%s", reason.c_str());
        Q_print_cancelled(0);
    }
    Q_exit(1);
}

// Commits a set of results and ends the run when it was not put in place;
// files names them for the messages ("File 'o.nii.gz'"). Every commit of
// mapmath ends here, so each result of a commit is answered in one place.
static void commit_results_set(Q_output_set* set, const std::string& files)
{
    std::string kept, changed, unsynced, unmoved;
    const int result = Q_set_commit(set, &kept, &changed, &unsynced, &unmoved);
    const std::string cause = unmoved.empty() ? "" : " (" + unmoved + ")";
    switch (result) {
    case Q_COMMITTED:
        return;
    case Q_INPUT_CHANGED:
        refuse_results("The map '" + Q_set_place(changed) +
                       "' was replaced or removed while mapmath ran: the results made from it are not put in place, "
                       "and the earlier ones are kept");
    case Q_IN_PLACE_UNSYNCED:
    case Q_SYNC_FAILED:
        refuse_results(files + " " + Q_set_sync_failure(result, kept, unsynced));
    case Q_EARLIER_KEPT:
        Q_error("%s not writable%s, and some earlier files could not be put back: they are kept in '%s'",
                files.c_str(), cause.c_str(), kept.c_str());
    default:
        Q_error("%s not writable%s", files.c_str(), cause.c_str());
    }
}

// Writes a map of the run as output (a name without its NIfTI ending). A
// run of a pipeline writes into the staging folder of its caller's set,
// which reads under its own locks and checks its inputs itself: the map is
// written there directly. A run alone stages the map in a set of its own.
static void save_map(const nifti_1_header& hdr, short intent, float intent_p1, int length, float* values,
                     const std::string& output)
{
    if (Q_set_place(output) != output) {
        Q_save_nifti(hdr, intent, intent_p1, 1, length, &values, "%s", output.c_str());
        return;
    }
    std::string folder, name;
    split_path(output, &folder, &name);
    Q_output_set* set = begin_results_set(folder);
    const std::string staged = Q_set_stage(set, name + ".nii.gz");
    Q_save_nifti(hdr, intent, intent_p1, 1, length, &values, "%s", staged.c_str());
    commit_results_set(set, "File '" + output + ".nii.gz'");
}

static void save_output(const Run& r, float* values, short intent, float intent_p1)
{
    save_map(r.hdr, intent, intent_p1, r.length, values, r.output);
}

static void print_usage();

[[noreturn]] static void usage_and_exit()
{
    Q_print_usage_and_exit();
    Q_exit(1);
}

// A refused command line: the usage text, then the reason, named after it so
// that it is the last thing shown; status 1.
[[noreturn]] static void refuse(const char* p_template, ...) Q_PRINTF(1, 2);
[[noreturn]] static void refuse(const char* p_template, ...)
{
    std::vector<char> reason(Q_BUFFER);
    va_list args;
    va_start(args, p_template);
    vsnprintf(reason.data(), reason.size(), p_template, args);
    va_end(args);
    print_usage();
    Q_input_warning("%s.", reason.data());
    fflush(stdout);
    Q_exit(1);
}

// An option's command line must hold its words (n with the program name);
// further words switch to the status-line protocol.
static void check_usage_and_set_output(int argc, int n, char* output, const char* name, const Option& o)
{
    if (argc < n) refuse("Option '%s' needs %s", o.name, o.usage_operands);
    mapmath_kzm_reporting = argc > n;
    Q_format(output, Q_BUFFER, "%s", name);
}

// An operand word of the option as a number; a word that is not one is
// refused.
static float number_or_refuse(const Run& r, const char* s_word)
{
    float num = 0;
    if (!Q_string_is_numeric(s_word, &num))
        refuse("The operand '%s' of option '%s' is not a number", s_word, r.option->name);
    return static_cast<float>(strtod(s_word, nullptr));
}
static float number_operand_or_usage(const Run& r) { return number_or_refuse(r, r.word); }

// ---------------------------------------------------------------- voxel-wise operations

// Unary operations, arithmetic with a number or a map, masks, value thresholds
// and statistic conversions: one loop over the voxels.
static void run_pointwise(Run& r)
{
    const Option& o = *r.option;
    bool with_map = o.operand == MAP;
    float number = 0;
    if (o.operand == NUMBER || o.operand == NUMBER_OR_MAP) {
        float num = 0;
        with_map = o.operand == NUMBER_OR_MAP && !Q_string_is_numeric(r.word, &num);
        if (!with_map) number = number_operand_or_usage(r);
    }
    std::string shown = r.word ? r.word : "";
    if (with_map) shown = "[" + shown + "]";
    print_action(r, shown.c_str());

    if (with_map)
        load_two_nifti_files(&r.hdr, &r.length, &r.values, &r.second, r.input, r.word);
    else
        load_input(r);
    for (const auto& c : INTENT_CHECKS)
        if (c.intent == o.needs_intent) c.check(r.hdr);

    // The second argument of a conversion is its degrees of freedom: the
    // operand, or the t map's own.
    if (o.operand == NO_OPERAND && o.needs_intent == Q_INTENT_TTEST) number = r.hdr.intent_p1;

    float* v = r.values;
    const int n = r.length;
    if (o.unary) {
        for (int i = 0; i < n; i++) v[i] = o.unary(v[i]);
    } else if (with_map) {
        const float* w = r.second;
        for (int i = 0; i < n; i++) v[i] = o.binary(v[i], w[i]);
    } else {
        for (int i = 0; i < n; i++) v[i] = o.binary(v[i], number);
    }
    save_output(r, v, o.writes_intent, o.writes_intent == Q_INTENT_TTEST ? number : 0.0f);
}

// Cluster thresholds: clusters of positive voxels whose measure is below the
// number are set to 0; zero, negative and NaN voxels are never changed.
enum ClusterMeasure { CLUSTER_SIZE, CLUSTER_MASS, CLUSTER_PEAK };

static void cluster_threshold(Run& r, ClusterMeasure measure)
{
    // The extent is the integer part of its operand (10.9 is 10 voxels).
    double threshold = number_operand_or_usage(r);
    std::vector<char> s_shown(Q_BUFFER);
    if (measure == CLUSTER_SIZE) {
        threshold = std::trunc(strtod(r.word, nullptr));
        Q_format(s_shown.data(), s_shown.size(), "%.0f", threshold);
    } else {
        Q_format(s_shown.data(), s_shown.size(), "%s", r.word);
    }
    print_action(r, s_shown.data());
    load_input(r);

    float* v = r.values;
    const int length = r.length;
    int nonzero = 0;
    for (int i = 0; i < length; i++)
        if (v[i] != 0.0f) nonzero++;  // NaN counts: it bounds the cluster count
    const size_t room = static_cast<size_t>(nonzero > 0 ? nonzero : 1);
    std::vector<int> sizes(room);
    std::vector<float> masses(room);
    std::vector<float> labels(static_cast<size_t>(length));
    short* imgdim = r.hdr.dim + 1;
    const int clusters = Q_connected_components_labeling(length, length, v, labels.data(), sizes.data(),
                                                         masses.data(), imgdim);
    if (clusters > 0) {
        std::vector<double> value(static_cast<size_t>(clusters));
        if (measure == CLUSTER_PEAK) {
            // Highest local peak of each cluster, from the cluster's own voxels.
            std::vector<int> first(static_cast<size_t>(clusters) + 1);
            size_t clustered = 0, largest = 0;
            for (int c = 0; c < clusters; c++) {
                clustered += static_cast<size_t>(sizes[c]);
                if (static_cast<size_t>(sizes[c]) > largest) largest = static_cast<size_t>(sizes[c]);
            }
            std::vector<int> indexs(clustered);
            Q_cluster_voxel_lists(length, labels.data(), clusters, first.data(), indexs.data());
            std::vector<int> peak_indexs(largest);
            std::vector<float> peak_values(largest);
            for (int c = 0; c < clusters; c++) {
                Q_find_local_peaks_of_voxels(peak_indexs.data(), peak_values.data(),
                                             first[c + 1] - first[c], indexs.data() + first[c],
                                             length, v, imgdim);
                value[c] = peak_values[0];
            }
        } else {
            for (int c = 0; c < clusters; c++)
                value[c] = measure == CLUSTER_SIZE ? sizes[c] : masses[c];
        }
        std::vector<char> drop(static_cast<size_t>(clusters));
        for (int c = 0; c < clusters; c++) drop[c] = value[c] < threshold;
        for (int i = 0; i < length; i++) {
            const float label = labels[i];
            if (label > 0.0f && drop[static_cast<size_t>(label) - 1]) v[i] = 0.0f;
        }
    }
    save_output(r, v, Q_INTENT_NONE, 0.0f);
}

static void run_extent_threshold(Run& r) { cluster_threshold(r, CLUSTER_SIZE); }
static void run_mass_threshold(Run& r) { cluster_threshold(r, CLUSTER_MASS); }
static void run_peak_threshold(Run& r) { cluster_threshold(r, CLUSTER_PEAK); }

// The grid of a header: dimensions, signed voxel sizes (sform diagonal) and
// the millimetre coordinate of voxel 0, 0, 0 (sform translation).
struct Grid {
    short dim[3];
    float size[3];
    float origin[3];
};

static Grid grid_of(const nifti_1_header& h)
{
    Grid g;
    for (int d = 0; d < 3; d++) g.dim[d] = h.dim[d + 1];
    g.size[0] = h.srow_x[0];
    g.size[1] = h.srow_y[1];
    g.size[2] = h.srow_z[2];
    g.origin[0] = h.srow_x[3];
    g.origin[1] = h.srow_y[3];
    g.origin[2] = h.srow_z[3];
    return g;
}

static void run_smooth(Run& r)
{
    const float sigma = number_operand_or_usage(r);
    char s_sigma[512];
    Q_format(s_sigma, sizeof s_sigma, "%f", sigma);
    print_action(r, s_sigma);
    load_input(r);
    Grid g = grid_of(r.hdr);
    std::vector<float> smoothed(static_cast<size_t>(r.length));
    Q_smooth3d(r.values, smoothed.data(), sigma, g.dim, g.size);
    save_output(r, smoothed.data(), Q_INTENT_NONE, 0.0f);
}

// Header setters: the map is written back under its own name.
static void run_set_intent(Run& r)
{
    const float df = r.option->operand == NUMBER ? number_operand_or_usage(r) : 0.0f;
    print_action(r, r.word);
    load_input(r);
    save_output(r, r.values, r.option->writes_intent, df);
}

static void set_space(Run& r, short sform_code)
{
    print_action(r, nullptr);
    load_input(r);
    r.hdr.sform_code = sform_code;
    save_output(r, r.values, r.hdr.intent_code, r.hdr.intent_p1);
}
static void run_set_talairach(Run& r) { set_space(r, Q_SFORM_TALAIRACH); }
static void run_set_mni(Run& r) { set_space(r, Q_SFORM_MNI); }

static void run_resave(Run& r)
{
    mapmath_print_action("Doing nothing with [%s]", r.input);
    load_input(r);
    save_output(r, r.values, r.hdr.intent_code, r.hdr.intent_p1);
}

// The install root: two folders above the program's own folder.
static std::string install_root(const Run& r)
{
    std::vector<char> root(Q_BUFFER);
    Q_getprogdir(root.data(), r.program);
    return root.data();
}

// Trilinear resampling onto the template grid.
static void run_kzmreg(Run& r)
{
    print_action(r, nullptr);
    const std::string templ = install_root(r) + TEMPLATE_FILE;
    load_input(r);
    nifti_1_header thdr;
    int tlength = 0;
    float* tvalues = nullptr;
    Q_load_nifti_one_or_die(&thdr, &tlength, &tvalues, "%s", templ.c_str());
    free(tvalues);
    Grid g = grid_of(thdr);
    std::vector<float> values(static_cast<size_t>(tlength));
    float* result = values.data();
    std::vector<char> s_in(strlen(r.input) + 1);
    memcpy(s_in.data(), r.input, s_in.size());
    Q_trilinear_interp(s_in.data(), r.hdr, r.values, result, g.dim, g.size, g.origin);
    save_map(thdr, r.hdr.intent_code, r.hdr.intent_p1, tlength, result, r.output);
}

// Prints the header alone: the map's values are not read.
void print_header(const char* name)
{
    nifti_1_header hdr;
    if (!Q_read_nifti_header(&hdr, "%s", name)) {
        // The map reader's refusal says why the header cannot be read.
        int length = 0;
        float* values = nullptr;
        Q_load_nifti_one_or_die(&hdr, &length, &values, "%s", name);
        free(values);
    }
    const char* kind = hdr.intent_code == Q_INTENT_ZSCORE      ? "z-score "
                       : hdr.intent_code == Q_INTENT_LOG10PVAL ? "lP-val "
                       : hdr.intent_code == Q_INTENT_TTEST     ? "t-test "
                                                               : "unknown ";
    const char* space = hdr.sform_code == Q_SFORM_TALAIRACH ? "TALAIRACH "
                        : hdr.sform_code == Q_SFORM_MNI     ? "MNI152 "
                                                            : "Unknown ";
    printf("Statistics: %s| Space: %s| Comments: %.80s \n", kind, space, hdr.descrip);
}

static void run_phdr(Run& r) { print_header(r.input); }

// ---------------------------------------------------------------- reports

// A report file: every write is checked, and the file is complete or the run
// ends with "not writable" and the cause; a run that stops before the report is closed
// leaves the earlier file of that name as it was.
struct Report {
    FILE* file = nullptr;

    Report() = default;
    Report(Report&& other) noexcept : file(other.file) { other.file = nullptr; }
    Report(const Report&) = delete;
    Report& operator=(const Report&) = delete;
    ~Report()
    {
        if (file) Q_abandon_output(file);
    }
};

static void report_write(Report& rep, const char* format, ...) Q_PRINTF(2, 3);
static void report_write(Report& rep, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int written = vfprintf(rep.file, format, args);
    va_end(args);
    if (written < 0) Q_write_error(rep.file);
}

// The report written to path, for the map named base; a base staged in an
// output set is shown by its place.
static Report open_report(const std::string& path, const char* base)
{
    Report rep;
    rep.file = Q_openw("%s", path.c_str());
    if (!rep.file) Q_output_error("%s", path.c_str());
    const std::string shown = Q_html_escaped(Q_set_place(base).c_str());
    report_write(rep, "%s mapmath - Blob report for '%s'%s mapmath%sBlob report for <i>'%s'</i>%s",
                 Q_HTML_HEAD_START, shown.c_str(), Q_HTML_HEAD_END, Q_HTML_HEADING_LINK,
                 shown.c_str(), Q_HTML_HEADING_END);
    return rep;
}

static void close_report(Report& rep)
{
    report_write(rep, "%s", Q_HTML_FOOTER);
    FILE* const file = rep.file;
    rep.file = nullptr;
    Q_closew_or_die(file, ferror(file) == 0);
}

static void write_atlas_note(Report& rep)
{
    report_write(rep, "%s",
                 "<div class=\"e\" style=\"padding-left:14px;padding-right:14px;\">"
                 "<p>Regions: the grey-matter regions of the AAL atlas (Tzourio-Mazoyer N et al., "
                 "NeuroImage 2002; 15:273-289), extended with the white-matter tracts of the JHU "
                 "atlas (Hua K et al., NeuroImage 2008; 39:336-347).</p></div>");
}

// ---------------------------------------------------------------- region masks

// A report and its region masks form one output set in the report's folder
// (begin_results_set): the set's masks replace every mask of the same
// prefixes from an earlier run (the blob and peak masks, whatever their
// number), so a run with fewer clusters leaves none of the earlier run's
// extra masks, and a run that stops on the way leaves the earlier report and
// masks as they were.
static void commit_report_set(Q_output_set* set, const char* report)
{
    commit_results_set(set, std::string("File '") + report + ".htm' or its region masks");
}

// Into the set: one blob mask (1 at the voxels of cluster c) and one peak mask
// (1 at its peak voxel) per cluster, named prefix + "blob%i" and prefix +
// "peak%i" (prefix holds the masks' folder in the set), all blobs first.
static void write_region_masks(Q_output_set* set, const nifti_1_header& hdr, int length, const float* labels,
                               const int* peaks, int clusters, const std::string& prefix)
{
    if (clusters <= 0) return;
    std::vector<int> first(static_cast<size_t>(clusters) + 1);
    size_t clustered = 0;
    for (int i = 0; i < length; i++)
        if (labels[i] >= 1.0f && labels[i] <= static_cast<float>(clusters)) clustered++;
    std::vector<int> indexs(clustered);
    Q_cluster_voxel_lists(length, labels, clusters, first.data(), indexs.data());
    std::vector<float> values(static_cast<size_t>(length));
    float* mask = values.data();
    auto save = [&](const char* kind, int c) {
        const std::string staged = Q_set_stage(set, prefix + kind + std::to_string(c) + ".nii.gz");
        Q_save_nifti(hdr, Q_INTENT_NONE, 0.0f, 1, length, &mask, "%s", staged.c_str());
    };
    for (int c = 1; c <= clusters; c++) {
        for (int j = first[c - 1]; j < first[c]; j++) mask[indexs[j]] = 1.0f;
        save("blob", c);
        for (int j = first[c - 1]; j < first[c]; j++) mask[indexs[j]] = 0.0f;
    }
    for (int c = 1; c <= clusters; c++) {
        mask[peaks[c - 1]] = 1.0f;
        save("peak", c);
        mask[peaks[c - 1]] = 0.0f;
    }
}

// Labels the clusters of values into the report and writes their masks.
static void report_clusters(Report& rep, const nifti_1_header& hdr, int length, float* values,
                            float* p, float* atlas, const Grid& grid, int mode, Q_output_set* masks,
                            const std::string& mask_prefix, const char* base,
                            const Q_cluster_thresholds* used = nullptr)
{
    std::vector<float> labels(static_cast<size_t>(length));
    std::vector<int> peaks(static_cast<size_t>(length));
    Grid g = grid;
    const int clusters = Q_connected_components_labeling_report(length, values, p, labels.data(),
                                                                peaks.data(), atlas, g.dim, g.size,
                                                                g.origin, rep.file, base, mode, used);
    write_region_masks(masks, hdr, length, labels.data(), peaks.data(), clusters, mask_prefix);
}

// ---------------------------------------------------------------- atlases

// A map read whole; its values are released with it.
struct Map {
    nifti_1_header hdr = {};
    int length = 0;
    float* values = nullptr;
    Map() = default;
    Map(const Map&) = delete;
    Map& operator=(const Map&) = delete;
    ~Map() { free(values); }
    void load(const std::string& file) { load_map(&hdr, &length, &values, file.c_str()); }
};

// Reads the atlas of a map's grid: the share folder's atlas of its voxel size.
// A map in another space than that atlas is refused as mismatched maps are; a
// map on a grid that no atlas has is refused with its grid and the atlases'.
static void load_atlas_of(const Run& r, const nifti_1_header& map, const char* map_name, Map* atlas)
{
    std::string refusal;
    const std::string file = Q_atlas_of_grid(install_root(r).c_str(), map, Q_set_place(map_name).c_str(), &refusal);
    if (file.empty()) Q_error("%s", refusal.c_str());
    atlas->load(file);
}

enum { MODE_BLOBS = 0, MODE_ATLAS = 1, MODE_POSITIVE = 2, MODE_NEGATIVE = 3 };

static void blob_report(Run& r, bool with_atlas, const Q_cluster_thresholds* used = nullptr)
{
    print_action(r, nullptr);
    load_input(r);
    Map atlas;
    if (with_atlas) load_atlas_of(r, r.hdr, r.input, &atlas);
    // Opened once the maps are read: a refused map leaves no report behind.
    std::string folder, name;
    split_path(r.output, &folder, &name);
    Q_output_set* set = begin_results_set(folder);
    Q_set_family(set, "", name + "_", Q_is_region_mask);
    Report rep = open_report(Q_set_stage(set, name + ".htm"), r.output);
    report_clusters(rep, r.hdr, r.length, r.values, nullptr, atlas.values, grid_of(r.hdr),
                    with_atlas ? MODE_ATLAS : MODE_BLOBS, set, name + "_", r.output, used);
    if (with_atlas) write_atlas_note(rep);
    close_report(rep);
    commit_report_set(set, r.output);
}

static void run_blobs(Run& r) { blob_report(r, false); }
static void run_atlas(Run& r) { blob_report(r, true); }

// As -atlas for a map made by thresholds: the extent (its integer part, as
// -ethr takes it), the voxel and the peak threshold, which the report's title
// gives when no cluster is left.
static void run_atlas_thresholds(Run& r)
{
    const double extent = std::trunc(number_operand_or_usage(r));
    Q_cluster_thresholds used;
    used.extent = !(extent >= 0) ? 0 : extent >= INT_MAX ? INT_MAX : static_cast<int>(extent);
    used.voxel = number_or_refuse(r, r.argv[4]);
    used.peak = number_or_refuse(r, r.argv[5]);
    blob_report(r, true, &used);
}

// The threshold parameters that a result map's name carries, shown in a
// hidden fold. Two name forms are known: the threshold chain's
// "<map>_<statistic>_<voxel threshold>_<peak threshold>_<extent>" and the
// threshold command's "<map>_p_<p threshold>_<extent>".
static bool is_digits(const std::string& s)
{
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}
static bool is_extent_field(const std::string& s) { return is_digits(s[0] == '-' ? s.substr(1) : s); }
static bool is_p_field(const std::string& s)
{
    const size_t dot = s.find('.');
    return dot != std::string::npos && is_digits(s.substr(0, dot)) && s.size() - dot - 1 == 5 &&
           is_digits(s.substr(dot + 1));
}

static void write_threshold_parameters(Report& rep, const char* name)
{
    std::vector<std::string> f(1);
    for (const char* p = name; *p; ++p) {
        if (*p == '_')
            f.emplace_back();
        else
            f.back() += *p;
    }
    const size_t n = f.size();
    report_write(rep, "%spars%s Threshold parameters %spars%spars%s", Q_HTML_SECTION_START_1,
                 Q_HTML_SECTION_START_2, Q_HTML_SECTION_START_3, Q_HTML_SECTION_START_4,
                 Q_HTML_SECTION_BODY_OPEN_HIDDEN);
    if (n >= 4 && f[n - 3] == "p" && is_p_field(f[n - 2]) && is_extent_field(f[n - 1])) {
        report_write(rep, "<p>Voxel threshold: <i>P</i> &lt; %s.</p>", f[n - 2].c_str());
        report_write(rep, "<p>Peak height threshold: none.</p>");
        report_write(rep, "<p>Extent threshold: cluster size &ge; %s voxels.</p>", f[n - 1].c_str());
    } else if (n >= 4) {
        std::vector<char> stat(f[n - 4].begin(), f[n - 4].end());
        stat.push_back('\0');
        Q_toupper(stat.data());
        const bool is_p = strcmp(stat.data(), "P") == 0;
        const std::string s = Q_html_escaped(stat.data());
        report_write(rep, "<p>Voxel threshold: <i>%s</i> %s %s.</p>", s.c_str(), is_p ? "&lt;" : "&gt;",
                     Q_html_escaped(f[n - 3].c_str()).c_str());
        report_write(rep, "<p>Peak height threshold: peak <i>%s</i> &gt; %s.</p>",
                     is_p ? "KZM-Z" : s.c_str(), Q_html_escaped(f[n - 2].c_str()).c_str());
        report_write(rep, "<p>Extent threshold: cluster size &ge; %s voxels.</p>",
                     Q_html_escaped(f[n - 1].c_str()).c_str());
    } else {
        report_write(rep, "<p>Voxel threshold: not available.</p>");
        report_write(rep, "<p>Peak height threshold: not available.</p>");
        report_write(rep, "<p>Extent threshold: not available.</p>");
    }
    report_write(rep, "%s", Q_HTML_SECTION_END);
}

// Result-map report: the positive side with its p map and, when present, the
// negative side; masks go to the masks folder beside the result map.
static void run_kzm(Run& r)
{
    const std::string base = r.output;  // the result map's name without extension
    std::string folder, name;
    split_path(base, &folder, &name);
    const std::string masks_folder = folder + "masks/";
    print_action(r, nullptr);

    // Every map is read, and must lie on the atlas grid of the result map,
    // before anything is written: a map that is refused leaves no report
    // behind.
    Map result, atlas, neg, neg_p;
    result.load(base + ".nii.gz");
    load_atlas_of(r, result.hdr, (base + ".nii.gz").c_str(), &atlas);
    const Grid grid = grid_of(atlas.hdr);
    auto load_on_atlas_grid = [&](Map* map, const std::string& file) {
        map->load(file);
        check_same_grid(result.hdr, (base + ".nii.gz").c_str(), map->hdr, file.c_str());
    };
    const bool positive = Q_file_exists("%s_p.nii.gz", base.c_str());
    const bool negative = positive && Q_file_exists("%s_neg_p.nii.gz", base.c_str());
    Map p;
    if (positive) load_on_atlas_grid(&p, base + "_p.nii.gz");
    if (negative) {
        load_on_atlas_grid(&neg, base + "_neg.nii.gz");
        load_on_atlas_grid(&neg_p, base + "_neg_p.nii.gz");
    }

    Q_mkdir("%s", masks_folder.c_str());
    const std::string prefix = "mask_" + name + "_";
    Q_output_set* set = begin_results_set(folder);
    Q_set_family(set, "masks/", prefix, Q_is_region_mask);
    Q_set_family(set, "masks/", prefix + "neg_", Q_is_region_mask);
    Report rep = open_report(Q_set_stage(set, name + ".htm"), base.c_str());
    write_threshold_parameters(rep, base.c_str());
    const int length = result.length;
    const std::string masks = "masks/" + prefix;
    if (positive) {
        report_clusters(rep, p.hdr, length, result.values, p.values, atlas.values, grid, MODE_POSITIVE, set,
                        masks, base.c_str());
        if (negative)
            report_clusters(rep, neg_p.hdr, length, neg.values, neg_p.values, atlas.values, grid,
                            MODE_NEGATIVE, set, masks + "neg_", base.c_str());
    } else {
        report_clusters(rep, result.hdr, length, result.values, nullptr, atlas.values, grid, MODE_ATLAS, set,
                        masks, base.c_str());
    }
    close_report(rep);
    commit_report_set(set, base.c_str());
}

// ---------------------------------------------------------------- the table

static const char OUT[] = "[output file]";
static const char NUM_OR_MAP_OUT[] = "[input file or number] [output file]";

// In the order of the usage text.
static const Option OPTIONS[] = {
    // name, words, names, operand, needs intent, writes intent, run, unary, binary, action, usage
    {"-abs", 4, OUTPUT_MAP, NO_OPERAND, ANY_INTENT, Q_INTENT_NONE, run_pointwise, op_abs, nullptr,
     "[{o}] = abs([{i}])", OUT, "y = abs(x)"},
    {"-acos", 4, OUTPUT_MAP, NO_OPERAND, ANY_INTENT, Q_INTENT_NONE, run_pointwise, op_acos, nullptr,
     "[{o}] = acos([{i}])", OUT, "y = acos(x)"},
    {"-add", 5, OUTPUT_MAP, NUMBER_OR_MAP, ANY_INTENT, Q_INTENT_NONE, run_pointwise, nullptr, op_add,
     "[{o}] = [{i}] + {w}", NUM_OR_MAP_OUT, "y = x1 + x2"},
    {"-asin", 4, OUTPUT_MAP, NO_OPERAND, ANY_INTENT, Q_INTENT_NONE, run_pointwise, op_asin, nullptr,
     "[{o}] = asin([{i}])", OUT, "y = asin(x)"},
    {"-atan", 4, OUTPUT_MAP, NO_OPERAND, ANY_INTENT, Q_INTENT_NONE, run_pointwise, op_atan, nullptr,
     "[{o}] = atan([{i}])", OUT, "y = atan(x)"},
    {"-atlas", 4, REPORT_BASE, NO_OPERAND, ANY_INTENT, KEEP_INTENT, run_atlas, nullptr, nullptr,
     "Getting blobs and atlas information from [{i}]", OUT, "[returns blob and atlas info]"},
    {"-atlas_thr", 7, REPORT_BASE, NUMBER, ANY_INTENT, KEEP_INTENT, run_atlas_thresholds, nullptr, nullptr,
     "Getting blobs and atlas information from [{i}]", "[extent] [voxel thr] [peak thr] [output file]",
     "[-atlas, naming the thresholds]"},
    {"-bin", 4, OUTPUT_MAP, NO_OPERAND, ANY_INTENT, Q_INTENT_NONE, run_pointwise, op_bin, nullptr,
     "[{o}] = [{i}] ? 1 : 0", OUT, "y = x ? 1 : 0"},
    {"-blobs", 4, REPORT_BASE, NO_OPERAND, ANY_INTENT, KEEP_INTENT, run_blobs, nullptr, nullptr,
     "Getting blobs information from [{i}]", OUT, "[returns blob information]"},
    {"-compl", 4, OUTPUT_MAP, NO_OPERAND, ANY_INTENT, Q_INTENT_NONE, run_pointwise, op_compl, nullptr,
     "[{o}] = 1 - [{i}]", OUT, "y = 1 - x"},
    {"-cos", 4, OUTPUT_MAP, NO_OPERAND, ANY_INTENT, Q_INTENT_NONE, run_pointwise, op_cos, nullptr,
     "[{o}] = cos([{i}])", OUT, "y = cos(x)"},
    {"-div", 5, OUTPUT_MAP, NUMBER_OR_MAP, ANY_INTENT, Q_INTENT_NONE, run_pointwise, nullptr, op_div,
     "[{o}] = [{i}] / {w}", NUM_OR_MAP_OUT, "y = x1 / x2"},
    {"-ethr", 5, OUTPUT_MAP, NUMBER, ANY_INTENT, Q_INTENT_NONE, run_extent_threshold, nullptr, nullptr,
     "[{o}] = clusters from [{i}] with size >= {w}", "[number] [output file]",
     "[cluster extent threshold]"},
    {"-exp", 4, OUTPUT_MAP, NO_OPERAND, ANY_INTENT, Q_INTENT_NONE, run_pointwise, op_exp, nullptr,
     "[{o}] = exp([{i}])", OUT, "y = exp(x)"},
    {"-log", 4, OUTPUT_MAP, NO_OPERAND, ANY_INTENT, Q_INTENT_NONE, run_pointwise, op_log, nullptr,
     "[{o}] = log([{i}])", OUT, "y = log(x)"},
    {"-logp2p", 4, OUTPUT_MAP, NO_OPERAND, Q_INTENT_LOG10PVAL, Q_INTENT_PVAL, run_pointwise, nullptr,
     op_logp2p, "[{o}] = \"1-p values\" from  \"-log10(p values)\" in [{i}]", OUT,
     "y = 1 - 10^-x"},
    {"-logp2t", 5, OUTPUT_MAP, NUMBER, Q_INTENT_LOG10PVAL, Q_INTENT_TTEST, run_pointwise, nullptr,
     op_logp2t, "[{o}] = \"t statistics\" from \"-log10(p values)\" in [{i}]", "[df] [output file]",
     "y = qt(1 - 10^-x, df)"},
    {"-logp2z", 4, OUTPUT_MAP, NO_OPERAND, Q_INTENT_LOG10PVAL, Q_INTENT_ZSCORE, run_pointwise, nullptr,
     op_logp2z, "[{o}] = \"z scores\" from \"-log10(p values)\" in [{i}]", OUT, "y = qz(1 - 10^-x)"},
    {"-mas", 5, OUTPUT_MAP, MAP, ANY_INTENT, Q_INTENT_NONE, run_pointwise, nullptr, op_mas,
     "[{o}] = {w} > 0 ? [{i}] : 0", "[input file] [output file]", "y = x2 > 0 ? x1 : 0"},
    {"-max", 5, OUTPUT_MAP, NUMBER_OR_MAP, ANY_INTENT, Q_INTENT_NONE, run_pointwise, nullptr, op_max,
     "[{o}] = max([{i}], {w})", NUM_OR_MAP_OUT, "y = max(x1, x2)"},
    {"-min", 5, OUTPUT_MAP, NUMBER_OR_MAP, ANY_INTENT, Q_INTENT_NONE, run_pointwise, nullptr, op_min,
     "[{o}] = min([{i}], {w})", NUM_OR_MAP_OUT, "y = min(x1, x2)"},
    {"-mthr", 5, OUTPUT_MAP, NUMBER, ANY_INTENT, Q_INTENT_NONE, run_mass_threshold, nullptr, nullptr,
     "[{o}] = clusters from [{i}] with mass >= {w}", "[number] [output file]",
     "[cluster mass threshold]"},
    {"-mul", 5, OUTPUT_MAP, NUMBER_OR_MAP, ANY_INTENT, Q_INTENT_NONE, run_pointwise, nullptr, op_mul,
     "[{o}] = [{i}] * {w}", NUM_OR_MAP_OUT, "y = x1 * x2"},
    {"-p2logp", 4, OUTPUT_MAP, NO_OPERAND, Q_INTENT_PVAL, Q_INTENT_LOG10PVAL, run_pointwise, nullptr,
     op_p2logp, "[{o}] = \"-log10(p values)\" from \"1-p values\" in [{i}]", OUT,
     "y = -log10(1 - x)"},
    {"-p2t", 5, OUTPUT_MAP, NUMBER, Q_INTENT_PVAL, Q_INTENT_TTEST, run_pointwise, nullptr, op_p2t,
     "[{o}] = \"t statistics\" from \"1-p values\" in [{i}]", "[df] [output file]", "y = qt(x, df)"},
    {"-p2z", 4, OUTPUT_MAP, NO_OPERAND, Q_INTENT_PVAL, Q_INTENT_ZSCORE, run_pointwise, nullptr, op_p2z,
     "[{o}] = \"z scores\" from \"1-p values\" in [{i}]", OUT, "y = qz(x)"},
    {"-pow", 5, OUTPUT_MAP, NUMBER_OR_MAP, ANY_INTENT, Q_INTENT_NONE, run_pointwise, nullptr, op_pow,
     "[{o}] = [{i}]^{w}", NUM_OR_MAP_OUT, "y = x1 ^ x2"},
    {"-pthr", 5, OUTPUT_MAP, NUMBER, ANY_INTENT, Q_INTENT_NONE, run_peak_threshold, nullptr, nullptr,
     "[{o}] = clusters from [{i}] with peak >= {w}", "[number] [output file]",
     "[cluster peak threshold]"},
    {"-recip", 4, OUTPUT_MAP, NO_OPERAND, ANY_INTENT, Q_INTENT_NONE, run_pointwise, op_recip, nullptr,
     "[{o}] = 1 / [{i}]", OUT, "y = 1 / x"},
    {"-rem", 5, OUTPUT_MAP, NUMBER_OR_MAP, ANY_INTENT, Q_INTENT_NONE, run_pointwise, nullptr, op_rem,
     "[{o}] = [{i}] % {w}", NUM_OR_MAP_OUT, "y = x1 % x2"},
    {"-s", 5, OUTPUT_MAP, NUMBER, ANY_INTENT, Q_INTENT_NONE, run_smooth, nullptr, nullptr,
     "[{o}] = Gaussian smoothing with sigma={w} of [{i}]", "[sigma] [output file]",
     "[Gaussian smoothing]"},
    {"-kzm", 3, INPUT_MAP, NO_OPERAND, ANY_INTENT, KEEP_INTENT, run_kzm, nullptr, nullptr,
     "Getting all KZM blobs information from [{i}]", "", "[similar to -atlas but for KZM]"},
    {"-kzmreg", 4, OUTPUT_MAP, NO_OPERAND, ANY_INTENT, KEEP_INTENT, run_kzmreg, nullptr, nullptr,
     "[{o}] = registration of [{i}] to KZM template", OUT, "[linear reg. to KZM template]"},
    {"-set_logp", 3, INPUT_MAP, NO_OPERAND, ANY_INTENT, Q_INTENT_LOG10PVAL, run_set_intent, nullptr,
     nullptr, "Setting [{i}] as \"-log10(p values)\"", "", "[sets values as -log10(p)]"},
    {"-set_mni", 3, INPUT_MAP, NO_OPERAND, ANY_INTENT, KEEP_INTENT, run_set_mni, nullptr, nullptr,
     "Setting [{i}] stereotactic space as MNI", "", "[sets space as MNI]"},
    {"-set_p", 3, INPUT_MAP, NO_OPERAND, ANY_INTENT, Q_INTENT_PVAL, run_set_intent, nullptr, nullptr,
     "Setting [{i}] as \"1-p values\"", "", "[sets values as 1-p]"},
    {"-set_t", 4, INPUT_MAP, NUMBER, ANY_INTENT, Q_INTENT_TTEST, run_set_intent, nullptr, nullptr,
     "Setting [{i}] as \"t statistics\"", "[df]", "[sets values as t(df)]"},
    {"-set_tal", 3, INPUT_MAP, NO_OPERAND, ANY_INTENT, KEEP_INTENT, run_set_talairach, nullptr, nullptr,
     "Setting [{i}] stereotactic space as Talairach", "", "[sets space as Talairach]"},
    {"-set_z", 3, INPUT_MAP, NO_OPERAND, ANY_INTENT, Q_INTENT_ZSCORE, run_set_intent, nullptr, nullptr,
     "Setting [{i}] as \"z scores\"", "", "[sets values as z]"},
    {"-sin", 4, OUTPUT_MAP, NO_OPERAND, ANY_INTENT, Q_INTENT_NONE, run_pointwise, op_sin, nullptr,
     "[{o}] = sin([{i}])", OUT, "y = sin(x)"},
    {"-sqr", 4, OUTPUT_MAP, NO_OPERAND, ANY_INTENT, Q_INTENT_NONE, run_pointwise, op_sqr, nullptr,
     "[{o}] = [{i}]^2", OUT, "y = x^2"},
    {"-sqrt", 4, OUTPUT_MAP, NO_OPERAND, ANY_INTENT, Q_INTENT_NONE, run_pointwise, op_sqrt, nullptr,
     "[{o}] = sqrt([{i}])", OUT, "y = sqrt(x)"},
    {"-sub", 5, OUTPUT_MAP, NUMBER_OR_MAP, ANY_INTENT, Q_INTENT_NONE, run_pointwise, nullptr, op_sub,
     "[{o}] = [{i}] - {w}", NUM_OR_MAP_OUT, "y = x1 - x2"},
    {"-t2logp", 4, OUTPUT_MAP, NO_OPERAND, Q_INTENT_TTEST, Q_INTENT_LOG10PVAL, run_pointwise, nullptr,
     op_t2logp, "[{o}] = \"-log10(p values)\" from \"t statistics\" in [{i}]", OUT,
     "y = -log10(1 - pt(x, df))"},
    {"-t2p", 4, OUTPUT_MAP, NO_OPERAND, Q_INTENT_TTEST, Q_INTENT_PVAL, run_pointwise, nullptr, op_t2p,
     "[{o}] = \"1-p values\" from \"t statistics\" in [{i}]", OUT, "y = pt(x, df)"},
    {"-t2z", 4, OUTPUT_MAP, NO_OPERAND, Q_INTENT_TTEST, Q_INTENT_ZSCORE, run_pointwise, nullptr, op_t2z,
     "[{o}] = \"z scores\" from \"t statistics\" in [{i}]", OUT, "y = qz(pt(x, df))"},
    {"-tan", 4, OUTPUT_MAP, NO_OPERAND, ANY_INTENT, Q_INTENT_NONE, run_pointwise, op_tan, nullptr,
     "[{o}] = tan([{i}])", OUT, "y = tan(x)"},
    {"-thr", 5, OUTPUT_MAP, NUMBER, ANY_INTENT, Q_INTENT_NONE, run_pointwise, nullptr, op_thr,
     "[{o}] = [{i}] >= {w} ? [{i}] : 0", "[number] [output file]", "y = x1 >= x2 ? x1 : 0"},
    {"-uthr", 5, OUTPUT_MAP, NUMBER, ANY_INTENT, Q_INTENT_NONE, run_pointwise, nullptr, op_uthr,
     "[{o}] = [{i}] <= {w} ? [{i}] : 0", "[number] [output file]", "y = x1 <= x2 ? x1 : 0"},
    {"-z2logp", 4, OUTPUT_MAP, NO_OPERAND, Q_INTENT_ZSCORE, Q_INTENT_LOG10PVAL, run_pointwise, nullptr,
     op_z2logp, "[{o}] = \"-log10(p values)\" from \"z scores\" in [{i}]", OUT,
     "y = -log10(1 - pz(x))"},
    {"-z2p", 4, OUTPUT_MAP, NO_OPERAND, Q_INTENT_ZSCORE, Q_INTENT_PVAL, run_pointwise, nullptr, op_z2p,
     "[{o}] = \"1-p values\" from \"z scores\" in [{i}]", OUT, "y = pz(x)"},
    {"-z2t", 5, OUTPUT_MAP, NUMBER, Q_INTENT_ZSCORE, Q_INTENT_TTEST, run_pointwise, nullptr, op_z2t,
     "[{o}] = \"t statistics\" from \"z scores\" in [{i}]", "[df] [output file]",
     "y = qt(pz(x), df)"},
    {"-phdr", 3, NO_CHECK, NO_OPERAND, ANY_INTENT, KEEP_INTENT, run_phdr, nullptr, nullptr, "", "",
     nullptr},
};

static void print_usage_line(const char* s_words, const char* s_comment)
{
    printf("    %-41s # %s\n", s_words, s_comment);
}

// The usage text: one line per option of the table that has a usage comment.
static void print_usage()
{
    printf("\nMAPMATH IMAGE UTILITY\n%s\n", Q_WEB_ADDRESS);
    printf("\nSyntaxis:\n    mapmath [input file] [arguments]\nArguments:\n");
    print_usage_line("[nothing]", "[useful to save as *.nii.gz]");
    for (const Option& o : OPTIONS) {
        if (!o.usage_comment) continue;
        std::string words = o.name;
        if (*o.usage_operands) words = words + " " + o.usage_operands;
        print_usage_line(words.c_str(), o.usage_comment);
    }
    printf("\n");
    fflush(stdout);
}

void Q_print_usage_and_exit()
{
    print_usage();
    Q_exit(1);
}

// Whether a run writes into the staging folder of a pipeline's set: it then
// reads while the command that started it holds the locks of its inputs
// (their models' and their data folders').
static bool in_pipeline(const Run& r) { return Q_set_place(r.output) != r.output; }

// The maps that a run reads: its input, and its operand when that names a
// map.
static std::vector<std::string> maps_of(const Run& r)
{
    std::vector<std::string> maps = {r.input};
    float number = 0;
    if (r.option && r.word &&
        (r.option->operand == MAP || (r.option->operand == NUMBER_OR_MAP && !Q_string_is_numeric(r.word, &number))))
        maps.push_back(r.word);
    return maps;
}

// A run started from outside the pipelines reads the maps of a model's
// analysis folder (by whatever way it names them) under the model's lock,
// shared, from before its first read to the end of its commit (holds lives
// until then), and first undoes what runs that ended while they put results
// in place left in the folders of its maps and its output. A model whose
// last fit did not end is refused before anything is read or written. A
// pipeline's step writes into the staging folder of the command that
// started it, which did all this for its inputs already.
static void hold_and_recover(const Run& r, std::vector<Q_model_hold>* holds)
{
    if (in_pipeline(r)) return;
    const std::vector<std::string> maps = maps_of(r);
    *holds = Q_lock_models_of(maps);
    std::vector<std::string> folders = maps;
    if (r.output[0] != '\0') folders.push_back(r.output);
    for (const std::string& folder : folders) Q_recover_sets_of_or_die(folder);
    for (const Q_model_hold& model : *holds) {
        const std::string refusal = kzm_fit_refusal(model.place.analysis_folder, model.place.model);
        if (!refusal.empty()) refuse_results(refusal);
    }
}

// Maps of the input's grid that an operation holds at most at once: its
// input maps and their reads, the result, and the work of clusters, peaks
// and smoothing; besides them a report holds the atlas and its labels.
const long long MAPS_AT_ONCE = 16;
const long long REPORT_BYTES = 16LL << 20;

// An operation whose memory cannot be had is refused before it reads a map,
// with its own exit status, which the pipelines tell apart from a failure.
// Printing a header reads the header alone, within the program's own memory.
static void refuse_without_memory(const Run& r)
{
    if (r.option->run == run_phdr) return;
    nifti_1_header hdr;
    if (!Q_read_nifti_header(&hdr, "%s", r.input)) return;
    const long long n = (long long)hdr.dim[1] * hdr.dim[2] * hdr.dim[3];
    const long long bytes = Q_MEMORY_PROGRAM_BYTES + MAPS_AT_ONCE * 4 * n + 2 * Q_MEMORY_GZ_READ_BYTES +
                            REPORT_BYTES + Q_MEMORY_GZ_WRITE_BYTES;
    const std::string run = std::string("Option '") + r.option->name + "' on '" + r.input + "'";
    const std::string refusal = Q_memory_refusal(run.c_str(), bytes, 0, Q_MEMORY_FREE_ADVICE);
    if (!refusal.empty()) Q_error_status(Q_EXIT_NO_MEMORY, "%s", refusal.c_str());
}

int main(int argc, char** argv)
try {
    // A failed allocation, or an exception that nothing else caught, ends
    // the program with a message (memory named), never by an abort.
    Q_memory_guard();
    Q_set_commit_stop_printer(print_commit_stop);
    maps_read.clear();
    if (argc < 2) usage_and_exit();
    // The maps' data folders, whose locks guard the reports it puts in
    // place, are known by their settings file, and the models' analysis
    // folders by their marks; one whose data folder cannot be found (a copy,
    // an archive) is read under its own locks.
    kzm_mark_folders();
    std::vector<Q_model_hold> models;
    Run r;
    r.program = argv[0];
    r.argv = argv;
    r.input = argv[1];
    if (argc == 2) {
        mapmath_kzm_reporting = 0;
        Q_format(r.output, Q_BUFFER, "%s", r.input);
        Q_strip_nifti_ending(r.output);
        hold_and_recover(r, &models);
        run_resave(r);
        mapmath_print_ok();
        return 0;
    }
    for (const Option& o : OPTIONS) {
        if (strcmp(argv[2], o.name) != 0) continue;
        r.option = &o;
        if (o.operand != NO_OPERAND && argc > 3) r.word = argv[3];
        switch (o.names) {
        case OUTPUT_MAP:
        case REPORT_BASE:
            check_usage_and_set_output(argc, o.words, r.output, argv[o.words - 1], o);
            if (o.names == OUTPUT_MAP) Q_strip_nifti_ending(r.output);
            break;
        case INPUT_MAP:
            check_usage_and_set_output(argc, o.words, r.output, r.input, o);
            Q_strip_nifti_ending(r.output);
            break;
        case NO_CHECK:
            break;
        }
        hold_and_recover(r, &models);
        refuse_without_memory(r);
        o.run(r);
        mapmath_print_ok();
        return 0;
    }
    refuse("Unknown option '%s'", argv[2]);
} catch (...) {
    Q_uncaught_exception();
}
