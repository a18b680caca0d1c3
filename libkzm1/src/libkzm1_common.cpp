// Study selection, design matrices, thresholds from null distributions, and
// the launch of the image calculator mapmath.
#include "libkzm1_common.h"

#include "Q_files.h"
#include "Q_status.h"
#include "Q_strings.h"
#include "Q_table.h"
#include "libkzmtable.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static bool given(const char* name) { return name != nullptr && name[0] != '\0'; }

// ---------------------------------------------------------------------------
// Study selection

int kzm1_get_included(int* out, const char* var1, const char* var2, const char* var3,
                      const char* var4, const char* filter)
{
    char** t = get_kzm_table();
    int rows[4];
    int used = 0;
    for (const char* var : {var1, var2, var3, var4})
        if (given(var)) rows[used++] = Q_get_table_row_pos_or_die(t, var);
    int filter_row = given(filter) ? Q_get_table_row_pos_or_die(t, filter) : -1;

    int k = Q_table_ncol(t) - 1;
    int n = 0;
    for (int s = 1; s <= k; s++) {
        bool included = true;
        for (int r = 0; r < used && included; r++)
            if (strcmp(TABLE(t, rows[r], s), "NA") == 0) included = false;
        // "NA" and texts that are no number read as 0 and exclude the study.
        if (included && filter_row >= 0 && strtod(TABLE(t, filter_row, s), nullptr) == 0)
            included = false;
        if (included) out[n++] = s - 1;
    }
    return n;
}

// ---------------------------------------------------------------------------
// Launch of mapmath

// The program folder's mapmath with the given words; no shell is involved, so
// names with blanks or shell characters arrive as they are.
static int run_mapmath(const std::vector<const char*>& words)
{
    std::string path = std::string(get_qs_programdir()) + "/mapmath";
    std::vector<const char*> argv;
    argv.push_back(path.c_str());
    argv.insert(argv.end(), words.begin(), words.end());
    argv.push_back(nullptr);
    int status = Q_execute(1, argv.data());
    if (status == -1) fprintf(stderr, "Failed to launch mapmath. Aborting...\n");
    return status;
}

int kzm1_call_mapmath(const std::vector<std::string>& words)
{
    std::vector<const char*> args;
    for (const std::string& w : words) args.push_back(w.c_str());
    args.push_back("KZM");
    return run_mapmath(args);
}

int kzm1_call_mapmath(int count, ...)
{
    std::vector<const char*> args;
    va_list list;
    va_start(list, count);
    for (int i = 0; i < count; i++) args.push_back(va_arg(list, const char*));
    va_end(list);
    return run_mapmath(args);
}
