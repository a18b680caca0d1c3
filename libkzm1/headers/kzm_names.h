// The tests of names that become file or folder names (study, model, mask and
// result names) and the safe form the command language gives them; the name
// of the settings file.
// Header-only, so that setupedit, which links none of the suite's libraries,
// refuses the same model names as the command parser.
#ifndef KZM_NAMES_H
#define KZM_NAMES_H

#include <cstddef>
#include <cstring>

// The settings file of a data folder, whose presence marks a folder as one
// (Q_lock.h): here so that mapmath, which links only libQ, names it as the
// analysis library does.
inline constexpr char KZM_SETTINGS_FILE[] = "kzmqov_params.xml";
// The files of a model's analysis folder that mark it as one (Q_lock.h):
// the marker of a fit under way, which every fit step writes before its
// first write, and the report of the maximum-likelihood fit, which every
// fit writes in its first step and which stays once the fit ended.
inline constexpr char KZM_FIT_MARKER[] = "mi/.fit_incomplete";
inline constexpr char KZM_FIT_FIRST_REPORT[] = "mi/mle_report.txt";
// A model's analysis folder in its data folder is this followed by its name.
inline constexpr char KZM_ANALYSIS_FOLDER_PREFIX[] = "analysis_";

// True when a name can serve as one file-name component: not empty, not "." or
// "..", no "/", no control character, and not beginning with "-".
inline bool kzm_name_is_file_component(const char* s_name)
{
    if (s_name == nullptr || s_name[0] == '\0' || s_name[0] == '-') return false;
    if (strcmp(s_name, ".") == 0 || strcmp(s_name, "..") == 0) return false;
    for (const unsigned char* p = (const unsigned char*)s_name; *p != '\0'; p++)
        if (*p == '/' || *p < 0x20 || *p == 0x7f) return false;
    return true;
}

// The safe form of one character of a name: a blank becomes '_'; quotes,
// slashes, brackets and the like '-'; '!', '?', ',', ':' and ';' become '.';
// every other character stays.
inline char kzm_name_safe_char(char c)
{
    if (c == '\0') return c;
    if (strchr("\"/|<=>[\\]&'*+", c) != nullptr) return '-';
    if (strchr("!?,:;", c) != nullptr) return '.';
    if (c == ' ') return '_';
    return c;
}

// Model names become the folder name "analysis_<model>": the command language
// cuts them to this many characters (bytes), far below the 255 of a file name.
const size_t KZM_MODEL_NAME_LENGTH = 64;

// Why a name cannot be a model name as it stands, or nullptr when it can: it
// must be one file-name component, in its safe form already, and at most
// KZM_MODEL_NAME_LENGTH characters long. The command parser checks the name it
// made from the typed one; setupedit, which takes a name as it is, refuses
// every name that the parser would not have made.
inline const char* kzm_model_name_fault(const char* s_name)
{
    if (s_name == nullptr || s_name[0] == '\0') return "it is empty";
    if (strcmp(s_name, ".") == 0 || strcmp(s_name, "..") == 0) return "it names a folder itself";
    if (s_name[0] == '-') return "it begins with '-'";
    if (!kzm_name_is_file_component(s_name)) return "it holds '/' or a control character";
    for (const char* p = s_name; *p != '\0'; p++)
        if (kzm_name_safe_char(*p) != *p)
            return *p == ' ' ? "it holds a blank" : "it holds one of the characters \"/|<=>[\\]&'*+!?,:;";
    if (strlen(s_name) > KZM_MODEL_NAME_LENGTH) return "it is longer than 64 characters";
    return nullptr;
}

#endif
