// Combination of maps: the mean by mapmath runs, then the variance-reduction
// file.
#include "libkzm1_combine.h"

#include <cstdio>
#include <string>
#include <vector>

#include "Q_files.h"
#include "Q_nifti.h"
#include "Q_status.h"
#include "Q_strings.h"
#include "libkzm1_common.h"

// Stops the command unfinished with the reason.
static int combine_refused(const std::string& reason)
{
    kzm1_print_text('w', "%s", reason.c_str());
    kzm1_print('c');
    return 1;
}

// Writes the factor; the library's output replaces the file only when the
// write is complete, so the file is either the old one or the new one.
static void write_var_reduction(const std::string& path, float factor)
{
    FILE* file = Q_openw_or_die("%s", path.c_str());
    const bool written = fprintf(file, "%f", factor) >= 0;
    if (fclose(file) != 0 || !written) Q_error("File '%s' not writable", path.c_str());
}

int kzm1_combine(const char* name, float r, float n, char** fields)
{
    const int m = static_cast<int>(n) - 2;
    if (name[0] == '\0') return combine_refused("The combination needs a name for its map");
    if (m < 2) return combine_refused("The combination '" + std::string(name) + "' needs at least two maps");
    // The factor is a variance ratio: r must make it positive and at most 1.
    if (!(r <= 1.0f && r > -1.0f / static_cast<float>(m - 1)))
        return combine_refused("The correlation of the combined maps must lie above " +
                               std::to_string(-1.0 / (m - 1)) + " and at most 1 for " +
                               std::to_string(m) + " maps");
    for (int i = 2; i < m + 2; i++)
        if (!Q_nifti_exists("%s", fields[i]))
            return combine_refused("Map '" + std::string(fields[i]) + "' not found");

    // The sum accumulates in a temporary map and the mean replaces the output
    // only when it is complete.
    kzm1_temp_maps temps;
    const std::string sum = temps.add("foosum"), mean = temps.add("foomean");
    std::vector<std::vector<std::string>> steps = {{fields[2], "-add", fields[3], sum}};
    for (int i = 4; i < m + 2; i++) steps.push_back({sum, "-add", fields[i], sum});
    steps.push_back({sum, "-div", std::to_string(m), mean});
    if (int status = kzm1_mapmath_steps(steps)) return status;
    // The study's name without the extension names both files, as the
    // preprocessing and the fit look them up.
    std::string study = name;
    if (Q_endsWith(name, ".nii.gz")) study.resize(study.size() - 7);
    const std::string target = study + ".nii.gz";
    if (Q_mv((mean + ".nii.gz").c_str(), target.c_str()) != 0) {
        temps.remove_all();
        Q_error("File '%s' not writable", target.c_str());
    }

    kzm1_print_text('a', "Creating variance reduction text file to later correctly estimate the variance");
    write_var_reduction(study + ".var_reduction.txt", (static_cast<float>(m - 1) * r + 1.0f) / m);
    kzm1_print('o');
    kzm1_print('d');
    return 0;
}
