// Fit identities and the setting aside of what earlier fits left.
#include "libkzm1_fit.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include <climits>
#include <cstdlib>
#include <set>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Q_files.h"
#include "kzm_analysis_folder.h"
#include "kzm_names.h"
#include "Q_hooks.h"
#include "Q_journal.h"
#include "Q_lock.h"
#include "Q_outputs.h"
#include "Q_outset.h"
#include "Q_status.h"
#include "Q_ways.h"
#include "libkzm1_aux.h"
#include "libkzm1_common.h"
#include "libkzm1_conf.h"

const char KZM1_EARLIER_FIT_FOLDER[] = "earlier_fit";

// Every identity starts with this text; descriptions without it are not ones.
static const char IDENTITY_START[] = "kzm fit ";

std::string kzm1_fit_new_identity()
{
    const time_t now = time(nullptr);
    struct tm t;
    gmtime_r(&now, &t);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &t);
    std::random_device source;
    char identity[80];
    snprintf(identity, sizeof identity, "%s%s-%08x", IDENTITY_START, stamp, static_cast<unsigned>(source()));
    return identity;
}

void kzm1_fit_stamp(nifti_1_header* hdr, const std::string& identity)
{
    memset(hdr->descrip, 0, sizeof hdr->descrip);
    memcpy(hdr->descrip, identity.data(), std::min(identity.size(), sizeof hdr->descrip - 1));
}

std::string kzm1_fit_identity_of(const std::string& map)
{
    nifti_1_header hdr;
    if (!Q_read_nifti_header(&hdr, "%s", map.c_str())) return "";
    const std::string text(hdr.descrip, strnlen(hdr.descrip, sizeof hdr.descrip));
    return text.compare(0, strlen(IDENTITY_START), IDENTITY_START) == 0 ? text : "";
}

