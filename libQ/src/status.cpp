// Status lines and fatal errors.
#include "Q_status.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "Q_files.h"
#include "Q_signals.h"

// A status line comes only while no signal ends the command (its stop lines
// are the last, Q_signals.h), and goes out whole: standard output is held
// for it, so that no other thread's line comes in the middle of it.
void kzm1_print(char c)
{
    Q_signal_wait_if_stopped();
    printf("%c\n", c);
    fflush(stdout);
}

void kzm1_print_text(char c, const char* p_template, ...)
{
    Q_signal_wait_if_stopped();
    flockfile(stdout);
    putchar_unlocked(c);
    va_list args;
    va_start(args, p_template);
    vprintf(p_template, args);
    va_end(args);
    putchar_unlocked('\n');
    fflush(stdout);
    funlockfile(stdout);
}

// Formats into a bounded buffer; a message longer than the buffer is cut.
static void format_message(char* s_buffer, const char* p_template, va_list args) Q_PRINTF(2, 0);
static void format_message(char* s_buffer, const char* p_template, va_list args)
{
    vsnprintf(s_buffer, Q_BUFFER, p_template, args);
}

void Q_input_warning(const char* p_template, ...)
{
    static char s_message[Q_BUFFER];
    va_list args;
    va_start(args, p_template);
    format_message(s_message, p_template, args);
    va_end(args);
    printf("\n\nWARNING: %s\n", s_message);
}

void print_backtrace() {}

static std::atomic<Q_exit_handler> s_exit_handler{nullptr};

void Q_set_exit_handler(Q_exit_handler handler) { s_exit_handler = handler; }

static std::atomic<bool> s_fatal_status_lines{false};

void Q_set_fatal_status_lines(bool on) { s_fatal_status_lines = on; }

// A fatal error or an exit after one may come from a worker thread while
// other workers compute: exit() would run the static destructors and the
// exit handlers under them, and a worker that then touched what they freed
// would end the process by a crash instead of the status. So one thread
// ends the process and no other goes on past this point: the first caller
// takes the lock for good (a later caller, or a worker that fails meanwhile,
// waits here until the end), prints, and ends through quick_exit, which runs
// only the handlers registered for it (the removal of the outputs and
// staging folders that the process had not finished) and no destructor.
// The temporaries that the process claimed go first (Q_signals.h): an output
// that a worker began a moment ago is known there before it is listed with
// the outputs. A fatal error that meets SIGINT or SIGTERM ending the process
// waits for that end (Q_signal_begin_fatal_end).
static std::recursive_mutex s_ending;

[[noreturn]] static void end_process(int status)
{
    fflush(stdout);
    fflush(stderr);
    Q_signal_remove_temporaries();
    quick_exit(status);
}

void Q_exit(int status)
{
    const Q_exit_handler handler = s_exit_handler;
    if (handler) handler(status, "");
    Q_signal_begin_fatal_end();
    s_ending.lock();
    if (status != 0 && s_fatal_status_lines) {
        kzm1_print_text('w', "The command stopped with exit status %d", status);
        kzm1_print('c');
    }
    end_process(status);
}

// The end of Q_error and Q_error_status: one message, then the status.
[[noreturn]] static void end_with_message(int status, const char* p_template, va_list args) Q_PRINTF(2, 0);
static void end_with_message(int status, const char* p_template, va_list args)
{
    const Q_exit_handler handler = s_exit_handler;
    if (handler) {
        std::vector<char> message(Q_BUFFER);
        format_message(message.data(), p_template, args);
        handler(status, message.data());
        exit(status);
    }
    Q_signal_begin_fatal_end();
    s_ending.lock();
    static char s_message[Q_BUFFER];
    format_message(s_message, p_template, args);
    if (s_fatal_status_lines) {
        kzm1_print_text('w', "%s", s_message);
        kzm1_print('c');
        end_process(status);
    }
    Q_input_warning("%s.\nThe program will close as this problem could cause fatal errors.", s_message);
    print_backtrace();
    end_process(status);
}

