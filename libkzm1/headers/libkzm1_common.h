// Study selection, design matrices, thresholds from null distributions, and
// the launch of the image calculator mapmath and the steps of its pipelines.
#ifndef LIBKZM1_COMMON_H
#define LIBKZM1_COMMON_H

#include <gsl/gsl_matrix.h>

#include <memory>
#include <string>
#include <vector>

#include "Q_lock.h"

// Writes the 0-based indexes of the included studies, in table order, to out
// (room for every study) and returns their number. A study is left out when
// the cell of a used variable ("" = not used) is "NA", or when its filter
// cell is 0 or "NA"; a filter cell that is no finite number, or a used name
// that is not a column of the study table, is fatal (kzm1_require_model_cells
// refuses both before a command's work).
int kzm1_get_included(int* out, const char* var1, const char* var2, const char* var3,
                      const char* var4, const char* filter);

// The refusal of the study-table cell (row, column) that is no finite
// number: "File '<path>', line <l>, column '<variable>': '<text>' is not a
// finite number (study '<name>')".
std::string kzm1_study_cell_refusal(int row, int column);
// "" when the cells of the given moderators (vars[0..3], up to the first
// empty name) of the n studies are numbers finite in single precision; otherwise what is wrong:
// a name that is no column of the study table, or the first cell that is no
// number, "NA" included, named with the file, line, column, study and text.
std::string kzm1_moderator_cell_problem(int n, const int* studies, const char* const* vars);
// For a check before a command's work: "" when every given name is a column
// of the study table, every filter cell is a number or "NA", and every
// included study's moderator cells are finite numbers; otherwise what is
// wrong, as kzm1_moderator_cell_problem says it.
std::string kzm1_model_cells_problem(const char* var1, const char* var2, const char* var3, const char* var4,
                                     const char* filter);

// Design matrix of n studies: column 0 all 1, then one column per given
// moderator var1 ... var4 with the studies' values. Fatal when a moderator
// is not a table row, when a moderator follows an empty one, when no study
// is given, or when a moderator has the same value in all n studies. The
// caller frees the matrix.
gsl_matrix* kzm1_mat_x(int n, const int* studies, const char* var1, const char* var2,
                       const char* var3, const char* var4);
// Fills the first 1 + m columns of X (m the moderators given from var1 on)
// for n studies as kzm1_mat_x does, without its checks and without
// allocating; X has at least n rows and 1 + m columns. A cell that is no
// finite number is fatal.
void kzm1_mat_x_fill(gsl_matrix* X, int n, const int* studies, const char* var1,
                     const char* var2, const char* var3, const char* var4);
// Subtracts from every column but the first its mean.
void kzm1_mat_x_center(gsl_matrix* X);
// Maps every column but the first linearly onto [0, 1].
void kzm1_mat_x_scale(gsl_matrix* X);
// Element (0, 0) of H A B (with H = B' the variance of the contrast B).
float kzm1_mat_hhh(gsl_matrix* A, gsl_matrix* B, gsl_matrix* H);
// Omnibus statistic of the first two moderators: b' S^-1 b with b rows 1-2
// of beta and S rows and columns 1-2 of cov.
float kzm1_mat_q2_beta12(gsl_matrix* cov, gsl_matrix* beta);

// Statistic threshold at p from the null distribution name (kind 'p') or
// name + "_n" (other kinds, a negative threshold) of the analysis state.
float kzm1_get_threshold(float p, char kind, const char* name);

// Refusal before any work of a command that could not write its results:
// for each folder of the list that exists, probes whether a file can be
// created in it (by creating and removing one, so that a read-only mount,
// missing rights and access lists count alike, also for root). The first
// folder that is not writable, or that exists but is no folder, gets the `w`
// line "Folder '<absolute path>' is not writable (<reason>)" and the `c`
// line, and -1 is returned; 0 when every folder is writable. A folder that
// does not exist yet passes: the command creates it inside one that it
// checks too (list the data folder "." first).
int kzm1_require_writable_folders(const std::vector<std::string>& folders);

