// Runs a program with a limit on the size of the files that it writes, so
// that tests can make a write fail part way:
//   fsize_limit <bytes> <program path> [<argument>...]
// Writes beyond the limit fail with EFBIG (SIGXFSZ is ignored, and an
// ignored signal stays ignored across exec).
#include <csignal>
#include <cstdlib>
#include <sys/resource.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 3) return 127;
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = strtoul(argv[1], nullptr, 10);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 127;
    execv(argv[2], argv + 2);
    return 127;
}
