// Stands in for mapmath in tests: appends its arguments (one per line, then a
// line "--") to the file named by KZM_STUB_RECORD, prints one line on
// standard output and ends with the status given in KZM_STUB_STATUS, or by
// the signal given in KZM_STUB_SIGNAL.
#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    const char* record = getenv("KZM_STUB_RECORD");
    if (record != nullptr) {
        FILE* f = fopen(record, "a");
        if (f == nullptr) return 99;
        for (int i = 1; i < argc; i++) fprintf(f, "%s\n", argv[i]);
        fprintf(f, "--\n");
        if (fclose(f) != 0) return 99;
    }
    printf("stub mapmath ran\n");
    fflush(stdout);
    if (const char* signal_number = getenv("KZM_STUB_SIGNAL")) {
        signal(atoi(signal_number), SIG_DFL);
        raise(atoi(signal_number));
    }
    const char* status = getenv("KZM_STUB_STATUS");
    return status ? atoi(status) : 0;
}
