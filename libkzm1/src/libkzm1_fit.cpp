// Fit identities and the setting aside of what earlier fits left.
#include "libkzm1_fit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>

#include "Q_files.h"
#include "Q_status.h"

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

static int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// Removes a folder with everything in it; symbolic links are removed, not
// followed. 0 when it is gone.
static int remove_tree(const std::string& folder)
{
    return nftw(folder.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// The entries of the analysis folder that the fit did not write.
static std::vector<std::string> derived_entries(const std::string& folder, const char* model,
                                                const std::vector<std::string>& own_suffixes)
{
    std::vector<std::string> own = {".", "..", "mi", "meta", "betaMaps", KZM1_EARLIER_FIT_FOLDER};
    for (const std::string& suffix : own_suffixes) own.push_back(model + suffix + ".nii.gz");
    std::vector<std::string> derived;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* e = readdir(dir))
            if (std::find(own.begin(), own.end(), e->d_name) == own.end()) derived.push_back(e->d_name);
        closedir(dir);
    }
    std::sort(derived.begin(), derived.end());
    return derived;
}

int kzm1_fit_set_aside_derived(const char* model, const std::vector<std::string>& own_suffixes)
{
    const std::string folder = std::string("analysis_") + model;
    const std::vector<std::string> derived = derived_entries(folder, model, own_suffixes);
    if (derived.empty()) return 0;
    const std::string aside = folder + "/" + KZM1_EARLIER_FIT_FOLDER;
    kzm1_print_text('a', "Setting aside the results of the earlier fit in %s", aside.c_str());
    struct stat st;
    if (lstat(aside.c_str(), &st) == 0 && remove_tree(aside) != 0) {
        kzm1_print_text('w', "The folder '%s' cannot be removed", aside.c_str());
        kzm1_print('c');
        return 1;
    }
    if (Q_mkdir("%s", aside.c_str()) != 0) {
        kzm1_print_text('w', "The folder '%s' cannot be made", aside.c_str());
        kzm1_print('c');
        return 1;
    }
    for (const std::string& entry : derived) {
        const std::string from = folder + "/" + entry, to = aside + "/" + entry;
        if (rename(from.c_str(), to.c_str()) != 0) {
            kzm1_print_text('w', "'%s' cannot be moved to '%s'", from.c_str(), to.c_str());
            kzm1_print('c');
            return 1;
        }
    }
    kzm1_print('o');
    return 0;
}
