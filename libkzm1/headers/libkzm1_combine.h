// Combination of several statistical maps of one study into one study image,
// with the variance-reduction file by which the later steps scale the
// variance of that study.
#ifndef LIBKZM1_COMBINE_H
#define LIBKZM1_COMBINE_H

// name: the output map (".nii.gz" appended when missing); r: the assumed
// correlation between the input maps; n: the number of fields of the field
// table, whose fields 2 to n - 1 name the m = n - 2 input maps. Checks that
// there are at least two inputs, that each exists, that the output is none of
// them and that all hold one kind of statistic (the same intent code and, for
// t maps, the same degrees of freedom), then writes the mean of the maps (a t
// map with those degrees of freedom when the inputs are t maps, else a map
// without statistic) and, after it, "<name>.var_reduction.txt", the factor
// (1 + (m - 1) r) / m with "%f" and no newline. Returns 0 when the command
// reached its end, non-zero when it stopped (a `w` and a `c` line) before
// anything was written.
int kzm1_combine(const char* name, float r, float n, char** fields);

#endif
