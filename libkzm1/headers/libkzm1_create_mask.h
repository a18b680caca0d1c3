// Region-of-interest masks of a model: the voxel at a coordinate, or the
// voxels of an atlas region, within the study mask, written as
// "analysis_<model>/masks/mask_<name>.nii.gz" (1 inside, 0 outside, intent 0)
// for the extraction command.
#ifndef LIBKZM1_CREATE_MASK_H
#define LIBKZM1_CREATE_MASK_H

// byCoordinate non-zero: the mask of the grid voxel that holds the MNI point
// (xOrLabel, y, z) in mm; it must lie two voxels inside every face of the
// grid and inside the study mask. byCoordinate zero: the mask of atlas label
// xOrLabel (0: the whole study mask) at the model's voxel size. The last
// argument is not used. Returns 0 when the mask was written; -1 when the
// command stopped (no configuration or model, a name that cannot be a file
// name, a coordinate or label with no voxel in the study mask). A label mask
// of a model without voxel size ends the process with status 1.
int kzm1_create_roimask(const char* model, const char* name, int byCoordinate, int xOrLabel, int y,
                        int z, int ignored);

#endif
