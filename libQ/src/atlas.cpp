// Atlas region labels.
#include "Q_atlas.h"

#include "Q_nifti.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// The text given to any code that names no region; it equals table entry 0, so a code of 0 and a
// code outside the table read the same.
const char* const UNDEFINED_REGION = "(undefined)";

// Region names by region number; entry 0 is no region.
const char* const REGION_NAMES[180] = {
    /*   0 */ "(undefined)",
    /*   1 */ "Left precentral gyrus",
    /*   2 */ "Right precentral gyrus",
    /*   3 */ "Left superior frontal gyrus, dorsolateral",
    /*   4 */ "Right superior frontal gyrus, dorsolateral",
    /*   5 */ "Left superior frontal gyrus, orbital part",
    /*   6 */ "Right superior frontal gyrus, orbital part",
    /*   7 */ "Left middle frontal gyrus",
    /*   8 */ "Right middle frontal gyrus",
    /*   9 */ "Left middle frontal gyrus, orbital part",
    /*  10 */ "Right middle frontal gyrus, orbital part",
    /*  11 */ "Left inferior frontal gyrus, opercular part",
    /*  12 */ "Right inferior frontal gyrus, opercular part",
    /*  13 */ "Left inferior frontal gyrus, triangular part",
    /*  14 */ "Right inferior frontal gyrus, triangular part",
    /*  15 */ "Left inferior frontal gyrus, orbital part",
    /*  16 */ "Right inferior frontal gyrus, orbital part",
    /*  17 */ "Left rolandic operculum",
    /*  18 */ "Right rolandic operculum",
    /*  19 */ "Left supplementary motor area",
    /*  20 */ "Right supplementary motor area",
    /*  21 */ "Left olfactory cortex",
    /*  22 */ "Right olfactory cortex",
    /*  23 */ "Left superior frontal gyrus, medial",
    /*  24 */ "Right superior frontal gyrus, medial",
    /*  25 */ "Left superior frontal gyrus, medial orbital",
    /*  26 */ "Right superior frontal gyrus, medial orbital",
    /*  27 */ "Left gyrus rectus",
    /*  28 */ "Right gyrus rectus",
    /*  29 */ "Left insula",
    /*  30 */ "Right insula",
    /*  31 */ "Left anterior cingulate / paracingulate gyri",
    /*  32 */ "Right anterior cingulate / paracingulate gyri",
    /*  33 */ "Left median cingulate / paracingulate gyri",
    /*  34 */ "Right median cingulate / paracingulate gyri",
    /*  35 */ "Left posterior cingulate gyrus",
    /*  36 */ "Right posterior cingulate gyrus",
    /*  37 */ "Left hippocampus",
    /*  38 */ "Right hippocampus",
    /*  39 */ "Left parahippocampal gyrus",
    /*  40 */ "Right parahippocampal gyrus",
    /*  41 */ "Left amygdala",
    /*  42 */ "Right amygdala",
    /*  43 */ "Left calcarine fissure / surrounding cortex",
    /*  44 */ "Right calcarine fissure / surrounding cortex",
    /*  45 */ "Left cuneus cortex",
    /*  46 */ "Right cuneus cortex",
    /*  47 */ "Left lingual gyrus",
    /*  48 */ "Right lingual gyrus",
    /*  49 */ "Left superior occipital gyrus",
    /*  50 */ "Right superior occipital gyrus",
    /*  51 */ "Left middle occipital gyrus",
    /*  52 */ "Right middle occipital gyrus",
    /*  53 */ "Left inferior occipital gyrus",
    /*  54 */ "Right inferior occipital gyrus",
    /*  55 */ "Left fusiform gyrus",
    /*  56 */ "Right fusiform gyrus",
    /*  57 */ "Left postcentral gyrus",
    /*  58 */ "Right postcentral gyrus",
    /*  59 */ "Left superior parietal gyrus",
    /*  60 */ "Right superior parietal gyrus",
    /*  61 */ "Left inferior parietal (excluding supramarginal and angular) gyri",
    /*  62 */ "Right inferior parietal (excluding supramarginal and angular) gyri",
    /*  63 */ "Left supramarginal gyrus",
    /*  64 */ "Right supramarginal gyrus",
    /*  65 */ "Left angular gyrus",
    /*  66 */ "Right angular gyrus",
    /*  67 */ "Left precuneus",
    /*  68 */ "Right precuneus",
    /*  69 */ "Left paracentral lobule",
    /*  70 */ "Right paracentral lobule",
    /*  71 */ "Left caudate nucleus",
    /*  72 */ "Right caudate nucleus",
    /*  73 */ "Left lenticular nucleus, putamen",
    /*  74 */ "Right lenticular nucleus, putamen",
    /*  75 */ "Left lenticular nucleus, pallidum",
    /*  76 */ "Right lenticular nucleus, pallidum",
    /*  77 */ "Left thalamus",
    /*  78 */ "Right thalamus",
    /*  79 */ "Left heschl gyrus",
    /*  80 */ "Right heschl gyrus",
    /*  81 */ "Left superior temporal gyrus",
    /*  82 */ "Right superior temporal gyrus",
    /*  83 */ "Left temporal pole, superior temporal gyrus",
    /*  84 */ "Right temporal pole, superior temporal gyrus",
    /*  85 */ "Left middle temporal gyrus",
    /*  86 */ "Right middle temporal gyrus",
    /*  87 */ "Left temporal pole, middle temporal gyrus",
    /*  88 */ "Right temporal pole, middle temporal gyrus",
    /*  89 */ "Left inferior temporal gyrus",
    /*  90 */ "Right inferior temporal gyrus",
    /*  91 */ "Left cerebellum, crus I",
    /*  92 */ "Right cerebellum, crus I",
    /*  93 */ "Left cerebellum, crus II",
    /*  94 */ "Right cerebellum, crus II",
    /*  95 */ "Left cerebellum, hemispheric lobule III",
    /*  96 */ "Right cerebellum, hemispheric lobule III",
    /*  97 */ "Left cerebellum, hemispheric lobule IV / V",
    /*  98 */ "Right cerebellum, hemispheric lobule IV / V",
    /*  99 */ "Left cerebellum, hemispheric lobule VI",
    /* 100 */ "Right cerebellum, hemispheric lobule VI",
    /* 101 */ "Left cerebellum, hemispheric lobule VIIB",
    /* 102 */ "Right cerebellum, hemispheric lobule VIIB",
    /* 103 */ "Left cerebellum, hemispheric lobule VIII",
    /* 104 */ "Right cerebellum, hemispheric lobule VIII",
    /* 105 */ "Left cerebellum, hemispheric lobule IX",
    /* 106 */ "Right cerebellum, hemispheric lobule IX",
    /* 107 */ "Left cerebellum, hemispheric lobule X",
    /* 108 */ "Right cerebellum, hemispheric lobule X",
    /* 109 */ "Cerebellum, vermic lobule I / II",
    /* 110 */ "Cerebellum, vermic lobule III",
    /* 111 */ "Cerebellum, vermic lobule IV / V",
    /* 112 */ "Cerebellum, vermic lobule VI",
    /* 113 */ "Cerebellum, vermic lobule VII",
    /* 114 */ "Cerebellum, vermic lobule VIII",
    /* 115 */ "Cerebellum, vermic lobule IX",
    /* 116 */ "Cerebellum, vermic lobule X",
    /* 117 */ "Anterior commissure",
    /* 118 */ "Left anterior thalamic projections",
    /* 119 */ "Right anterior thalamic projections",
    /* 120 */ "Left arcuate network, anterior segment",
    /* 121 */ "Right arcuate network, anterior segment",
    /* 122 */ "Left arcuate network, long segment",
    /* 123 */ "Right arcuate network, long segment",
    /* 124 */ "Left arcuate network, posterior segment",
    /* 125 */ "Right arcuate network, posterior segment",
    /* 126 */ "Left striatum",
    /* 127 */ "Left median network, cingulum",
    /* 128 */ "Right striatum",
    /* 129 */ "Left inferior network, uncinate fasciculus",
    /* 130 */ "Right median network, cingulum",
    /* 131 */ "Right inferior network, uncinate fasciculus",
    /* 132 */ "Corpus callosum",
    /* 133 */ "Left cortico-spinal projections",
    /* 134 */ "Right cortico-spinal projections",
    /* 135 */ "Left face U tract",
    /* 136 */ "Right face U tract",
    /* 137 */ "Left frontal aslant tract",
    /* 138 */ "Right frontal aslant tract",
    /* 139 */ "Middle cerebellar peduncles",
    /* 140 */ "Left frontal inferior longitudinal fasciculus",
    /* 141 */ "Right frontal inferior longitudinal fasciculus",
    /* 142 */ "Left frontal orbito-polar tract",
    /* 143 */ "Right frontal orbito-polar tract",
    /* 144 */ "Left frontal superior longitudinal",
    /* 145 */ "Right frontal superior longitudinal",
    /* 146 */ "Left fronto-insular tract 1",
    /* 147 */ "Right fronto-insular tract 1",
    /* 148 */ "Left fronto-insular tract 2",
    /* 149 */ "Right fronto-insular tract 2",
    /* 150 */ "Left fronto-insular tract 3",
    /* 151 */ "Right fronto-insular tract 3",
    /* 152 */ "Left fronto-insular tract 4",
    /* 153 */ "Right fronto-insular tract 4",
    /* 154 */ "Left fronto-insular tract 5",
    /* 155 */ "Right fronto-insular tract 5",
    /* 156 */ "Left fronto-marginal tract",
    /* 157 */ "Right fronto-marginal tract",
    /* 158 */ "Left hand inferior U tract",
    /* 159 */ "Right hand inferior U tract",
    /* 160 */ "Left hand middle U tract",
    /* 161 */ "Right hand middle U tract",
    /* 162 */ "Left hand superior U tract",
    /* 163 */ "Right hand superior U tract",
    /* 164 */ "Left inferior network, inferior fronto-occipital fasciculus",
    /* 165 */ "Right inferior network, inferior fronto-occipital fasciculus",
    /* 166 */ "Left inferior network, inferior longitudinal fasciculus",
    /* 167 */ "Right inferior network, inferior longitudinal fasciculus",
    /* 168 */ "Left optic radiations",
    /* 169 */ "Right optic radiations",
    /* 170 */ "Left paracentral U tract",
    /* 171 */ "Right paracentral U tract",
    /* 172 */ "Left pons",
    /* 173 */ "Right pons",
    /* 174 */ "Left superior longitudinal fasciculus I",
    /* 175 */ "Right superior longitudinal fasciculus I",
    /* 176 */ "Left superior longitudinal fasciculus II",
    /* 177 */ "Right superior longitudinal fasciculus II",
    /* 178 */ "Left superior longitudinal fasciculus III",
    /* 179 */ "Right superior longitudinal fasciculus III",
};

