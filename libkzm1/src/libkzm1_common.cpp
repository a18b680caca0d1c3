// Study selection, design matrices, thresholds from null distributions, and
// the launch of the image calculator mapmath.
#include "libkzm1_common.h"


#include "Q_atlas.h"
#include "Q_files.h"
#include "Q_hooks.h"
#include "Q_journal.h"
#include "Q_launch.h"
#include "Q_lock.h"
#include "Q_matrix.h"
#include "Q_memory.h"
#include "Q_nifti.h"
#include "Q_outputs.h"
#include "Q_outset.h"
#include "Q_report.h"
#include "Q_signals.h"
#include "Q_status.h"
#include "Q_strings.h"
#include "Q_table.h"
#include "Q_ways.h"
#include "libkzm.h"
#include "libkzm1_aux.h"
#include "libkzm1_fit.h"
#include "libkzm1_state.h"
#include "libkzmtable.h"
#include "kzm_analysis_folder.h"
#include "kzm_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static bool given(const char* name) { return name != nullptr && name[0] != '\0'; }

// ---------------------------------------------------------------------------
// Study selection

std::string kzm1_study_cell_refusal(int row, int column)
{
    char** t = get_kzm_table();
    const int study_row = Q_get_table_row_pos(t, "study");
    return Q_cell_refusal(kzmtable_path(), kzmtable_line(column), "'" + std::string(TABLE(t, row, 0)) + "'",
                          TABLE(t, row, column)) +
           (study_row >= 0 ? " (study '" + std::string(TABLE(t, study_row, column)) + "')" : "");
}

// The table row of a variable, that is a column of the study table's file;
// a name that is none is fatal.
static int column_or_die(char** t, const char* name)
{
    const int row = Q_get_table_row_pos(t, name);
    if (row < 0) Q_error("Column '%s' not found in the study table %s", name, kzmtable_path());
    return row;
}

// A filter cell: a number other than 0 includes the study, 0 and "NA" leave
// it out; *problem receives the refusal of any other text.
static bool filter_includes(char** t, int row, int column, std::string* problem)
{
    double value = 0;
    const Q_cell_kind kind = Q_cell_double(TABLE(t, row, column), &value);
    if (kind == Q_CELL_TEXT || kind == Q_CELL_NOT_FINITE) *problem = kzm1_study_cell_refusal(row, column);
    return kind == Q_CELL_NUMBER && value != 0;
}

// The refusal of a name that is no column of the study table.
static std::string absent_column(const char* name)
{
    return "column '" + std::string(name) + "' is not in the study table " + kzmtable_path();
}

// The rows of the given names, or the first name that is no column of the table.
static const char* find_columns(char** t, const char* const* names, int count, int* rows)
{
    for (int i = 0; i < count; i++) {
        rows[i] = given(names[i]) ? Q_get_table_row_pos(t, names[i]) : -1;
        if (given(names[i]) && rows[i] < 0) return names[i];
    }
    return nullptr;
}

// Studies in table order whose used cells are not "NA" and that the filter
// includes; the first filter cell that is no number goes to *problem.
static int included_studies(char** t, const int* rows, int filter_row, int* out, std::string* problem)
{
    const int k = Q_table_ncol(t) - 1;
    int n = 0;
    for (int s = 1; s <= k; s++) {
        bool included = true;
        for (int r = 0; r < 4 && included; r++)
            if (rows[r] >= 0 && strcmp(TABLE(t, rows[r], s), "NA") == 0) included = false;
        if (included && filter_row >= 0 && !filter_includes(t, filter_row, s, problem)) included = false;
        if (!problem->empty()) return n;
        if (included) out[n++] = s - 1;
    }
    return n;
}

int kzm1_get_included(int* out, const char* var1, const char* var2, const char* var3,
                      const char* var4, const char* filter)
{
    char** t = get_kzm_table();
    const char* names[5] = {var1, var2, var3, var4, filter};
    int rows[5];
    for (int i = 0; i < 5; i++) rows[i] = given(names[i]) ? column_or_die(t, names[i]) : -1;
    std::string problem;
    const int n = included_studies(t, rows, rows[4], out, &problem);
    if (!problem.empty()) Q_error("%s", problem.c_str());
    return n;
}

