// kzm_shell: runs one command line of the suite's command language, given as
// the program's arguments (joined again with blanks, so the shell's own word
// splitting does not matter):
//
//     kzm_shell -d /data MyModel = mi_lm age, 0+1, 50
//
// Exits 0 when the command reached its end, 1 when the parser refused the line
// or the command stopped; every stop, a fatal error included, ends with a `w`
// line that gives the reason and a `c` line. SIGINT or SIGTERM ends it after
// those lines, by that signal, also when it comes while the program starts,
// from the moment its static objects are made (a signal that comes before,
// in the first milliseconds while the system loads the program, ends it
// without a word, having changed nothing), and also when it ends the
// kzm_engine that runs the command.
#include <cstdio>
#include <string>

#include "Q_files.h"
#include "Q_memory.h"
#include "Q_signals.h"
#include "Q_status.h"
#include "libkzm2.h"

// Nothing in this program reads arguments through the library's reader.
void Q_print_usage_and_exit() {}

// SIGINT and SIGTERM wait from the start until the stop lines are on.
static Q_ending_signals_held_from_start held_from_start;

int main(int argc, char** argv)
try {
    // A failed allocation, or an exception that nothing else caught, ends
    // the program with a message (memory named), never by an abort.
    Q_memory_guard();
    // The program folder, from which kzm_engine and mapmath are started.
    Q_init(argv[0]);
    Q_set_fatal_status_lines(true);
    if (argc < 2) {
        printf("No arguments provided. Quitting...\n");
        return 0;
    }
    std::string line = argv[1];
    for (int i = 2; i < argc; i++) line += std::string(" ") + argv[i];
    // The command runs in this process (or in a kzm_engine that speaks for
    // it): SIGINT or SIGTERM ends it with the stop lines.
    Q_set_stop_lines(true);
    return kzm_parser(line.c_str()) == 0 ? 0 : 1;
} catch (...) {
    Q_uncaught_exception();
}
