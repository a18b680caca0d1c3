// Fuzzing harness of the study-table loader: the input is the content of
// kzm_table.txt. A table that loads is then used as the model commands use
// it: its variables, the studies included by up to four moderators and a
// filter (the variables after "study", "n1" and "n2", in table order) and
// the design of those studies.
#include <gsl/gsl_matrix.h>

#include <vector>

#include "Q_matrix.h"
#include "Q_table.h"
#include "fuzz_support.h"
#include "libkzm1_common.h"
#include "libkzm1_lm_execute.h"
#include "libkzmtable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::run_in_folder([&] {
        fuzz::write_file("kzm_table.txt", data, size);
        kzmtable_load("kzm_table.txt");

        // Room for "(none)" and every variable.
        std::vector<const char*> room(static_cast<size_t>(Q_table_nrow(get_kzm_table())) + 1);
        const char** variables = room.data();
        kzmtable_get_variables_indicator(variables);
        const int count = kzmtable_get_variables(variables);
        // variables[0] is "(none)"; the moderators follow, the last one also
        // serves as the filter when there are more than four.
        const char* v[5] = {"", "", "", "", ""};
        for (int i = 1; i < count && i <= 5; i++) v[i - 1] = variables[i];
        const char* filter = count > 5 ? v[4] : "";
        static int studies[KZM1_MAX_STUDIES];
        const int k = kzm1_get_included(studies, v[0], v[1], v[2], v[3], filter);
        if (k < 1) return;
        gsl_matrix* design = kzm1_lm_design("fuzz", k, studies, v[0], v[1], v[2], v[3]);
        if (design) Q_free_matrix(design);
    });
    return 0;
}