// The number of table entries (180); only region numbers 0 through 179 index the table, and every
// other number falls back to UNDEFINED_REGION.
const int REGION_COUNT = sizeof REGION_NAMES / sizeof REGION_NAMES[0];

}  // namespace

// Writes into s_region the region name for an atlas code, followed by ", BA <n>" when the code's
// hundredths round to a nonzero value. The caller's buffer must hold the longest name plus that
// suffix. Example: 37.28 gives region 37 and a fraction near 0.28, so the result is "Left
// hippocampus, BA 28".
void Q_get_mni_label(char* s_region, float td12)
{
    // The integer part is the region, the hundredths the Brodmann area. A code
    // that is not finite or lies outside the int range has no region and no
    // fraction (every float that large is a whole number).
    if (!std::isfinite(td12) || std::fabs(td12) >= 2147483648.0f) {
        strcpy(s_region, UNDEFINED_REGION);
        return;
    }
    // The cast truncates toward zero, so a negative code such as -3.25 gives region -3 and
    // fraction -0.25, which makes the area -25.
    const int region = (int)td12;
    const float fraction = td12 - (float)region;
    // The hundredths are rounded, not truncated, so a float slightly below the intended value
    // still yields the right area. A fraction of 0.995 or more gives 100; for example, 5.996 gives
    // ", BA 100".
    const int area = (int)roundf(fraction * 100.0f);
    // Converting to unsigned turns any negative region into a very large number, so the single
    // comparison below rejects both negative and too-large regions.
    const unsigned int number = (unsigned int)region;
    strcpy(s_region, number < (unsigned int)REGION_COUNT ? REGION_NAMES[number] : UNDEFINED_REGION);
    // An area of 0 adds no suffix, so a whole code (or one like 2.004, whose 0.4 hundredths round
    // to 0) gives the bare name.
    if (area != 0)
        sprintf(s_region + strlen(s_region), ", BA %i", area);
}

