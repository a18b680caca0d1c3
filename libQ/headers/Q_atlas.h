// Atlas region labels: the English name of an atlas region code.
//
// An atlas voxel holds a region code as a float: its integer part is the
// region number (1 to 116 grey-matter regions, 117 to 179 white-matter tracts,
// 0 none) and its hundredths, where present, a Brodmann area.
#ifndef Q_ATLAS_H
#define Q_ATLAS_H

#include <string>

#include "Q_nifti.h"

// Room a name buffer needs: the longest region name (66 characters), the
// Brodmann suffix ", BA " with any int, and the terminating zero.
enum { Q_MNI_LABEL_SIZE = 96 };

// Writes the name of region code `td12` into `s_region` (at least
// Q_MNI_LABEL_SIZE characters); a Brodmann area other than 0 appends ", BA %i".
// Codes outside 1 .. 179, and codes that are not finite, name "(undefined)".
void Q_get_mni_label(char* s_region, float td12);

// Reads the image `path` into the volume array `atlas` (one pointer per volume,
// each volume allocated here and owned by the caller) and stores the volume
// count in dims[0] and the voxel count of one volume in dims[1]; both are 0
// when the image has no volume. Failures end the program.
void Q_load_atlas_nifti(const char* path, float** atlas, unsigned int* dims);

// The atlas of a map's grid, from the share folder of the install root:
// "<root>/share/atlas_aal_wmt_<mm>mm.nii.gz" of the map's voxel size (made for
// 2, 4, 6 and 8 mm) when it lies on the map's grid. Returns its path;
// otherwise "" and *refusal receives the reason: "The images are in different
// space" for a map in another space than that atlas, or "The map '<name>' lies
// on a grid of <grid>, which no atlas has (<each atlas>: <its grid>; ...)".
// Reads the headers only.
std::string Q_atlas_of_grid(const char* root, const nifti_1_header& map, const char* map_name,
                            std::string* refusal);

#endif