void Q_error(const char* p_template, ...)
{
    va_list args;
    va_start(args, p_template);
    end_with_message(1, p_template, args);
}

void Q_error_status(int status, const char* p_template, ...)
{
    va_list args;
    va_start(args, p_template);
    end_with_message(status, p_template, args);
}

// ---------------------------------------------------------------- text buffers

static char Qs_ProgramDir[Q_BUFFER];
static char Qs_atlasPath[Q_BUFFER];
static char Qs_HelpTopic[Q_BUFFER];
static char Qs_HelpURL[Q_BUFFER];

char* get_qs_programdir() { return Qs_ProgramDir; }
char* get_qs_atlaspath() { return Qs_atlasPath; }
char* get_qs_helptopic() { return Qs_HelpTopic; }
char* get_qs_helpurl() { return Qs_HelpURL; }

void set_qs_atlaspath(const char* path) { Q_format(Qs_atlasPath, sizeof Qs_atlasPath, "%s", path); }

// ---------------------------------------------------------------- console forms

// "hh:mm:ss - " of the local time, two digits each.
static void print_time_stamp()
{
    const time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    printf("%i%i:%i%i:%i%i - ", t.tm_hour / 10, t.tm_hour % 10, t.tm_min / 10, t.tm_min % 10, t.tm_sec / 10,
           t.tm_sec % 10);
}

void Q_print_action(int /*screen*/, const char* p_template, ...)
{
    print_time_stamp();
    va_list args;
    va_start(args, p_template);
    vprintf(p_template, args);
    va_end(args);
    printf("...");
    fflush(stdout);
}

void Q_print_ok(int /*screen*/)
{
    printf(" OK  \n");
    fflush(stdout);
}

void Q_print_done(int /*screen*/)
{
    print_time_stamp();
    printf("DONE\n\n");
    fflush(stdout);
}

void Q_print_cancelled(int /*screen*/)
{
    print_time_stamp();
    printf("CANCELLED\n\n");
    fflush(stdout);
}

void Q_print_warning(int /*screen*/, const char* p_template, ...)
{
    printf("WARNING: ");
    va_list args;
    va_start(args, p_template);
    vprintf(p_template, args);
    va_end(args);
    printf("\n");
    fflush(stdout);
}

void Q_print(const char* /*s_tag*/, int /*screen*/, const char* p_template, ...)
{
    va_list args;
    va_start(args, p_template);
    vprintf(p_template, args);
    va_end(args);
    fflush(stdout);
}

void Q_print_line(int /*screen*/)
{
    printf("+%s+\n", std::string(77, '-').c_str());
}

// ---------------------------------------------------------------- arguments

char* Q_read_arg_value(int argc, char** argv, int* index)
{
    (*index)++;
    if (*index >= argc) {
        Q_print_usage_and_exit();
        return argv[argc];  // the vector's terminating null pointer
    }
    return argv[*index];
}

// ---------------------------------------------------------------- console prompts

// One answer line from standard input.
static void read_answer(char* s_answer)
{
    fflush(stdout);
    Q_scan(stdin, s_answer);
}

char Q_input_get_boolean(char ini)
{
    printf("Enter 'y' or 'n': [%c] ", ini ? 'y' : 'n');
    std::vector<char> answer(Q_BUFFER);
    read_answer(answer.data());
    switch (answer[0]) {
    case 'y':
    case 'Y':
        return 1;
    case 'n':
    case 'N':
        return 0;
    default:
        return ini;
    }
}

float Q_input_get_num(float ini, float min, float max, int exp, char cancel)
{
    std::vector<char> answer(Q_BUFFER);
    for (;;) {
        if (exp <= 0 && exp >= -6)
            printf("Enter a number between %.*f and %.*f%s: [%.*f] ", -exp, min, -exp, max,
                   cancel ? " (0 to cancel)" : "", -exp, ini);
        read_answer(answer.data());
        if (answer[0] == '\0') return ini;
        const float x = static_cast<float>(strtod(answer.data(), nullptr));
        if ((min <= x && x <= max) || (x == 0 && cancel)) return x;
    }
}

