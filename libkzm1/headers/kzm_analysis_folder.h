// What the programs that read a model's results share, whether they link the
// analysis library or libQ alone (mapmath): the marks of the folders that
// the locks know (Q_lock.h), and the marker of a fit under way in an
// analysis folder (KZM_FIT_MARKER of kzm_names.h) with the words that refuse
// a fit that did not end. Header-only, as kzm_names.h is, so that mapmath
// refuses an unfinished fit in the words of the analysis library.
//
// The marker holds the lines "fit <identity>", "begun <step>" and
// "done <step>" (or "done none"): the fit's identity, the step that began
// it and the last step done whole.
#ifndef KZM_ANALYSIS_FOLDER_H
#define KZM_ANALYSIS_FOLDER_H

#include <cstdio>
#include <string>

#include "Q_lock.h"
#include "kzm_names.h"

// Names the files that mark a data folder and an analysis folder to the
// folder locks (Q_lock_mark_folders): what every program does first.
inline void kzm_mark_folders()
{
    Q_lock_mark_folders(KZM_SETTINGS_FILE, {KZM_FIT_MARKER, KZM_FIT_FIRST_REPORT}, KZM_ANALYSIS_FOLDER_PREFIX);
}

// The steps of a fit, in their order, by the names that the marker uses.
inline constexpr int KZM_FIT_STEP_COUNT = 4;
inline constexpr const char* KZM_FIT_STEP_NAMES[KZM_FIT_STEP_COUNT] = {"mle", "mi", "meta", "pool"};

inline int kzm_fit_step_of(const std::string& name)
{
    for (int s = 0; s < KZM_FIT_STEP_COUNT; s++)
        if (name == KZM_FIT_STEP_NAMES[s]) return s;
    return -1;
}

// The marker of a fit under way.
struct kzm_fit_marker {
    std::string identity;
    int begun = 0;
    int done = -1;  // the last step done whole, -1 none
};

// Reads the marker at path: false when there is none. A marker that cannot
// be read whole still marks the fit interrupted.
inline bool kzm_read_fit_marker(const std::string& path, kzm_fit_marker* marker)
{
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr) return false;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        const size_t blank = text.find(' ');
        const std::string key = text.substr(0, blank), value = blank == std::string::npos ? "" : text.substr(blank + 1);
        if (key == "fit") marker->identity = value;
        if (key == "begun" && kzm_fit_step_of(value) >= 0) marker->begun = kzm_fit_step_of(value);
        if (key == "done") marker->done = kzm_fit_step_of(value);
    }
    fclose(f);
    return true;
}

// The words that name an interrupted fit of the model in the refusals.
inline std::string kzm_interrupted_fit(const std::string& model, const kzm_fit_marker& marker)
{
    return "The last fit of the model '" + model + "' (" +
           (marker.identity.empty() ? std::string("of unknown identity") : marker.identity) + ", begun by its " +
           KZM_FIT_STEP_NAMES[marker.begun] + " step, " +
           (marker.done < 0 ? std::string("with no step done")
                            : std::string("done through its ") + KZM_FIT_STEP_NAMES[marker.done] + " step") +
           ") did not end";
}

// The refusal of a command that reads the model of an analysis folder (held
// under its lock) when its last fit did not end: the text of its `w` line;
// "" when no fit of it was interrupted.
inline std::string kzm_fit_refusal(const std::string& analysis_folder, const std::string& model)
{
    kzm_fit_marker marker;
    if (!kzm_read_fit_marker(analysis_folder + "/" + KZM_FIT_MARKER, &marker)) return "";
    return kzm_interrupted_fit(model, marker) + ": its results are not read; fit the model again (mi or mi_lm)";
}

#endif
