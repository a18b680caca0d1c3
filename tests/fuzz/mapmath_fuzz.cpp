// Fuzzing harness of mapmath's command line: mapmath runs in this process.
// The input's first line holds the words after the program name; the rest
// is the content of the map that the words may name as "a" or "b" (the same
// map under both names): "a.nii.gz" and "b.nii.gz" when it begins as a gzip
// stream, else "a.nii" and "b.nii". Lines whose words hold a "/" are
// skipped, so every file that mapmath writes stays in the input's folder.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzz_support.h"

// The program itself, with its main renamed.
#define main mapmath_main
#include "../../programs/mapmath/main.cpp"
#undef main

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string line, map;
    fuzz::split_first_line(data, size, &line, &map);
    const std::vector<std::string> words = fuzz::words_of(line);
    for (const std::string& w : words)
        if (w.find('/') != std::string::npos) return 0;
    fuzz::run_in_folder([&] {
        const bool gzip = map.size() >= 2 && map[0] == '\x1f' && map[1] == '\x8b';
        const std::string ending = gzip ? ".nii.gz" : ".nii";
        fuzz::write_file("a" + ending, map);
        if (link(("a" + ending).c_str(), ("b" + ending).c_str()) != 0) abort();
        fuzz::Argv argv("mapmath", words);
        mapmath_main(argv.argc(), argv.argv());
    });
    return 0;
}