int Q_input_get_opt(int opts, char** vs_opts, int x)
{
    for (int i = 0; i < opts; i++) printf("  %i - %s\n", i + 1, vs_opts[i]);
    printf("  0 - Cancel / Quit\nChoose one option\n");
    const int choice = static_cast<int>(Q_input_get_num(static_cast<float>(x), 1, static_cast<float>(opts), 0, 1));
    printf("\n");
    return choice;
}

void Q_input_get_str(char* s_str)
{
    printf("Type a name (nothing to cancel): ");
    read_answer(s_str);
    Q_trim(s_str);
}

// Asks until the answer is empty (0) or names an existing path (1).
static int ask_existing_path(char* s_answer, const char* s_prompt)
{
    for (;;) {
        printf("%s", s_prompt);
        read_answer(s_answer);
        if (s_answer[0] == '\0') return 0;
        if (Q_file_exists("%s", s_answer)) return 1;
    }
}

int Q_input_get_file(char* s_folder) { return ask_existing_path(s_folder, "Enter a file (type nothing to cancel): "); }

int Q_input_get_folder(char* s_folder)
{
    return ask_existing_path(s_folder, "Enter a folder (type nothing to cancel): ");
}

voxel Q_input_get_voxel(voxel v)
{
    voxel r;
    printf("X coordinate:\n");
    r.x = static_cast<int16_t>(Q_input_get_num(v.x, -70, 70, 0, 0));
    printf("Y coordinate:\n");
    r.y = static_cast<int16_t>(Q_input_get_num(v.y, -102, 68, 0, 0));
    printf("Z coordinate:\n");
    r.z = static_cast<int16_t>(Q_input_get_num(v.z, -42, 66, 0, 0));
    return r;
}

char Q_input_boolean(const char* s_text, char ini)
{
    printf("\n%s\n", s_text);
    return Q_input_get_boolean(ini);
}

int Q_input_folder(char* s_folder, const char* s_text)
{
    printf("%s\n", s_text);
    return Q_input_get_folder(s_folder);
}

// New copies of `opts` option texts, the first given apart from the rest.
static char** copy_options(int opts, const char* s_i, va_list args)
{
    char** vs_opt = Q_malloc_pchar(opts > 0 ? static_cast<size_t>(opts) : 0);
    for (int i = 0; i < opts; i++) vs_opt[i] = Q_malloc_string("%s", i == 0 ? s_i : va_arg(args, const char*));
    return vs_opt;
}

static void free_options(int opts, char** vs_opt)
{
    Q_free_vs_string(opts, vs_opt);
    free(vs_opt);
}

int Q_input_opt(const char* s_text, int x, int opts, const char* s_i, ...)
{
    va_list args;
    va_start(args, s_i);
    char** vs_opt = copy_options(opts, s_i, args);
    va_end(args);
    printf("%s\n", s_text);
    const int choice = Q_input_get_opt(opts, vs_opt, x);
    free_options(opts, vs_opt);
    return choice;
}

int Q_input_file(char** vs_files, const char* s_text, char save_multiple, int extensions, char** vs_extensions)
{
    printf("%s\n", s_text);
    std::string list = "(";
    for (int i = 0; i < extensions; i++) list += std::string(i ? ", " : "") + vs_extensions[i];
    list += ")";
    std::vector<char> answer(Q_BUFFER), prompt(Q_BUFFER);
    Q_format(prompt.data(), prompt.size(), "Enter a file %s (type nothing to cancel): ", list.c_str());
    int files = 0;
    if (save_multiple == 's') {
        printf("%s", prompt.data());
        read_answer(answer.data());
        vs_files[0] = Q_malloc_string("%s", answer.data());
        return answer[0] ? 1 : 0;
    }
    if (!ask_existing_path(answer.data(), prompt.data())) {
        vs_files[0] = Q_malloc_string("%s", "");
        return 0;
    }
    vs_files[files++] = Q_malloc_string("%s", answer.data());
    if (save_multiple != 'm') return files;
    Q_format(prompt.data(), prompt.size(), "If you wish, enter another file %s (type nothing to stop): ",
             list.c_str());
    while (ask_existing_path(answer.data(), prompt.data())) vs_files[files++] = Q_malloc_string("%s", answer.data());
    return files;
}

