// The linear-model result maps in the global map list.
#include "libkzm1_lm_start.h"

#include "libkzm1_state.h"

// Adds a map named prefix then suffix to the global map list and returns its array.
float* kzm1_lm_add_map(const char* prefix, const char* suffix, int n)
{
    // An n of zero gives the map the study mask's voxel count.
    const int length = n != 0 ? n : *get_kzm1_length();
    return kzm1_add_map(get_kzm_maps(), get_kzm_vs_maps(), length, get_kzm1_vpv_maps(), "%s%s",
                        prefix, suffix);
}

void kzm1_lm_discard_map(const char* prefix, const char* suffix)
{
    // Looks up the same prefix-then-suffix name in the global map list.
    kzm1_discard_map(get_kzm_maps(), get_kzm_vs_maps(), get_kzm1_vpv_maps(), "%s%s", prefix,
                     suffix);
}
