// The linear-model result maps in the global map list: adding and removing
// one map named by a prefix and a suffix.
#ifndef LIBKZM1_LM_START_H
#define LIBKZM1_LM_START_H

// Adds a zeroed map named prefix + suffix with n values (the grid's voxel
// count when n is 0) to the global map list and returns its data. A name that
// already exists gets a new zeroed buffer in its slot.
float* kzm1_lm_add_map(const char* prefix, const char* suffix, int n);
// Removes the map named prefix + suffix from the global map list; a name
// that is not there is fatal.
void kzm1_lm_discard_map(const char* prefix, const char* suffix);

#endif