// Loads an atlas image into *atlas through Q_load_nifti and reports dims[0] as the number of
// volumes and dims[1] as the voxels per volume. dims must hold at least two entries.
void Q_load_atlas_nifti(const char* path, float** atlas, unsigned int* dims)
{
    nifti_1_header hdr;
    // The counts are zeroed first, so any count the loader does not set reads as empty below.
    int volumes = 0;
    int length = 0;
    // The path is passed as the argument of a "%s" format, so characters such as '%' in it are
    // taken literally.
    Q_load_nifti(&hdr, &volumes, &length, atlas, "%s", path);
    // If either count is zero or negative, both dims are set to 0, so a caller never sees one
    // dimension without the other.
    const bool empty = volumes <= 0 || length <= 0;
    dims[0] = empty ? 0u : (unsigned int)volumes;
    dims[1] = empty ? 0u : (unsigned int)length;
}

// ---------------------------------------------------------------- the atlas of a grid

namespace {

// The voxel sizes for which the share folder holds an atlas.
const int ATLAS_VOXEL_SIZES[] = {2, 4, 6, 8};

// Builds the share path of the atlas for a voxel size in millimetres. For example, root "R" and 2
// give "R/share/atlas_aal_wmt_2mm.nii.gz".
std::string atlas_file(const char* root, long mm)
{
    return std::string(root) + "/share/atlas_aal_wmt_" + std::to_string(mm) + "mm.nii.gz";
}

}  // namespace

