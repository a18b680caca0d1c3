# Sourced by the timed benchmark scripts (not run on its own). Defines
# measure <program> <arguments...>: runs the program and writes
# "<wall seconds> <peak resident KB>" into $work/usage, with /usr/bin/time
# when present, else with a small getrusage wrapper built into $work.
if [ -x /usr/bin/time ]; then
    measure() { /usr/bin/time -f "%e %M" -o "$work/usage" "$@"; }
else
    wrapper=$work/rusage
    g++ -O2 -x c++ -o "$wrapper" - <<'EOF'
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
// rusage <report file> <program> <arguments...>: runs the program, waits, and
// writes its wall seconds and peak resident kilobytes to the report file.
int main(int argc, char** argv)
{
    if (argc < 3) return 2;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execv(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    struct rusage usage = {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) < 0) return 2;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    FILE* f = fopen(argv[1], "w");
    if (!f || fprintf(f, "%.2f %ld\n", wall, usage.ru_maxrss) < 0 || fclose(f) != 0) return 2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
EOF
    measure() { "$wrapper" "$work/usage" "$@"; }
fi

