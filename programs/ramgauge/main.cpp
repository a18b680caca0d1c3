// ramgauge: prints, in the data folder, an estimate of the memory that the
// permutation test of a model needs, without running the test.
//
//     ramgauge model_name [#perms(1000)] [#threads(1)]
//
// Result: 0 after the estimate; -100 without a model name; -1 when the model
// configuration cannot be loaded; -2 when it has no model of that name.
#include "libkzm1_conf.h"
#include "libkzm1_perm_mem.h"
#include "libkzmtable.h"

#include <cstdio>
#include <cstdlib>

// Nothing in this program reads arguments through the library's reader.
void Q_print_usage_and_exit() {}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "Error. Usage %s model_name [#perms(1000)] [#threads(1)]\n", argv[0]);
        return -100;
    }
    const char* name = argv[1];
    // Numbers that cannot be read count as 0; 0 threads take the model's count.
    const unsigned int perms = argc > 2 ? (unsigned int)strtoul(argv[2], nullptr, 10) : 1000;
    const unsigned int threads = argc > 3 ? (unsigned int)strtoul(argv[3], nullptr, 10) : 1;

    RuvoKzmConf conf;
    int status = 0;
    RuvoKzmModelConf* model = kzm1_load_model(conf, name, "MLE and MI", &status);
    if (model == nullptr) return status;  // -1 no configuration, -2 no such model
    kzmtable_load("kzm_table.txt");

    const long long bytes = kzm1_perm_mem_required(model, perms, threads);
    char s_bytes[16];
    pretty_bytes(s_bytes, bytes);
    printf("Mem required: %lld (%s)\n", bytes, s_bytes);
    return 0;
}
