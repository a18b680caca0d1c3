// Fits of a model and what derives from them. Every pooling of a model's
// imputations is one fit: it gets an identity, "kzm fit <time>-<random>",
// which its pooled maps carry in the description field of their NIfTI
// headers. Maps computed from them keep that header and so the identity: the
// permutation test writes its corrected maps with the header of the model's
// z map, and mapmath writes every output with the header of its first input
// (the threshold results, their region masks). Two maps that carry different
// identities come from different fits and are not read together.
//
// When a fit is complete, what was derived from the model's earlier fits (the
// corrected maps, the permutation maxima, threshold results, region masks,
// extractions and funnel plots) is set aside in the folder "earlier_fit" of
// the model's analysis folder, so that no command finds it beside the new
// fit's maps.
//
// A fit is one set. Each model has a lock of its own in its analysis folder
// (Q_lock.h's Q_thing_lock on its Q_MODEL_LOCK_FILE, ".kzm.model.lock"): a
// fit step (mle, mi, meta, pool) holds it exclusive from its start to its
// settings and its setting aside, the model road (mi, mi_lm) for its four
// steps; a command that reads the model's imputations or maps holds it
// shared. A fit names its analysis folder as "analysis_<model>" of its data
// folder (made if need be); a reader of maps finds the folder from the maps'
// real place (Q_lock_place_of), by whatever way it names them, and so the
// same lock file. The model's lock is taken before the data folder's lock
// and never awaited while that is held.
//
// A fit that is stopped or killed on its way must not be read: before a fit
// step's first write, the marker "mi/.fit_incomplete" of the analysis folder
// (kzm_analysis_folder.h) says that a fit is under way (its identity, the
// step that began it and the last step done whole); the pooling removes it
// in the set that sets the earlier results aside. A command that reads the
// model finds the marker under the model's lock only when a fit did not end
// (it was stopped, or a step run alone awaits its pool step), and refuses
// the model. A fit step may start on a marked model when every step before
// it is done whole (the mle always may): that is the way to fit again.
//
// Before the marker, every fit step writes the analysis folder's record of
// its data folder and model (Q_lock_record_analysis_folder) when it is
// missing or says otherwise: from it a path in the analysis folder, reached
// by any way, finds the data folder whose lock guards it.
#ifndef LIBKZM1_FIT_H
#define LIBKZM1_FIT_H

#include <memory>
#include <string>
#include <vector>

#include "Q_lock.h"
#include "Q_nifti.h"

// The folder of a model's analysis folder that holds the set-aside results.
extern const char KZM1_EARLIER_FIT_FOLDER[];

// A new fit identity, different at every call.
std::string kzm1_fit_new_identity();

// Writes the identity into the header's description field.
void kzm1_fit_stamp(nifti_1_header* hdr, const std::string& identity);

// The fit identity that a map carries (the name with or without its NIfTI
// ending); "" for a map that exists but no fit wrote, and for one that does
// not exist.
std::string kzm1_fit_identity_of(const std::string& map);

// Maps that a command reads together must come from one fit: when two of
// them carry different identities, a `w` line names both and a `c` line
// follows, and 1 is returned; otherwise 0. Maps without an identity are not
// compared.
int kzm1_fit_check_same(const std::vector<std::string>& maps);

// Sets aside, after a fit of the model is complete, every entry of its
// analysis folder that the fit did not write (the fit writes the folders
// "mi", "meta" and "betaMaps" and the pooled maps "<model><suffix>.nii.gz"
// of own_suffixes) and that is no result of the fit in place (a map that
// carries its identity, with its report, and the permutation table beside
// such corrected maps stay) into "earlier_fit", which replaces the one of an
// earlier refit. The moves, the settings' permutation count set to 0 when
// the table goes, and the removal of the marker of the fit under way are one
// output set of the data folder (Q_outset.h): a run that ends on the way
// leaves everything where it was, once the next command in the folder has
// undone it. Prints the step's `a` and `o` lines when there was anything to
// set aside. Returns 0, or 1 after a `w` line that says what could not be
// set aside and a `c` line. The caller holds the model's lock exclusive.
int kzm1_fit_set_aside_derived(const char* model, const std::vector<std::string>& own_suffixes);

// ---------------------------------------------------------------------------
// The model's lock and the marker of a fit under way

// The steps of a fit, in their order.
enum kzm1_fit_step { KZM1_FIT_MLE, KZM1_FIT_MI, KZM1_FIT_META, KZM1_FIT_POOL, KZM1_FIT_STEPS };

// A hold of a model's lock, exclusive or shared, in its analysis folder
// "analysis_<model>" of data_folder (the working folder by default), until
// the pointer goes. An exclusive hold (a fit's) makes the analysis folder if
// need be; a shared one of a model without one holds nothing (nullptr), as
// does a data folder without settings.
using kzm1_model_hold = std::unique_ptr<Q_thing_lock>;
kzm1_model_hold kzm1_model_lock(const std::string& model, bool exclusive, const std::string& data_folder = ".");

// The start of a fit step of the model: its lock exclusive, held by *hold,
// and the step's order checked: 0, or 1 after a `w` line that names the
// interrupted fit and the step to fit again from, and a `c` line.
int kzm1_fit_step_begin(const char* model, kzm1_fit_step step, kzm1_model_hold* hold);
// Before the step's first write: the marker, written and synced, when there
// is none (a step begun on a whole fit marks the steps before it done), and
// the record of the step's writes opened (Q_written_open of Q_outputs.h: the
// map writers note theirs, the step its reports and logs). Ends the process
// through Q_error when the marker cannot be written.
void kzm1_fit_step_writes(const char* model, kzm1_fit_step step);
// After the step's last write and its settings: every file of the record
// is synced to the disk, with its folders, and then the marker records the
// step done (the pool step's setting aside then removes it). Ends the
// process through Q_error when a file cannot be synced.
void kzm1_fit_step_done(const char* model, kzm1_fit_step step);
// The identity of the fit under way (the marker's), "" when none is.
std::string kzm1_fit_identity_under_way(const char* model);

// For a command that reads the model (held under its lock, shared or
// exclusive): 0 when no fit of it was interrupted, else 1 after a `w` line
// that names the interrupted fit and asks to fit the model again, and a `c`
// line. data_folder holds the model's analysis folder.
int kzm1_fit_refuse_interrupted(const std::string& model, const std::string& data_folder = ".");

// The model whose analysis folder a folder is or lies in (the working
// folder, "."), found from the folder's real place (Q_lock_place_of), with
// its data folder in *data_folder; "" when it lies in none, or in one whose
// data folder cannot be found. The folders must be marked
// (kzm1_mark_data_folders).
std::string kzm1_model_of_folder(const std::string& folder, std::string* data_folder);

// For a command that reads maps: the lock of every model whose analysis
// folder holds one of them (by whatever way it is named), shared, in the
// order of the folders' identities (Q_lock_models_of); what ended runs left
// half in place there is undone, and each model is then checked as
// kzm1_fit_refuse_interrupted does. 0, or 1 after its `w` and `c` lines.
int kzm1_read_models_of(const std::vector<std::string>& paths, std::vector<kzm1_model_hold>* holds);

#endif
