// The run of one named analysis command by kzm_engine.
#include "libkzm1_engine.h"

#include <cstdio>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "Q_files.h"
#include "Q_signals.h"
#include "Q_status.h"
#include "Q_strings.h"
#include "libkzm.h"
#include "libkzm1_aux.h"
#include "libkzm1_common.h"
#include "libkzmtable.h"

static const char USAGE[] =
    "Usage: kzm_engine <command> [<field>,<field>,...] [-d <data folder>] [-s <folder>]\n";
static char EMPTY_FIELD[] = "";

int swapArgv(int n, int k, char** v)
{
    if (k >= n) return 0;
    for (int q = 0; q < n - k; q++) v[q] = v[q + k];
    return k;
}

std::vector<char*> kzm_engine_fields(char* word, int* count)
{
    std::vector<char*> fields;
    for (char* p = word; p; p = Q_strtok1(p, ',')) fields.push_back(p);
    *count = (int)fields.size();
    if (fields.size() < KZM_ENGINE_MIN_FIELDS) fields.resize(KZM_ENGINE_MIN_FIELDS, EMPTY_FIELD);
    return fields;
}

int kzm_engine_int(const char* field) { return (int)strtol(field, nullptr, 10); }
char kzm_engine_char(const char* field) { return (char)strtol(field, nullptr, 10); }
float kzm_engine_float(const char* field) { return (float)strtod(field, nullptr); }
bool kzm_engine_whole(const char* field, int* value)
{
    char* end = nullptr;
    errno = 0;
    const long number = strtol(field, &end, 10);
    if (end == field || *end != '\0' || errno != 0 || number < INT_MIN || number > INT_MAX)
        return false;
    *value = (int)number;
    return true;
}

// Removes every "-d" and "-s" pair behind the command word, in any order, and
// checks that each named folder can be opened. The last "-d" names the data
// folder. Returns false (after the message) when a folder cannot be opened.
static bool take_folder_options(int* argc, char** argv, const char** data_folder)
{
    int i = 1;
    while (i < *argc) {
        const bool option = strcmp(argv[i], "-d") == 0 || strcmp(argv[i], "-s") == 0;
        if (!option || i + 1 >= *argc) {
            i++;
            continue;
        }
        const char* folder = argv[i + 1];
        if (!Q_dir_exists("%s", folder)) {
            fprintf(stderr, "Error: Folder %s doesn't exist. Quitting...", folder);
            kzm1_cancel("Folder '%s' doesn't exist", folder);
            return false;
        }
        if (argv[i][1] == 'd') *data_folder = folder;
        // A pair at the very end needs no move: swapArgv leaves it in place.
        swapArgv(*argc - i, 2, argv + i);
        *argc -= 2;
    }
    return true;
}

static const kzm_engine_command* find_command(const char* word, const kzm_engine_command* table,
                                              int commands)
{
    for (int c = 0; c < commands; c++)
        if (strcmp(word, table[c].word) == 0) return &table[c];
    return nullptr;
}

int kzm_engine_main(int argc, char** argv, const kzm_engine_command* table, int commands)
{
    if (argc < 2) {
        fputs(USAGE, stderr);
        return -1;
    }
    // The command word as started: an option in first place stays the command word.
    const char* command = argv[1];
    const char* data_folder = nullptr;
    if (!take_folder_options(&argc, argv, &data_folder)) return -1;
    if (data_folder && Q_chdir("%s", data_folder) != 0) {
        fprintf(stderr, "Error: Folder %s cannot be entered. Quitting...", data_folder);
        kzm1_cancel("Folder '%s' cannot be entered", data_folder);
        return -1;
    }

    // Results that a run killed while it put them in place left half done
    // are undone before the command reads.
    if (kzm1_recover_data_folder() != 0) return 1;

    Q_getprogdir(get_kzm_s_dir(), argv[0]);
    kzm_load_kzm_ini();
    kzmtable_load(KZM_TABLE_FILE);

    // SIGINT or SIGTERM ends the command with the status lines of a stopped one.
    Q_set_stop_lines(true);
    int count = 0;
    std::vector<char*> fields = kzm_engine_fields(argc > 2 ? argv[2] : nullptr, &count);
    int status = 1;
    if (const kzm_engine_command* c = find_command(command, table, commands))
        status = c->run(fields.data(), count) == 0 ? 0 : 1;
    else
        kzm1_cancel("Unknown command '%s'", command);

    kzm_save_kzm_ini();
    return status;
}
