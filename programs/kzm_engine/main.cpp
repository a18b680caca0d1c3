// kzm_engine: runs one named analysis command of the analysis library on one
// data folder:
//
//     kzm_engine <command> <field>,<field>,... [-d <data folder>] [-s <folder>]
//
// Each handler converts the fields that its operation needs and calls it.
#include <cstdio>

#include "Q_status.h"
#include "Q_table.h"
#include "libkzm1_engine.h"
#include "libkzmtable.h"

// Nothing in this program reads arguments through the library's reader.
void Q_print_usage_and_exit() {}

namespace {

// The column count of the study table: the number of studies plus one.
void get_ncol(char**, int) { printf("%i\n", Q_table_ncol(get_kzm_table())); }

// In the order in which the command word is compared.
const kzm_engine_command COMMANDS[] = {
    {"get_ncol", get_ncol},
};

}  // namespace

int main(int argc, char** argv)
{
    return kzm_engine_main(argc, argv, COMMANDS, sizeof COMMANDS / sizeof COMMANDS[0]);
}