static input* item_at(input* v_item, int pos, const char* s_name, char type)
{
    input* item = &v_item[pos];
    Q_format(item->s_name, sizeof item->s_name, "%s", s_name);
    item->type = type;
    item->min = item->max = item->user = 0;
    item->exp = item->opts = 0;
    item->vs_opt = nullptr;
    item->s_user[0] = '\0';
    item->user_v = voxel{0, 0, 0};
    return item;
}

void Q_input_item_boolean(input* v_item, int pos, const char* s_name, char ini)
{
    item_at(v_item, pos, s_name, 'b')->user = ini;
}

void Q_input_item_file(input* v_item, int pos, const char* s_name, const char* s_default, char** vs_extensions)
{
    input* item = item_at(v_item, pos, s_name, 'f');
    Q_format(item->s_user, sizeof item->s_user, "%s", s_default);
    item->vs_opt = vs_extensions;
}

void Q_input_item_num(input* v_item, int pos, const char* s_name, float min, float max, int exp, float ini)
{
    input* item = item_at(v_item, pos, s_name, 'n');
    item->min = min;
    item->max = max;
    item->exp = exp;
    item->user = ini;
}

void Q_input_item_opt(input* v_item, int pos, const char* s_name, int opts, char** vs_opt, int ini)
{
    input* item = item_at(v_item, pos, s_name, 'o');
    item->opts = opts;
    item->vs_opt = vs_opt;
    item->user = static_cast<float>(ini);
}

void Q_input_item_temp_opt(input* v_item, int pos, const char* s_name, int ini, int opts, const char* s_i, ...)
{
    input* item = item_at(v_item, pos, s_name, 't');
    va_list args;
    va_start(args, s_i);
    item->vs_opt = copy_options(opts, s_i, args);
    va_end(args);
    item->opts = opts;
    item->user = static_cast<float>(ini);
}

void Q_input_item_str(input* v_item, int pos, const char* s_name, const char* s_default)
{
    Q_format(item_at(v_item, pos, s_name, 's')->s_user, Q_BUFFER, "%s", s_default);
}

void Q_input_item_voxel(input* v_item, int pos, const char* s_name, voxel v)
{
    item_at(v_item, pos, s_name, 'v')->user_v = v;
}

// Frees the option lists that the items own.
static void free_item_options(int items, input* v_item)
{
    for (int i = 0; i < items; i++)
        if (v_item[i].type == 't' && v_item[i].vs_opt) {
            free_options(v_item[i].opts, v_item[i].vs_opt);
            v_item[i].vs_opt = nullptr;
        }
}

int Q_input(const char* s_text, int items, input* v_item)
{
    printf("%s\n", s_text);
    for (int i = 0; i < items; i++) {
        input* item = &v_item[i];
        if (item->s_name[0]) printf("Now enter the following: [%s]\n", item->s_name);
        bool cancelled = false;
        switch (item->type) {
        case 'b':
            item->user = Q_input_get_boolean(static_cast<char>(item->user));
            break;
        case 'f':
            Q_input_get_file(item->s_user);
            break;
        case 'n':
            item->user = Q_input_get_num(item->user, item->min, item->max, item->exp, 0);
            cancelled = item->user == 0;
            break;
        case 'o':
        case 't':
            item->user = static_cast<float>(Q_input_get_opt(item->opts, item->vs_opt, static_cast<int>(item->user)));
            cancelled = item->user == 0;
            break;
        case 's':
            Q_input_get_str(item->s_user);
            break;
        case 'v':
            item->user_v = Q_input_get_voxel(item->user_v);
            break;
        default:
            break;
        }
        if (cancelled) {
            free_item_options(items, v_item);
            return 0;
        }
    }
    free_item_options(items, v_item);
    return 1;
}