int kzm1_fit_check_same(const std::vector<std::string>& maps)
{
    std::string first_map, first;
    for (const std::string& map : maps) {
        const std::string identity = kzm1_fit_identity_of(map);
        if (identity.empty()) continue;
        if (first.empty()) {
            first_map = map;
            first = identity;
        } else if (identity != first) {
            kzm1_print_text('w',
                            "'%s' (%s) and '%s' (%s) come from different fits of the model: "
                            "make the derived maps again from the model's last fit",
                            first_map.c_str(), first.c_str(), map.c_str(), identity.c_str());
            kzm1_print('c');
            return 1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The model's lock and the marker of a fit under way

// The marker of a fit under way, in the analysis folder (kzm_analysis_folder.h).
static const char* const MARKER = KZM_FIT_MARKER;
static const char* const* const STEP_NAMES = KZM_FIT_STEP_NAMES;
static_assert(KZM1_FIT_STEPS == KZM_FIT_STEP_COUNT, "the fit's steps are the marker's");

namespace {

using FitMarker = kzm_fit_marker;

// The model's analysis folder in a data folder.
std::string analysis_folder(const std::string& model, const std::string& data_folder = ".")
{
    return data_folder + "/" + KZM_ANALYSIS_FOLDER_PREFIX + model;
}

std::string marker_path(const std::string& model, const std::string& data_folder = ".")
{
    return analysis_folder(model, data_folder) + "/" + MARKER;
}

bool read_marker(const std::string& path, FitMarker* marker) { return kzm_read_fit_marker(path, marker); }

// The record of the analysis folder's data folder (Q_lock.h): the working
// folder, resolved, and the model. Written before the marker, so a failure
// names the step as the marker's would.
void write_record_or_die(const char* model, kzm1_fit_step step, bool begun, bool first)
{
    char data_folder[PATH_MAX];
    if (realpath(".", data_folder) == nullptr)
        Q_error("The data folder of model '%s' cannot be named (%s)", model, strerror(errno));
    if (Q_lock_record_analysis_folder(analysis_folder(model), data_folder, model)) return;
    const Q_output_failure failure = Q_last_output_failure();
    const std::string record = analysis_folder(model) + "/" + Q_ANALYSIS_RECORD_FILE;
    const std::string cause = !failure.path.empty() ? Q_output_failure_text(failure)
                                                    : "'" + record + "' could not be written (" + strerror(errno) + ")";
    if (first)
        Q_error("The fit of model '%s' does not start: the record of its data folder could not be written, %s; "
                "the earlier fit is kept",
                model, cause.c_str());
    Q_error("The fit of model '%s' could not record its data folder at its %s step %s: %s", model, STEP_NAMES[step],
            begun ? "begun" : "done", cause.c_str());
}

// Writes the marker whole and on disk: a temporary synced, renamed into
// place, and the folder synced (Q_openw_synced). False when it could not be,
// with *failure telling why (Q_outputs.h): the file or folder and the error,
// and whether the new marker is in place all the same (only its folder's
// sync failed).
bool write_marker(const std::string& path, const FitMarker& marker, Q_output_failure* failure)
{
    FILE* f = Q_openw_synced("%s", path.c_str());
    if (f == nullptr) {
        *failure = Q_last_output_failure();
        return false;
    }
    const bool written = fprintf(f, "fit %s\nbegun %s\ndone %s\n", marker.identity.c_str(), STEP_NAMES[marker.begun],
                                 marker.done < 0 ? "none" : STEP_NAMES[marker.done]) > 0;
    if (!written) Q_abandon_output(f);
    if (written && fclose(f) == 0) return true;
    *failure = Q_last_output_failure();
    return false;
}

// The marker of a new fit that could not be written whole and on the disk
// must not refuse the fit in place: the state goes back to what it was. A
// marker that was there (a fit that did not end) stays; a new one that is
// in place where there was none goes, and its removal is synced. The words
// that tell what became of the earlier fit.
std::string undo_first_marker(const std::string& path, bool had_marker, const Q_output_failure& failure)
{
    if (had_marker) return "its last fit, which did not end, is still refused";
    if (failure.stage != Q_output_failure::FOLDER_SYNC) return "the earlier fit is kept";
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        return "its marker '" + path + "' could not be removed (" + std::string(strerror(errno)) +
               "): the earlier fit is refused until the model is fitted again";
    const std::string folder = Q_folder_of(path);
    if (const int error = Q_sync_path(folder))
        return "the earlier fit is kept, but the removal of the marker may not be on the disk: '" + folder +
               "' (" + strerror(error) + ") cannot be synced";
    return "the earlier fit is kept";
}

// The marker written at a step's start (begun) or end: a failure ends the
// process and names the step that it records.
void write_marker_or_die(const char* model, const FitMarker& marker, kzm1_fit_step step, bool begun,
                         bool first, bool had_marker)
{
    Q_mkdir("analysis_%s", model);
    Q_mkdir("analysis_%s/mi", model);
    write_record_or_die(model, step, begun, first);
    const std::string path = marker_path(model);
    Q_output_failure failure;
    if (write_marker(path, marker, &failure)) return;
    const std::string cause = Q_output_failure_text(failure);
    if (first)
        Q_error("The fit of model '%s' does not start: its marker could not be written, %s; %s", model,
                cause.c_str(), undo_first_marker(path, had_marker, failure).c_str());
    Q_error("The marker of the fit of model '%s' could not record its %s step %s: %s", model, STEP_NAMES[step],
            begun ? "begun" : "done", cause.c_str());
}

// The words that name an interrupted fit in the refusals.
std::string interrupted_fit(const std::string& model, const FitMarker& marker)
{
    return kzm_interrupted_fit(model, marker);
}

// The refusal of a model whose last fit did not end: 1 after its `w` and
// `c` lines, else 0.
int refuse_if_interrupted(const std::string& folder, const std::string& model)
{
    const std::string refusal = kzm_fit_refusal(folder, model);
    if (refusal.empty()) return 0;
    kzm1_print_text('w', "%s", refusal.c_str());
    kzm1_print('c');
    return 1;
}

}  // namespace

kzm1_model_hold kzm1_model_lock(const std::string& model, bool exclusive, const std::string& data_folder)
{
    // A name that is no model's (no file name), or a folder that is no data
    // folder, has no lock: the command refuses the model, and no lock file
    // is made outside a data folder. A fit makes its analysis folder, whose
    // lock it takes; a reader of a model that has none has nothing to read.
    if (!kzm_name_is_file_component(model.c_str()) ||
        !Q_file_exists("%s/%s", data_folder.c_str(), RuvoKzmConf().GetConfPath()))
        return nullptr;
    const std::string folder = analysis_folder(model, data_folder);
    if (exclusive) Q_mkdir("%s", folder.c_str());
    char resolved[PATH_MAX];
    if (!Q_dir_exists("%s", folder.c_str()) || realpath(folder.c_str(), resolved) == nullptr) return nullptr;
    return kzm1_model_hold(new Q_thing_lock(exclusive, std::string(resolved) + "/" + Q_MODEL_LOCK_FILE, "model", model));
}

int kzm1_fit_step_begin(const char* model, kzm1_fit_step step, kzm1_model_hold* hold)
{
    *hold = kzm1_model_lock(model, true);
    Q_hook_pause("fit-step");
    FitMarker marker;
    if (!read_marker(marker_path(model), &marker) || (int)step <= marker.done + 1) return 0;
    kzm1_print_text('w', "%s: its %s step cannot start on it; fit the model again from its %s step, or with mi or mi_lm",
                    interrupted_fit(model, marker).c_str(), STEP_NAMES[step], STEP_NAMES[marker.done + 1]);
    kzm1_print('c');
    return 1;
}

void kzm1_fit_step_writes(const char* model, kzm1_fit_step step)
{
    // The mle begins a new fit; a later step goes on with the fit under way,
    // or with the fit in place, whose steps before it are done. What the
    // steps after it did is made again.
    FitMarker marker;
    const bool had_marker = read_marker(marker_path(model), &marker);
    const bool first = !had_marker || step == KZM1_FIT_MLE;
    if (first) {
        marker = FitMarker();
        marker.identity = kzm1_fit_new_identity();
        marker.begun = step;
        marker.done = (int)step - 1;
    }
    marker.done = std::min(marker.done, (int)step - 1);
    write_marker_or_die(model, marker, step, true, first, had_marker);
    // Every file that the step writes from here is recorded, to be synced
    // before the marker says the step is done.
    Q_written_open();
}

void kzm1_fit_step_done(const char* model, kzm1_fit_step step)
{
    // What the step wrote reaches the disk before the marker says the step
    // is done: after a power loss the marker never vouches for maps that the
    // disk does not hold whole.
    std::string failed;
    if (!Q_written_sync(&failed))
        Q_error("The results of the %s step of model '%s' could not be put on the disk: %s cannot be synced",
                STEP_NAMES[step], model, failed.c_str());
    Q_hook_pause("fit-step-done");
    FitMarker marker;
    if (!read_marker(marker_path(model), &marker)) return;
    marker.done = step;
    write_marker_or_die(model, marker, step, false, false, true);
}

std::string kzm1_fit_identity_under_way(const char* model)
{
    FitMarker marker;
    return read_marker(marker_path(model), &marker) ? marker.identity : "";
}

int kzm1_fit_refuse_interrupted(const std::string& model, const std::string& data_folder)
{
    return refuse_if_interrupted(analysis_folder(model, data_folder), model);
}

std::string kzm1_model_of_folder(const std::string& folder, std::string* data_folder)
{
    const Q_data_place place = Q_lock_place_of(folder);
    if (place.analysis_folder.empty() || place.own) return "";
    *data_folder = place.data_folder;
    return place.model;
}

int kzm1_read_models_of(const std::vector<std::string>& paths, std::vector<kzm1_model_hold>* holds)
{
    // Every way to an analysis folder finds the folder itself: its lock and
    // its marker. What a killed run left half in place is undone, under the
    // model locks, before the markers are read.
    std::vector<Q_model_hold> models = Q_lock_models_of(paths);
    for (Q_model_hold& m : models) holds->push_back(std::move(m.lock));
    for (const Q_model_hold& m : models)
        if (Q_recover_sets_of(m.place.analysis_folder) < 0) {
            kzm1_print('c');
            return 1;
        }
    for (const Q_model_hold& m : models)
        if (refuse_if_interrupted(m.place.analysis_folder, m.place.model) != 0) return 1;
    return 0;
}

// ---------------------------------------------------------------------------
// Setting aside

static bool ends_with(const std::string& entry, const char* ending)
{
    const size_t n = strlen(ending);
    return entry.size() > n && entry.compare(entry.size() - n, n, ending) == 0;
}

// The name of an entry without the ending of its kind ("M_z_p_0.05000_1" of
// "M_z_p_0.05000_1.nii.gz" and of its report "M_z_p_0.05000_1.htm").
static std::string stem_of(const std::string& entry)
{
    for (const char* ending : {".nii.gz", ".nii", ".htm", ".txt"})
        if (ends_with(entry, ending)) return entry.substr(0, entry.size() - strlen(ending));
    return entry;
}

static bool is_map_name(const std::string& entry) { return ends_with(entry, ".nii.gz") || ends_with(entry, ".nii"); }

// The entries of the analysis folder that the fit did not write and that no
// result of the fit in place (identity) is: a map that carries it stays, as
// does a file of such a map's name with another ending (its report) and the
// permutation test's table beside corrected maps that carry it. Entries
// that are a run's work in progress (a staging folder, a file being
// written) stay with their run.
static std::vector<std::string> derived_entries(const std::string& folder, const char* model,
                                                const std::vector<std::string>& own_suffixes,
                                                const std::string& identity)
{
    // The entries that the locks keep there (the model's lock, held by the
    // fit itself, the record of the data folder, and the lock of a folder of
    // its own) stay too.
    std::vector<std::string> own = {".",    "..", "mi", "meta", "betaMaps", KZM1_EARLIER_FIT_FOLDER, Q_MODEL_LOCK_FILE,
                                    Q_ANALYSIS_RECORD_FILE, Q_LOCK_FILE};
    for (const std::string& suffix : own_suffixes) own.push_back(model + suffix + ".nii.gz");
    std::vector<std::string> entries;
    std::string name;
    long number = 0;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* e = readdir(dir))
            if (std::find(own.begin(), own.end(), e->d_name) == own.end() &&
                !Q_temporary_parts(e->d_name, &name, &number))
                entries.push_back(e->d_name);
        closedir(dir);
    }
    std::vector<std::string> current;
    for (const std::string& entry : entries)
        if (!identity.empty() && is_map_name(entry) && kzm1_fit_identity_of(folder + "/" + entry) == identity)
            current.push_back(stem_of(entry));
    const auto stays = [&](const std::string& entry) {
        if (std::find(current.begin(), current.end(), stem_of(entry)) != current.end()) return true;
        return entry == "fwe" && std::find(current.begin(), current.end(), "corrp_tfce") != current.end();
    };
    std::vector<std::string> derived;
    for (const std::string& entry : entries)
        if (!stays(entry)) derived.push_back(entry);
    std::sort(derived.begin(), derived.end());
    return derived;
}

int kzm1_fit_set_aside_derived(const char* model, const std::vector<std::string>& own_suffixes)
{
    Q_hook_pause("set-aside");
    const std::string folder = std::string("analysis_") + model, in = folder + "/";
    std::string identity = kzm1_fit_identity_under_way(model);
    if (identity.empty()) identity = kzm1_fit_identity_of(in + model + "_z.nii.gz");
    // The setting aside is one output set of the data folder: the earlier
    // "earlier_fit" goes, every derived entry moves into a new one, the
    // settings' count of permutations goes to 0 with the table it counts,
    // and the marker of the fit under way goes: all or nothing, whatever
    // ends the run on the way.
    Q_output_set* set = kzm1_begin_results("");
    if (set == nullptr) return 1;
    // What a command puts in the folder waits until the entries are listed
    // and moved.
    Q_folder_lock writing(true);
    const std::vector<std::string> derived = derived_entries(folder, model, own_suffixes, identity);
    const bool table_goes = std::find(derived.begin(), derived.end(), "fwe") != derived.end() ||
                            !Q_dir_exists("%s/fwe", folder.c_str());
    const std::string aside = in + KZM1_EARLIER_FIT_FOLDER;
    if (!derived.empty()) kzm1_print_text('a', "Setting aside the results of the earlier fit in %s", aside.c_str());
    if (!derived.empty()) Q_set_retire(set, aside);
    for (const std::string& entry : derived)
        Q_set_move(set, in + entry, aside + "/" + entry);
    if (Q_file_exists("%s%s", in.c_str(), MARKER)) Q_set_retire(set, in + MARKER);
    const std::string settings = RuvoKzmConf().GetConfPath();
    const int staged = kzm1_conf_change(
        [&](RuvoKzmConf& fresh) -> int {
            RuvoKzmModelConf* mc = fresh.GetModelConf(model);
            if (mc != nullptr && table_goes) mc->SetNPermutations(0);
            return KZM_CONF_OK;
        },
        Q_set_stage(set, settings).c_str());
    if (staged != KZM_CONF_OK) {
        Q_set_abandon(set);
        kzm1_cancel("Couldn't stage the settings '%s' (%s): the results of the earlier fit are not set aside",
                    settings.c_str(), kzm1_conf_failure().c_str());
        return 1;
    }
    if (kzm1_commit_results(set, "of the earlier fit in '" + folder + "' (set aside in '" + aside + "')") != 0)
        return 1;
    if (!derived.empty()) kzm1_print('o');
    return 0;
}
