// Status lines and fatal errors.
#include "Q_status.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

void kzm1_print(char c)
{
    printf("%c\n", c);
    fflush(stdout);
}

void kzm1_print_text(char c, const char* p_template, ...)
{
    putchar(c);
    va_list args;
    va_start(args, p_template);
    vprintf(p_template, args);
    va_end(args);
    putchar('\n');
    fflush(stdout);
}

// Formats into a bounded buffer; a message longer than the buffer is cut.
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

void Q_error(const char* p_template, ...)
{
    static char s_message[Q_BUFFER];
    va_list args;
    va_start(args, p_template);
    format_message(s_message, p_template, args);
    va_end(args);
    Q_input_warning("%s.\nThe program will close as this problem could cause fatal errors.", s_message);
    print_backtrace();
    exit(1);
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