// Starts the program of that name in the program folder with the words as
// its arguments (an argument vector: no shell, so names with blanks or shell
// characters arrive as they are), waits for it and returns its exit status,
// -1 when it could not be started. *ending_signal (when given) receives the
// signal that ended it, 0 when it exited (Q_execute_wait). The program ends
// with this process (Q_execute). With printed_stop_lines, the program
// speaks for this process's command (Q_execute_speaker): it starts with
// SIGINT and SIGTERM held, and *printed_stop_lines receives whether it
// printed its stop lines.
int kzm1_run_sibling(const char* program, const std::vector<const char*>& words, int* ending_signal = nullptr,
                     bool* printed_stop_lines = nullptr);

// Runs the program folder's mapmath with the given words followed by KZM
// (the status-line protocol), without a shell, and waits for it. Returns
// mapmath's exit status.
int kzm1_call_mapmath(const std::vector<std::string>& words);
// Runs the program folder's mapmath with exactly the count words that follow
// (const char*; no KZM is added) and waits for it. Returns its exit status.
int kzm1_call_mapmath(int count, ...);

// Pipelines of mapmath runs: each step is the word list of one
// kzm1_call_mapmath call. Runs the steps in order and stops at the first that
// fails, which gets a `w` line naming it and a `c` line: for a step that
// mapmath refused for want of memory (its exit status Q_EXIT_NO_MEMORY) the
// line says so; for one that a signal ended it names the signal ("The program
// 'mapmath' was ended by signal SIGKILL in the step '...'",
// Q_ended_by_signal_text). Returns 0, or the failed step's status.
int kzm1_mapmath_steps(const std::vector<std::vector<std::string>>& steps);

// The words joined by single blanks, as messages show a command line.
std::string kzm1_join_words(const std::vector<std::string>& words);

// A number as a word of a command or a map name, with a fixed count of decimals.
std::string kzm1_decimals(double value, int decimals);

// The temporary maps of one pipeline in the working folder. Each name holds
// the process id, so that two pipelines in one folder never share a map. The
// maps ("<name>.nii.gz") are removed by remove_all() or when the set ends.
struct kzm1_temp_maps {
    std::vector<std::string> names;
    // "<stem>_<process id>", added to the set.
    std::string add(const char* stem);
    // A map of another name that the set removes as well.
    void track(const std::string& name) { names.push_back(name); }
    void remove_all();
    ~kzm1_temp_maps() { remove_all(); }
};

// A map that a pipeline reads, with its role in messages ("p map").
struct kzm1_map_role {
    const char* role;
    std::string name;
};

// The maps of a pipeline must exist, lie on one grid (dimensions, voxel sizes
// and origin) and have an atlas of that grid in the share folder (the cluster
// reports read it): otherwise a `w` line names the map that is missing, both
// maps and both grids, or the grid that no atlas has, a `c` line follows and
// 1 is returned. 0 when they may be read together. Reads headers only.
int kzm1_require_maps_on_atlas_grid(const std::vector<kzm1_map_role>& maps);

struct Q_output_set;

// The mapmath report that a result map gets, and so where its region masks go.
enum kzm1_report_kind {
    KZM1_RESULT_MAP_REPORT,  // -kzm: "masks/mask_<name>_..." and "masks/mask_<name>_neg_..."
    KZM1_BLOB_REPORT,        // -atlas: "<name>_..." beside the report
};