std::string kzm1_moderator_cell_problem(int n, const int* studies, const char* const* vars)
{
    char** t = get_kzm_table();
    for (int j = 0; j < 4 && given(vars[j]); j++) {
        const int row = Q_get_table_row_pos(t, vars[j]);
        if (row < 0) return absent_column(vars[j]);
        // The design is single precision: "1e39" is no number there.
        for (int i = 0; i < n; i++) {
            float value;
            if (Q_cell_float(TABLE(t, row, studies[i] + 1), &value) != Q_CELL_NUMBER)
                return kzm1_study_cell_refusal(row, studies[i] + 1);
        }
    }
    return "";
}

std::string kzm1_model_cells_problem(const char* var1, const char* var2, const char* var3, const char* var4,
                                     const char* filter)
{
    char** t = get_kzm_table();
    if (t == nullptr) return "";
    const char* names[5] = {var1, var2, var3, var4, filter};
    int rows[5];
    std::string problem;
    if (const char* absent = find_columns(t, names, 5, rows))
        problem = absent_column(absent);
    std::vector<int> studies((size_t)std::max(Q_table_ncol(t), 1));
    int n = 0;
    if (problem.empty()) n = included_studies(t, rows, rows[4], studies.data(), &problem);
    if (problem.empty()) problem = kzm1_moderator_cell_problem(n, studies.data(), names);
    return problem;
}

// ---------------------------------------------------------------------------
// Design matrices

void kzm1_mat_x_fill(gsl_matrix* X, int n, const int* studies, const char* var1,
                     const char* var2, const char* var3, const char* var4)
{
    char** t = get_kzm_table();
    int j = 0;
    for (int i = 0; i < n; i++) gsl_matrix_set(X, i, 0, 1.0);
    for (const char* var : {var1, var2, var3, var4}) {
        if (!given(var)) break;
        const int row = column_or_die(t, var);
        j++;
        for (int i = 0; i < n; i++) {
            // Callers have refused a cell that is no number; one that got
            // past them must not enter the design as 0.
            float value = 0;
            if (Q_cell_float(TABLE(t, row, studies[i] + 1), &value) != Q_CELL_NUMBER)
                Q_error("%s", kzm1_study_cell_refusal(row, studies[i] + 1).c_str());
            Q_matrix_set(X, i, j, value);
        }
    }
}

gsl_matrix* kzm1_mat_x(int n, const int* studies, const char* var1, const char* var2,
                       const char* var3, const char* var4)
{
    const char* vars[4] = {var1, var2, var3, var4};
    int m = 0;
    for (int j = 0; j < 4; j++)
        if (given(vars[j])) m = j + 1;
    for (int j = 0; j < m; j++)
        if (!given(vars[j]))
            Q_error("Moderator var%d is empty while var%d is given; give the moderators from var1 "
                    "on without gaps",
                    j + 1, m);
    if (n < 1) Q_error("No studies are included in the analysis");

    gsl_matrix* X = Q_calloc_matrix(n, 1 + m);
    kzm1_mat_x_fill(X, n, studies, var1, var2, var3, var4);
    for (int j = 1; j <= m; j++) {
        // A moderator without spread cannot be estimated: every coefficient
        // of the fit would be not-a-number.
        bool constant = true;
        for (int i = 1; i < n && constant; i++)
            if (MATRIX(X, i, j) != MATRIX(X, 0, j)) constant = false;
        if (constant) {
            Q_free_matrix(X);
            Q_error("Moderator '%s' has the same value in all %d included studies", vars[j - 1], n);
        }
    }
    return X;
}

void kzm1_mat_x_center(gsl_matrix* X)
{
    int n = Q_matrix_nrow(X);
    for (int j = 1; j < Q_matrix_ncol(X); j++) {
        float sum = 0;
        for (int i = 0; i < n; i++) sum += MATRIX(X, i, j);
        float mean = sum / (float)n;
        for (int i = 0; i < n; i++) Q_matrix_set(X, i, j, MATRIX(X, i, j) - mean);
    }
}

void kzm1_mat_x_scale(gsl_matrix* X)
{
    int n = Q_matrix_nrow(X);
    for (int j = 1; j < Q_matrix_ncol(X); j++) {
        float lo = MATRIX(X, 0, j), hi = lo;
        for (int i = 1; i < n; i++) {
            lo = fminf(lo, MATRIX(X, i, j));
            hi = fmaxf(hi, MATRIX(X, i, j));
        }
        for (int i = 0; i < n; i++) Q_matrix_set(X, i, j, (MATRIX(X, i, j) - lo) / (hi - lo));
    }
}

float kzm1_mat_hhh(gsl_matrix* A, gsl_matrix* B, gsl_matrix* H)
{
    gsl_matrix* hab = Q_matrix_m3(H, A, B);
    float value = MATRIX(hab, 0, 0);
    Q_free_matrix(hab);
    return value;
}

