// The run of one named analysis command by kzm_engine.
#include "libkzm1_engine.h"

#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Q_files.h"
#include "Q_signals.h"
#include "Q_status.h"
#include "Q_strings.h"
#include "Q_table.h"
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

// The readers of the number fields' kinds: the word, for a refusal, names
// the field.
static std::string read_int(const std::string& what, const char* field, int* value)
{
    return Q_word_int(what.c_str(), field, INT_MIN, INT_MAX, value);
}
static std::string read_char(const std::string& what, const char* field, int* value)
{
    return Q_word_int(what.c_str(), field, SCHAR_MIN, SCHAR_MAX, value);
}
static std::string read_float(const std::string& what, const char* field, float* value)
{
    return Q_word_float(what.c_str(), field, -FLT_MAX, FLT_MAX, value);
}

int kzm_engine_int(const char* field)
{
    int value = 0;
    read_int("", field, &value);
    return value;
}
char kzm_engine_char(const char* field)
{
    int value = 0;
    read_char("", field, &value);
    return (char)value;
}
float kzm_engine_float(const char* field)
{
    float value = 0;
    read_float("", field, &value);
    return value;
}
bool kzm_engine_whole(const char* field, int* value) { return read_int("", field, value).empty(); }

template <typename T, std::string (*read)(const std::string&, const char*, T*)>
static std::string check(const std::string& what, const char* field)
{
    T value;
    return read(what, field, &value);
}

static const struct {
    char kind;
    std::string (*check)(const std::string& what, const char* field);
} NUMBER_KINDS[] = {
    {'i', check<int, read_int>},
    {'c', check<int, read_char>},
    {'f', check<float, read_float>},
};

std::string kzm_engine_number_problem(const kzm_engine_command& command, char** fields)
{
    for (int f = 0; command.numbers != nullptr && command.numbers[f] != '\0'; f++) {
        if (fields[f][0] == '\0') continue;
        const std::string what = std::string(command.word) + " field " + std::to_string(f + 1);
        for (const auto& kind : NUMBER_KINDS) {
            const std::string problem = kind.kind == command.numbers[f] ? kind.check(what, fields[f]) : "";
            if (!problem.empty()) return problem;
        }
    }
    return "";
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
    // SIGINT or SIGTERM ends the command with the status lines of a stopped
    // one from here on: before the first wait for a lock (the recovery of
    // the data folder waits for its exclusive lock while another command
    // holds it), so that every wait can be stopped. What comes before
    // changes nothing; a recovery stopped on its way leaves its journal,
    // and the next command finishes it.
    Q_set_stop_lines(true);
    // The command word as started: an option in first place stays the command word.
    const char* command = argv[1];
    const char* data_folder = nullptr;
    if (!take_folder_options(&argc, argv, &data_folder)) return -1;
    // The folder is entered by the way it is named: an analysis folder given
    // through its link stays its data folder's.
    if (data_folder && kzm1_enter_data_folder(data_folder) != 0) {
        fprintf(stderr, "Error: Folder %s cannot be entered. Quitting...", data_folder);
        kzm1_cancel("Folder '%s' cannot be entered", data_folder);
        return -1;
    }

    kzm1_declare_data_folder();
    // Results that a run killed while it put them in place left half done
    // are undone before the command reads.
    if (kzm1_recover_data_folder() != 0) return 1;

    Q_getprogdir(get_kzm_s_dir(), argv[0]);
    kzm_load_kzm_ini();
    kzmtable_load(KZM_TABLE_FILE);

    int count = 0;
    std::vector<char*> fields = kzm_engine_fields(argc > 2 ? argv[2] : nullptr, &count);
    int status = 1;
    const kzm_engine_command* c = find_command(command, table, commands);
    const std::string problem = c ? kzm_engine_number_problem(*c, fields.data()) : "";
    if (!problem.empty())
        kzm1_cancel("%s", problem.c_str());
    else if (c)
        status = c->run(fields.data(), count) == 0 ? 0 : 1;
    else
        kzm1_cancel("Unknown command '%s'", command);

    kzm_save_kzm_ini();
    return status;
}