// Returns the path of the atlas whose grid matches the map, or "" with *refusal holding the
// reason. It first tries the atlas for the map's own voxel size and refuses outright if that
// atlas's sform_code differs from the map's. It accepts that atlas when Q_same_grid holds.
// Otherwise the refusal lists the grid of every atlas that can be read.
std::string Q_atlas_of_grid(const char* root, const nifti_1_header& map, const char* map_name,
                            std::string* refusal)
{
    // The voxel size is taken only from the x scale of the sform's first row. The absolute value
    // is used because a flipped axis has a negative scale: -2.0 gives 2.
    const float size = std::fabs(map.srow_x[0]);
    // Sizes outside 0.5 to 100, and NaN (all comparisons false), give mm 0, which names a file not
    // among ATLAS_VOXEL_SIZES. In range, the size is rounded: 1.9 gives 2, 2.6 gives 3.
    const long mm = size >= 0.5f && size <= 100.0f ? std::lround(size) : 0;
    const std::string own = atlas_file(root, mm);
    nifti_1_header atlas;
    // If this header cannot be read, the code goes straight to listing the other atlases.
    if (Q_read_nifti_header(&atlas, "%s", own.c_str())) {
        // A different space is refused before the grids are compared, and the listing below is not
        // built.
        if (atlas.sform_code != map.sform_code) {
            *refusal = "The images are in different space: '" + std::string(map_name) + "' is in " +
                       Q_space_grid_text(map) + ", the atlas '" + own + "' of its voxel size in " +
                       Q_space_grid_text(atlas);
            return "";
        }
        // On a match, *refusal is left untouched and the own atlas path is returned.
        if (Q_same_grid(atlas, map)) return own;
    }
    // The grids of the readable atlases, joined by "; ", each prefixed with its file path, for the
    // refusal message.
    std::string grids;
    // All four sizes are tried, including the map's own size again, and unreadable files are
    // skipped. For example, with only the 2 mm and 4 mm files readable, the list holds two
    // entries.
    for (const int each : ATLAS_VOXEL_SIZES) {
        const std::string file = atlas_file(root, each);
        if (!Q_read_nifti_header(&atlas, "%s", file.c_str())) continue;
        grids += (grids.empty() ? "" : "; ") + file + ": " + Q_grid_text(atlas);
    }
    // With no atlas readable at all, the message names the share folder instead of listing grids.
    if (grids.empty()) grids = "no atlas in " + std::string(root) + "/share";
    *refusal = "The map '" + std::string(map_name) + "' lies on a grid of " + Q_grid_text(map) +
               ", which no atlas has (" + grids + ")";
    // Every path that returns "" sets *refusal first, so callers can test the path for emptiness
    // alone.
    return "";
}