float kzm1_mat_q2_beta12(gsl_matrix* cov, gsl_matrix* beta)
{
    gsl_matrix* b = Q_matrix_sub(beta, 1, 2, 0, 0);
    gsl_matrix* bt = Q_matrix_t(b);
    gsl_matrix* s = Q_matrix_sub(cov, 1, 2, 1, 2);
    gsl_matrix* s_inv = Q_matrix_inv(s);
    gsl_matrix* q = Q_matrix_m3(bt, s_inv, b);
    float value = MATRIX(q, 0, 0);
    for (gsl_matrix* m : {b, bt, s, s_inv, q}) Q_free_matrix(m);
    return value;
}

// ---------------------------------------------------------------------------
// Thresholds

float kzm1_get_threshold(float p, char kind, const char* name)
{
    int count = *get_kzm_nds();
    char** names = get_kzm_vs_nds();
    int pos = kind == 'p' ? Q_get_string_pos_or_die(count, names, "%s", name)
                          : Q_get_string_pos_or_die(count, names, "%s_n", name);
    const float* d = get_kzm1_vpv_nds()[pos];
    int sign = kind == 'p' ? 1 : -1;
    // The smallest threshold at which the count has fallen to p times its
    // count at 0; the negative tail's distribution gives a negative one.
    float limit = truncf(d[0]) * p;
    for (int i = 0; i < KZM1_ND_VALUES; i++)
        if (limit >= d[i]) return (float)(sign * i) / 1000.0f;
    return (float)sign * 5.0f;
}

// ---------------------------------------------------------------------------
// Writable folders

// The folder's absolute path for messages (as given when it cannot be resolved).
static std::string absolute_folder(const std::string& folder)
{
    char* resolved = realpath(folder.c_str(), nullptr);
    const std::string path = resolved ? resolved : folder;
    free(resolved);
    return path;
}

// 0 when a file can be created in the folder (or the folder does not exist),
// else the reason as an errno value.
static int folder_write_error(const std::string& folder)
{
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    // The probe is a temporary of this process (Q_signals.h): a stop in
    // between removes it too.
    static std::atomic<unsigned> probes{0};
    for (int attempt = 0; attempt < 100; attempt++) {
        const std::string probe = folder + "/.kzm_write_probe." + std::to_string((long)getpid()) + "." +
                                  std::to_string(probes++) + ".tmp";
        Q_temporary made;
        const int error = Q_temporary_make(probe, Q_TEMPORARY_FILE, O_WRONLY | O_CLOEXEC, 0600, &made);
        if (error == EEXIST) continue;
        if (error != 0) return error;
        close(made.fd);
        Q_temporary_end(probe, nullptr, &made.slot);
        return 0;
    }
    return EEXIST;
}

