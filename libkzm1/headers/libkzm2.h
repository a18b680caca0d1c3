// The command parser of the suite's command language: one line such as
//
//     -d /data MyModel = mi_lm age, 0+1, 50
//
// is split into its leading folder options, an optional result name before
// "=", a command word and comma-separated arguments; missing or unusable
// arguments get their defaults with a warning line, and the command runs in
// this process or through kzm_engine.
#ifndef LIBKZM2_H
#define LIBKZM2_H

#include <string>
#include <vector>

// Every operation the parser calls. Each returns 0 when its command reached
// its end and anything else when it stopped (after its own w and c lines).
// The library's table is kzm_parser_library_operations(); tests put
// recorders in their place.
struct kzm_parser_operations {
    int (*pp_start)(int unused, char* corTemplate, float anisotropy, float fwhm, char* mask,
                    int voxelMM);
    int (*pp_end)(int unused, char* corTemplate);
    int (*mle)(char* model, const char* var1, const char* var2, const char* var3,
               const char* var4, const char* hyp0, const char* hyp1, const char* hyp2,
               const char* hyp3, const char* hyp4, const char* filter);
    int (*mi)(const char* model, int nImputs);
    int (*meta)(const char* model);
    int (*pool)(const char* model);
    int (*perm)(int nPerm, const char* model);
    int (*threshold)(const char* pmap, const char* statmap, float p, int extent, int noview);
    int (*create_roimask)(const char* model, const char* name, int byCoordinate, int xOrLabel,
                          int y, int z, int ignored);
    int (*extract)(const char* model, const char* mask);
    int (*funnelplot2)(const char* model, const char* extraction);
    // Runs kzm_engine with these words after the program path and waits;
    // returns its exit status (-1 when it could not be started).
    int (*engine)(const std::vector<std::string>& words);
    // Before the first step of mi and mi_lm (the model's lock held): whether
    // the memory of all their steps can be had; the road is under way after 0.
    int (*fit_road)(const char* model, const char* var1, const char* var2, const char* var3,
                    const char* var4, const char* filter, int imputations);
};

const kzm_parser_operations& kzm_parser_library_operations();

// Runs one command line (see above). Returns 0 for an empty line, a comment
// ("#...") and a command that reached its end; 1 after a parser error (the
// line "wParser error: ..." and a `c` line) or when the command stopped
// (after its own `w` and `c` lines). With a leading
// "-d" folder the line runs there and the working folder is restored
// afterwards.
int kzm_parser(const char* line);
int kzm_parser(const char* line, const kzm_parser_operations& operations);

// Starts the program folder's kzm_engine with the words (no shell: each word
// arrives as it is) and waits for it; returns its exit status, or -1 after a
// w and a c line when it could not be started. kzm_engine speaks for the
// command (Q_execute_speaker): it starts with SIGINT and SIGTERM held, and
// prints their stop lines meanwhile (Q_set_stop_lines), this process none.
// When SIGINT or SIGTERM ended kzm_engine, this process ends by that signal
// too, printing the stop lines itself only when kzm_engine did not; when
// another signal ended kzm_engine (SIGKILL, a crash), this process prints
// the `w` line of Q_ended_by_signal_text and a `c` line.
int kzm_engine_execute(const std::vector<std::string>& words);

#endif