// The files that one run of a pipeline writes (maps, reports, region masks)
// as one output set (Q_outset.h) in a folder: the mapmath steps write staged
// names, and the set is put in place once every step has succeeded. A set
// that is not committed is removed with what it holds when it ends.
struct kzm1_result_set {
    Q_output_set* set;  // nullptr when the folder is not writable (after `w` and `c` lines)
    std::unique_ptr<Q_folder_lock> reading;  // held from hold_inputs to the end of the steps
    // The locks of the models whose maps are read, shared, from hold_inputs
    // to the end of the commit, so that no fit lands between the reads and
    // the results.
    std::vector<std::unique_ptr<Q_thing_lock>> models;
    // The set in folder ("" for the working folder, else ending in "/").
    explicit kzm1_result_set(const std::string& folder);
    ~kzm1_result_set();
    kzm1_result_set(const kzm1_result_set&) = delete;
    kzm1_result_set& operator=(const kzm1_result_set&) = delete;
    // The staged name (without ".nii.gz") of the map name of the folder.
    std::string map(const std::string& name);
    // The staged name of a result map with its report, name + ".htm", and
    // the report's region masks (which replace those of the earlier report).
    std::string report(const std::string& name, kzm1_report_kind kind);
    // A work map that goes with the staging folder.
    std::string work(const char* name);
    // The pipeline's inputs (maps, with or without their NIfTI ending) are
    // read as one state of the data folder: the locks of the models whose
    // analysis folders hold them are taken shared (a model whose fit was
    // interrupted is refused), what ended runs left in the folders that
    // could hold them is undone, and the folder's shared lock is then held
    // until the steps end (run_and_commit), so no commit lands between two
    // of the pipeline's reads. 0, or 1 after the `w` line of a refused model
    // or of a recovery that could not be made and a `c` line.
    int hold_inputs(const std::vector<std::string>& inputs);
    // Runs the steps (kzm1_mapmath_steps), lets the inputs go and puts the
    // set in place. 0, the failed step's status, or 1 after the `w` line
    // "The results <what> could not be put in place: ..." and a `c` line.
    int run_and_commit(const std::vector<std::vector<std::string>>& steps, const std::string& what);
};

// Begins an output set (Q_outset.h) in folder ("" for the working folder):
// nullptr after a `w` line that says the folder does not exist or is not
// writable and a `c` line, or after the `w` line of a recovery that could not
// be made and a `c` line.
Q_output_set* kzm1_begin_results(const std::string& folder);
// Commits an output set (Q_outset.h) of the results named by what ("of the
// permutation test in 'analysis_m'"): 0 when they are in place; otherwise 1
// after a `w` line that says the earlier ones are kept (or, when an earlier
// file could not be put back, the staging folder that keeps them; when a
// sync failed, the file or folder and the error, and whether the results are
// in place or the next command puts the earlier ones back) and a `c` line.
int kzm1_commit_results(Q_output_set* set, const std::string& what);
// What every program does before it reads or changes anything: the folder
// locks learn the settings file that marks a data folder and the files that
// mark an analysis folder (Q_lock.h; KZM_FIT_MARKER and KZM_FIT_FIRST_REPORT
// of kzm_names.h), which makes no lock file in a folder that holds none.
void kzm1_mark_data_folders();
// The same for a program that needs the data folder (it reads the settings
// or the analysis state of the working folder): a working folder that is or
// lies in an analysis folder whose data folder cannot be found (a copy, an
// archive) ends the program through Q_error.
void kzm1_need_data_folder();
// The working folder is the command's data folder: the folder locks learn
// the settings file that marks a data folder, and take the working folder
// for a data folder of its own, even before its settings file exists (the
// first command in a new data folder) and inside another data folder; a
// model's analysis folder (found from the working folder's real place)
// stays its data folder's, and one whose data folder cannot be found is
// refused (as kzm1_need_data_folder).
void kzm1_declare_data_folder();
// Enters the folder given as the data folder (-d) by the way it is named
// (Q_enter_folder). A relative name given in an analysis folder that no
// walk leads from to its data folder (a copy, or a folder reached by a way
// that is not known here) leads from that folder's own place: it is
// followed to a data folder named plainly (one that holds the settings
// file) or to a folder in an analysis folder, and a command led to any other
// folder, which would become a data folder of its own, is refused as one
// run in a copy is (kzm1_need_data_folder). 0, or -1 when the folder cannot
// be entered.
int kzm1_enter_data_folder(const std::string& folder);
// Undoes what runs that ended while they put results in place left in the
// data folder and its analysis folders (an `i` line each), as every command
// does before it reads, and removes the temporaries that killed processes
// left in its "log/". 0, or 1 after the `w` line of a set that could not be
// recovered (Q_recover_sets) and a `c` line.
int kzm1_recover_data_folder();

#endif
