// Fit identities and the setting aside of what earlier fits left.
#include "libkzm1_fit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include <dirent.h>
#include <sys/stat.h>

#include "Q_files.h"
#include "Q_lock.h"
#include "Q_outset.h"
#include "Q_status.h"
#include "libkzm1_common.h"

const char KZM1_EARLIER_FIT_FOLDER[] = "earlier_fit";

// Every identity starts with this text; descriptions without it are not ones.
static const char IDENTITY_START[] = "kzm fit ";

std::string kzm1_fit_new_identity()
{
    const time_t now = time(nullptr);
    struct tm t;
    gmtime_r(&now, &t);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &t);
    std::random_device source;
    char identity[80];
    snprintf(identity, sizeof identity, "%s%s-%08x", IDENTITY_START, stamp, static_cast<unsigned>(source()));
    return identity;
}

void kzm1_fit_stamp(nifti_1_header* hdr, const std::string& identity)
{
    memset(hdr->descrip, 0, sizeof hdr->descrip);
    memcpy(hdr->descrip, identity.data(), std::min(identity.size(), sizeof hdr->descrip - 1));
}

std::string kzm1_fit_identity_of(const std::string& map)
{
    nifti_1_header hdr;
    if (!Q_read_nifti_header(&hdr, "%s", map.c_str())) return "";
    const std::string text(hdr.descrip, strnlen(hdr.descrip, sizeof hdr.descrip));
    return text.compare(0, strlen(IDENTITY_START), IDENTITY_START) == 0 ? text : "";
}

std::string kzm1_fit_signature(const std::string& file)
{
    struct stat st;
    if (stat(file.c_str(), &st) != 0) return "";
    char place[128];
    snprintf(place, sizeof place, " %llu:%llu:%lld:%lld.%09ld", (unsigned long long)st.st_dev,
             (unsigned long long)st.st_ino, (long long)st.st_size, (long long)st.st_mtim.tv_sec,
             st.st_mtim.tv_nsec);
    return kzm1_fit_identity_of(file) + place;
}

int kzm1_fit_check_same(const std::vector<std::string>& maps)
{
    std::string first_map, first;
    for (const std::string& map : maps) {
        const std::string identity = kzm1_fit_identity_of(map);
        if (identity.empty()) continue;
        if (first.empty()) {
            first_map = map;
            first = identity;
        } else if (identity != first) {
            kzm1_print_text('w',
                            "'%s' (%s) and '%s' (%s) come from different fits of the model: "
                            "make the derived maps again from the model's last fit",
                            first_map.c_str(), first.c_str(), map.c_str(), identity.c_str());
            kzm1_print('c');
            return 1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Setting aside

// The entries of the analysis folder that the fit did not write. Entries
// that are a run's work in progress (a staging folder, a file being
// written) stay with their run.
static std::vector<std::string> derived_entries(const std::string& folder, const char* model,
                                                const std::vector<std::string>& own_suffixes)
{
    std::vector<std::string> own = {".", "..", "mi", "meta", "betaMaps", KZM1_EARLIER_FIT_FOLDER};
    for (const std::string& suffix : own_suffixes) own.push_back(model + suffix + ".nii.gz");
    std::vector<std::string> derived;
    std::string name;
    long number = 0;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* e = readdir(dir))
            if (std::find(own.begin(), own.end(), e->d_name) == own.end() &&
                !Q_temporary_parts(e->d_name, &name, &number))
                derived.push_back(e->d_name);
        closedir(dir);
    }
    std::sort(derived.begin(), derived.end());
    return derived;
}

int kzm1_fit_set_aside_derived(const char* model, const std::vector<std::string>& own_suffixes)
{
    const std::string folder = std::string("analysis_") + model;
    // The setting aside is one output set of the analysis folder: the earlier
    // "earlier_fit" goes and every derived entry moves into a new one, all
    // or nothing, whatever ends the run on the way.
    Q_output_set* set = kzm1_begin_results(folder);
    if (set == nullptr) return 1;
    // What a command puts in the folder waits until the entries are listed
    // and moved.
    Q_folder_lock writing(true);
    const std::vector<std::string> derived = derived_entries(folder, model, own_suffixes);
    if (derived.empty()) {
        Q_set_abandon(set);
        return 0;
    }
    const std::string aside = folder + "/" + KZM1_EARLIER_FIT_FOLDER;
    kzm1_print_text('a', "Setting aside the results of the earlier fit in %s", aside.c_str());
    Q_set_retire(set, KZM1_EARLIER_FIT_FOLDER);
    for (const std::string& entry : derived)
        Q_set_move(set, entry, std::string(KZM1_EARLIER_FIT_FOLDER) + "/" + entry);
    if (kzm1_commit_results(set, "of the earlier fit in '" + folder + "' (set aside in '" + aside + "')") != 0)
        return 1;
    kzm1_print('o');
    return 0;
}
