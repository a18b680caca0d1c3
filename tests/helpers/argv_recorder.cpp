// A stub program for launcher tests. It takes SIGINT and SIGTERM from its
// start (their default action ends it at once, also when it was started
// with them held to speak for a command). Driven by its environment:
//   KZM_WAIT_FOR  wait first until this file exists
//   KZM_DELAY_MS  wait this long first
//   KZM_SAY       write this text to standard output (KZM_SAY_TIMES times, once
//                 by default)
//   KZM_RECORD    then write its argument vector (one word per line, after a
//                 line "argc=N") and whether standard input and output are
//                 /dev/null to this file, through a temporary name and rename
//   KZM_RECORD_DIR  the same record, without KZM_RECORD, to the file
//                 "<name>.<process id>" of this folder, name being the last
//                 component of argv[0] (so several stand-ins and several runs
//                 of one can record side by side)
//   KZM_SIGNAL    end by this signal (after the record)
//   KZM_EXIT      exit with this status (0 by default)
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

static bool is_dev_null(int fd)
{
    struct stat st, null_st;
    return fstat(fd, &st) == 0 && stat("/dev/null", &null_st) == 0 && S_ISCHR(st.st_mode) &&
           st.st_rdev == null_st.st_rdev;
}

int main(int argc, char** argv)
{
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &ending, nullptr);
    if (const char* file = getenv("KZM_WAIT_FOR"))
        while (access(file, F_OK) != 0) usleep(5000);
    if (const char* delay = getenv("KZM_DELAY_MS")) usleep(static_cast<useconds_t>(atoi(delay)) * 1000);
    if (const char* say = getenv("KZM_SAY")) {
        const char* times = getenv("KZM_SAY_TIMES");
        for (int i = 0, n = times ? atoi(times) : 1; i < n; i++) printf("%s", say);
        fflush(stdout);
    }
    std::string record;
    if (const char* file = getenv("KZM_RECORD")) {
        record = file;
    } else if (const char* dir = getenv("KZM_RECORD_DIR")) {
        const char* slash = strrchr(argv[0], '/');
        record = std::string(dir) + "/" + (slash ? slash + 1 : argv[0]) + "." + std::to_string(getpid());
    }
    if (!record.empty()) {
        const std::string temp = record + ".part";
        FILE* f = fopen(temp.c_str(), "w");
        if (!f) return 99;
        fprintf(f, "argc=%d\n", argc);
        for (int i = 0; i < argc; i++) fprintf(f, "%s\n", argv[i]);
        fprintf(f, "stdin=%s\nstdout=%s\n", is_dev_null(0) ? "null" : "other", is_dev_null(1) ? "null" : "other");
        if (fclose(f) != 0 || rename(temp.c_str(), record.c_str()) != 0) return 98;
    }
    if (const char* signal_number = getenv("KZM_SIGNAL")) {
        signal(atoi(signal_number), SIG_DFL);
        raise(atoi(signal_number));
    }
    const char* status = getenv("KZM_EXIT");
    return status ? atoi(status) : 0;
}
