// Status lines and fatal errors.
#include "Q_status.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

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
