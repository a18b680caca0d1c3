// Status lines, fatal errors and console printers of the utility library.
#ifndef Q_STATUS_H
#define Q_STATUS_H

#define Q_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))

// Size of every formatting buffer of the library.
enum { Q_BUFFER = 50000 };

// Status-line protocol: one line per event, the first character its kind.
void kzm1_print(char c);
void kzm1_print_text(char c, const char* p_template, ...) Q_PRINTF(2, 3);

// Fatal errors and warnings.
void Q_input_warning(const char* p_template, ...) Q_PRINTF(1, 2);
[[noreturn]] void Q_error(const char* p_template, ...) Q_PRINTF(1, 2);
void print_backtrace();

// Supplied by every program that links the library (mapmath prints its usage).
void Q_print_usage_and_exit();

#endif