int kzm1_require_writable_folders(const std::vector<std::string>& folders)
{
    for (const std::string& folder : folders) {
        const int error = folder_write_error(folder);
        if (error != 0)
            return kzm1_cancel("Folder '%s' is not writable (%s)", absolute_folder(folder).c_str(),
                               strerror(error));
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Launch of mapmath

int kzm1_run_sibling(const char* program, const std::vector<const char*>& words, int* ending_signal,
                     bool* printed_stop_lines)
{
    const std::string path = std::string(get_qs_programdir()) + "/" + program;
    std::vector<const char*> argv;
    argv.push_back(path.c_str());
    argv.insert(argv.end(), words.begin(), words.end());
    argv.push_back(nullptr);
    int signal_number = 0;
    const int status = printed_stop_lines ? Q_execute_speaker(argv.data(), &signal_number, printed_stop_lines)
                                          : Q_execute_wait(argv.data(), &signal_number);
    if (ending_signal) *ending_signal = signal_number;
    return status;
}

static int run_mapmath(const std::vector<const char*>& words, int* ending_signal = nullptr)
{
    const int status = kzm1_run_sibling("mapmath", words, ending_signal);
    if (status == -1) fprintf(stderr, "Failed to launch mapmath. Aborting...\n");
    return status;
}

// mapmath with the words followed by KZM.
static int call_mapmath(const std::vector<std::string>& words, int* ending_signal)
{
    std::vector<const char*> args;
    for (const std::string& w : words) args.push_back(w.c_str());
    args.push_back("KZM");
    return run_mapmath(args, ending_signal);
}

int kzm1_call_mapmath(const std::vector<std::string>& words) { return call_mapmath(words, nullptr); }

int kzm1_call_mapmath(int count, ...)
{
    std::vector<const char*> args;
    va_list list;
    va_start(list, count);
    for (int i = 0; i < count; i++) args.push_back(va_arg(list, const char*));
    va_end(list);
    return run_mapmath(args);
}

// ---------------------------------------------------------------------------
// Pipelines of mapmath runs

int kzm1_mapmath_steps(const std::vector<std::vector<std::string>>& steps)
{
    for (const std::vector<std::string>& words : steps) {
        Q_hook_pause("mapmath-step");
        int ending_signal = 0;
        const int status = call_mapmath(words, &ending_signal);
        if (status == 0) continue;
        // A step ended by a signal or refused for want of memory (which it
        // said above, amounts and limit named): the command's last words
        // name the cause too.
        if (ending_signal != 0)
            kzm1_print_text('w', "%s in the step '%s'", Q_ended_by_signal_text("mapmath", ending_signal).c_str(),
                            kzm1_join_words(words).c_str());
        else if (status == Q_EXIT_NO_MEMORY)
            kzm1_print_text('w', "The mapmath step '%s' was refused for want of memory (its message above gives "
                                 "the memory it needs and what is available): %s",
                            kzm1_join_words(words).c_str(), Q_MEMORY_FREE_ADVICE);
        else
            kzm1_print_text('w', "The mapmath step '%s' failed (exit status %i)", kzm1_join_words(words).c_str(),
                            status);
        kzm1_print('c');
        return status;
    }
    return 0;
}

std::string kzm1_join_words(const std::vector<std::string>& words)
{
    std::string line;
    for (size_t i = 0; i < words.size(); i++) line += (i ? " " : "") + words[i];
    return line;
}

std::string kzm1_decimals(double value, int decimals)
{
    char s_word[64];
    snprintf(s_word, sizeof s_word, "%.*f", decimals, value);
    return s_word;
}

std::string kzm1_temp_maps::add(const char* stem)
{
    names.push_back(std::string(stem) + "_" + std::to_string(static_cast<long>(getpid())));
    return names.back();
}

void kzm1_temp_maps::remove_all()
{
    for (const std::string& name : names) Q_rm("%s.nii.gz", name.c_str());
    names.clear();
}

// ---------------------------------------------------------------------------
// Checks before a pipeline, and its result set

int kzm1_require_maps_on_atlas_grid(const std::vector<kzm1_map_role>& maps)
{
    std::vector<nifti_1_header> headers(maps.size());
    for (size_t i = 0; i < maps.size(); i++)
        if (!Q_read_nifti_header(&headers[i], "%s", maps[i].name.c_str())) {
            kzm1_cancel("The %s '%s' was not found or is no NIfTI-1 map", maps[i].role, maps[i].name.c_str());
            return 1;
        }
    for (size_t i = 1; i < maps.size(); i++)
        if (!Q_same_grid(headers[0], headers[i])) {
            kzm1_cancel("The %s '%s' lies on a grid of %s but the %s '%s' on a grid of %s: the maps must lie on "
                        "one grid",
                        maps[0].role, maps[0].name.c_str(), Q_grid_text(headers[0]).c_str(), maps[i].role,
                        maps[i].name.c_str(), Q_grid_text(headers[i]).c_str());
            return 1;
        }
    std::string refusal;
    if (!maps.empty() && Q_atlas_of_grid(get_kzm_s_dir(), headers[0], maps[0].name.c_str(), &refusal).empty()) {
        kzm1_cancel("%s", refusal.c_str());
        return 1;
    }
    return 0;
}

Q_output_set* kzm1_begin_results(const std::string& folder)
{
    bool recovery_failed = false;
    Q_output_set* set = Q_set_begin(folder.c_str(), &recovery_failed);
    if (set) return set;
    const char* shown = folder.empty() ? "." : folder.c_str();
    if (recovery_failed)
        kzm1_print('c');
    else if (!Q_dir_exists("%s", shown))
        kzm1_cancel("Folder '%s' does not exist", shown);  // a misspelt folder of the maps, most often
    else
        kzm1_cancel("Folder '%s' is not writable", shown);
    return nullptr;
}

kzm1_result_set::kzm1_result_set(const std::string& folder_of) : set(kzm1_begin_results(folder_of)) {}

kzm1_result_set::~kzm1_result_set() { Q_set_abandon(set); }

int kzm1_result_set::hold_inputs(const std::vector<std::string>& inputs)
{
    if (kzm1_read_models_of(inputs, &models) != 0) return 1;
    for (const std::string& input : inputs)
        if (Q_recover_sets_of(input) < 0) {
            kzm1_print('c');
            return 1;
        }
    reading.reset(new Q_folder_lock(false));
    return 0;
}

std::string kzm1_result_set::map(const std::string& name)
{
    const std::string staged = Q_set_stage(set, name + ".nii.gz");
    return staged.substr(0, staged.size() - 7);
}

std::string kzm1_result_set::report(const std::string& name, kzm1_report_kind kind)
{
    Q_set_stage(set, name + ".htm");
    if (kind == KZM1_RESULT_MAP_REPORT) {
        Q_set_family(set, "masks/", "mask_" + name + "_", Q_is_region_mask);
        Q_set_family(set, "masks/", "mask_" + name + "_neg_", Q_is_region_mask);
    } else {
        Q_set_family(set, "", name + "_", Q_is_region_mask);
    }
    return map(name);
}

std::string kzm1_result_set::work(const char* name) { return Q_set_scratch(set, name); }

int kzm1_result_set::run_and_commit(const std::vector<std::vector<std::string>>& steps, const std::string& what)
{
    const int status = kzm1_mapmath_steps(steps);
    reading.reset();
    if (status != 0) return status;
    Q_output_set* committed = set;
    set = nullptr;
    return kzm1_commit_results(committed, what);
}

int kzm1_commit_results(Q_output_set* set, const std::string& what)
{
    std::string kept, unsynced, unmoved;
    const int result = Q_set_commit(set, &kept, nullptr, &unsynced, &unmoved);
    if (result == Q_COMMITTED) return 0;
    // The move that failed, when one did: "(<from> could not be moved ...)".
    const std::string cause = unmoved.empty() ? "" : " (" + unmoved + ")";
    if (result == Q_IN_PLACE_UNSYNCED || result == Q_SYNC_FAILED)
        kzm1_cancel("The results %s %s%s", what.c_str(), result == Q_IN_PLACE_UNSYNCED ? "are " : "",
                    Q_set_sync_failure(result, kept, unsynced).c_str());
    else if (result == Q_EARLIER_KEPT)
        kzm1_cancel("The results %s could not be put in place%s, and some earlier files could not be put back: "
                    "they are kept in '%s', and the next command in that folder puts them back",
                    what.c_str(), cause.c_str(), kept.c_str());
    else
        kzm1_cancel("The results %s could not be put in place%s: the earlier ones are kept", what.c_str(),
                    cause.c_str());
    return 1;
}

void kzm1_mark_data_folders() { kzm_mark_folders(); }

void kzm1_need_data_folder()
{
    kzm1_mark_data_folders();
    Q_lock_refuse_lost_analysis_folder(".");
}

void kzm1_declare_data_folder()
{
    kzm1_mark_data_folders();
    // A command run in a model's analysis folder works in that data folder:
    // the analysis folder is no data folder of its own; one whose data
    // folder cannot be found is refused.
    Q_lock_declare_data_folder(".");
}

int kzm1_enter_data_folder(const std::string& folder)
{
    kzm1_mark_data_folders();
    // A relative name given in an analysis folder that no walk leads from to
    // its data folder (a copy, or a folder reached by a way not known here,
    // found by its record or not at all) leads from the folder's own place:
    // it is followed only to a data folder named plainly (it holds the
    // settings) or to a folder that stays in an analysis folder, never to
    // one that would become a data folder of its own (the folder above a
    // link's target).
    const Q_data_place here = folder[0] != '/' ? Q_lock_place_of(".") : Q_data_place();
    const bool astray = here.own || here.recorded;
    if (Q_enter_folder(folder) != 0) return -1;
    if (astray && !Q_file_exists("%s", KZM_SETTINGS_FILE) && Q_lock_place_of(".").analysis_folder.empty())
        Q_lock_refuse_analysis_folder(here.analysis_folder);
    return 0;
}

int kzm1_recover_data_folder()
{
    // A fit killed while it wrote its logs left their temporaries, which no
    // later write of those logs may come to remove.
    Q_remove_stale_temporaries("log");
    int failed = Q_recover_sets(".") < 0;
    char** entries = nullptr;
    const int n = Q_ls(&entries, ".", "analysis_", "");
    for (int i = 0; i < n; i++) {
        if (!failed && Q_dir_exists("%s", entries[i])) failed = Q_recover_sets(entries[i]) < 0;
        free(entries[i]);
    }
    free(entries);
    if (failed) kzm1_print('c');
    return failed;
}
