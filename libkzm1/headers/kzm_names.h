// The one test of a name that becomes a file or folder name (study, model,
// mask and result names). Header-only, so that setupedit, which links none of
// the suite's libraries, refuses the same names as the analysis library.
#ifndef KZM_NAMES_H
#define KZM_NAMES_H

#include <cstring>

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

#endif
