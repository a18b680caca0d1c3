// Study inputs of preprocessing: peak files and t-map images.
#include "libkzm1_pp_inputs.h"

#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Q_files.h"
#include "Q_grid.h"
#include "Q_stats.h"
#include "Q_status.h"
#include "Q_table.h"
#include "libkzm1_state.h"
#include "libkzmtable.h"

// Stored instead of an effect size for a peak given only as a sign (a P or N word). These values
// are not added to the positive or negative sums, so they never enter the means.
const float KZM1_PP_SIGN_POSITIVE = 999.0f;
const float KZM1_PP_SIGN_NEGATIVE = -999.0f;

namespace {

// Rewrites the voxel's coordinates in place.
typedef void (*SpaceConversion)(voxel*);

// The inputs of a study in the order they are tried; a peak file's space word
// names its conversions into the template's MNI space.
struct InputKind {
    // Appended to the study name when looking for the file, so "s1" with ".spm_mni.txt" gives
    // "s1.spm_mni.txt".
    const char* suffix;
    // Null for the image and no-peaks entries, so space_kind never matches them.
    const char* space;
    // Applied first, then second; a null pointer skips that step, so "other_mni" needs no
    // conversion at all.
    SpaceConversion first, second;
};
// Order matters: kzm1_pp_study_input returns the first entry whose file exists, so an image wins
// over any peak file. The returned index is the input code that callers compare with
// KZM1_PP_INPUT_IMAGE and KZM1_PP_INPUT_NO_PEAKS.
const InputKind INPUTS[] = {
    {".nii.gz", nullptr, nullptr, nullptr},
    {".spm_mni.txt", "spm_mni", Q_spmMni2otherMni, nullptr},
    {".fsl_mni.txt", "fsl_mni", Q_fslMni2otherMni, nullptr},
    {".other_mni.txt", "other_mni", nullptr, nullptr},
    {".spm_brett.txt", "spm_brett", Q_brett2mni, Q_spmMni2otherMni},
    {".fsl_brett.txt", "fsl_brett", Q_brett2mni, Q_fslMni2otherMni},
    {".other_brett.txt", "other_brett", Q_brett2mni, nullptr},
    {".spm_tal.txt", "spm_tal", Q_otherTal2otherMni, Q_spmMni2otherMni},
    {".fsl_tal.txt", "fsl_tal", Q_otherTal2otherMni, Q_fslMni2otherMni},
    {".other_tal.txt", "other_tal", Q_otherTal2otherMni, nullptr},
    {".no_peaks.txt", nullptr, nullptr, nullptr},
};
// Eleven entries.
const int N_INPUTS = sizeof INPUTS / sizeof INPUTS[0];

const InputKind* space_kind(const char* space)
{
    // Linear search by space word; entries whose space is null are passed over.
    for (const InputKind& k : INPUTS)
        if (k.space && strcmp(k.space, space) == 0) return &k;
    Q_error("Unknown coordinate space '%s'", space);
}

// A millimetre coordinate: truncated toward zero, saturating at the ends of
// the 16-bit range so that a far peak never wraps into the grid. False when
// the field is no number that is finite in single precision.
bool read_coordinate(const char* field, int16_t* mm)
{
    float x;
    // Text, a missing cell or a non-finite value all give false here, before any clamping.
    if (Q_cell_float(field, &x) != Q_CELL_NUMBER) return false;
    *mm = x >= INT16_MAX ? INT16_MAX : x <= INT16_MIN ? INT16_MIN : (int16_t)x;
    return true;
}

float effect_from_t(float t, int n1, int n2)
{
    // A zero n2 marks a one-sample study and uses the one-sample d; otherwise the two-group d from
    // both sample sizes.
    return n2 != 0 ? Q_d_from_t_two(t, (float)n1, (float)n2) : Q_d_from_t_one(t, (float)n1);
}

// Hedges' J from the log-gamma values of single-precision arguments.
float hedges_j(double a, double b)
{
    // The ratio Γ(a)/Γ(b) is taken as the exponential of the difference of the log-gammas, which
    // avoids overflowing Γ for large samples. The difference is formed in single precision.
    const float lg = Q_loggamma((float)a) - Q_loggamma((float)b);
    return (float)std::exp((double)lg);
}

// The files that a study may have, in the order they are tried:
// "'<name>.nii.gz', '<name>.spm_mni.txt', ... or '<name>.no_peaks.txt'".
std::string input_file_list(const char* name)
{
    std::string list;
    for (int k = 0; k < N_INPUTS; k++) {
        // The first file gets no separator, and the last one gets " or ": with eleven suffixes, k
        // = 10 takes " or " and k = 1 to 9 take ", ".
        if (k > 0) list += k + 1 < N_INPUTS ? ", " : " or ";
        list += std::string("'") + name + INPUTS[k].suffix + "'";
    }
    return list;
}

}  // namespace

const char* kzm1_pp_input_suffix(int input)
{
    // No range check: input must be a valid index such as a non-NONE result of
    // kzm1_pp_study_input.
    return INPUTS[input].suffix;
}

int kzm1_pp_study_input(const char* name, const char** p_space)
{
    for (int k = 0; k < N_INPUTS; k++)
        if (Q_file_exists_2(name, INPUTS[k].suffix)) {
            // Set to null for an image or no-peaks file, which are found but have no space.
            if (p_space) *p_space = INPUTS[k].space;
            return k;
        }
    return KZM1_PP_INPUT_NONE;
}

void kzm1_pp_read_peaks_from_one(char* name, const char* space, int n1, int n2, float* meanPos,
                                 float* meanNeg, int* count, voxel* voxels, float* values)
{
    const InputKind* kind = space_kind(space);
    // The path rebuilt from the space word matches the suffix ".<space>.txt" that the table lists.
    FILE* f = Q_openr_or_die("%s.%s.txt", name, space);
    std::vector<char> line(Q_BUFFER);
    float sumPos = 0, sumNeg = 0;
    int nPos = 0, nNeg = 0, n = 0;
    *count = 0;
    // The line read by the call that returns EOF is still split and handled before the loop stops,
    // so a last line is not lost.
    int last = 0, number = 0;
    std::vector<char*> fields;
    // Undecided until the first non-empty line fixes tab or comma for the rest of the file.
    Q_separator separator = Q_SEPARATOR_UNDECIDED;
    while (last != EOF) {
        last = Q_scan_line(f, line.data(), &number);
        // The fields as the study table's are cut, by the separator of the
        // first peak line: an empty field between two tabs or commas counts,
        // so a line with one is refused, not read with its values moved one
        // place, and a decimal comma in a tab-separated file is no number.
        Q_table_fields(line.data(), &separator, &fields);
        // Blank lines carry no fields and are skipped without counting as peaks.
        if (fields.empty()) continue;
        const int nFields = (int)fields.size();
        // Exactly x, y, z and a value.
        if (nFields != 4) {
            fclose(f);
            Q_error("File '%s.%s.txt' does not appear to have correct coordinates: too %s tokens (%i) "
                    "on line %d",
                    name, space, nFields > 4 ? "many" : "few", nFields, number);
        }
        // Checked before storing, so at most KZM1_PP_MAX_PEAKS entries go into the caller's block,
        // the block size that kzm1_pp_read_peaks_from_all reserves.
        if (n == KZM1_PP_MAX_PEAKS) {
            fclose(f);
            Q_error("File '%s.%s.txt' has too many peaks", name, space);
        }
        int16_t xyz[3];
        for (int a = 0; a < 3; a++)
            if (!read_coordinate(fields[a], &xyz[a])) {
                fclose(f);
                Q_error("File '%s.%s.txt' does not appear to have correct coordinates: coordinate '%s' "
                        "on line %d is not a finite number",
                        name, space, fields[a], number);
            }
        // The fourth field: a t value (a number, which must be finite in
        // single precision), or the sign of a peak reported without one (a
        // word starting with P or N; "nan" and "inf" are numbers that are
        // not finite, and refused).
        float value, t = 0;
        const Q_cell_kind read = Q_cell_float(fields[3], &t);
        // Only a cell that is not a number may be read as a sign word; "P1.5" is text starting
        // with P and counts as positive.
        const bool word = read == Q_CELL_TEXT || read == Q_CELL_MISSING;
        const char sign = fields[3][0];
        if (word && (sign == 'P' || sign == 'p')) {
            value = KZM1_PP_SIGN_POSITIVE;
        } else if (word && (sign == 'N' || sign == 'n')) {
            value = KZM1_PP_SIGN_NEGATIVE;
        } else {
            // A cell that is neither a number nor a P/N word becomes NaN, so the check below
            // refuses it. A value of 0 is refused as well, because a zero effect has no sign.
            value = read == Q_CELL_NUMBER ? effect_from_t(t, n1, n2) : NAN;
            if (value == 0 || !std::isfinite(value)) {
                fclose(f);
                Q_error("File '%s.%s.txt' does not appear to have correct coordinates: unsupported t "
                        "value '%s' on line %d",
                        name, space, fields[3], number);
            }
            // Signed effects go to separate sums, so each mean below keeps its sign.
            if (value > 0) {
                sumPos += value;
                nPos++;
            } else {
                sumNeg += value;
                nNeg++;
            }
        }
        voxel v = {xyz[0], xyz[1], xyz[2]};
        // The truncated millimetre coordinates are converted into the template's space before they
        // are stored.
        if (kind->first) kind->first(&v);
        if (kind->second) kind->second(&v);
        voxels[n] = v;
        values[n] = value;
        n++;
    }
    fclose(f);
    // A file without peaks is more often a mistake than a study that found
    // none, for which the "no peaks" file exists.
    if (n == 0)
        kzm1_print_text('i', "File '%s.%s.txt' holds no peaks: study '%s' enters as a study without "
                             "peaks (a '%s.no_peaks.txt' file says that on purpose)",
                        name, space, name, name);
    *count = n;
    *meanPos = nPos ? sumPos / nPos : 0;
    *meanNeg = nNeg ? sumNeg / nNeg : 0;
}

int kzm1_pp_read_peaks_from_all(int* counts, voxel* voxels, float* values, float* meanPos,
                                float* meanNeg, int n1Row, int n2Row, int studyRow)
{
    char** t = get_kzm_table();
    // The first column holds row labels, so a table with 5 columns has 4 studies.
    const int k = Q_table_ncol(t) - 1;
    for (int i = 0; i < k; i++) {
        kzm1_print('.');
        char* name = TABLE(t, studyRow, i + 1);
        const int n1 = kzmtable_subjects(TABLE(t, n1Row, i + 1));
        // A negative row index means there is no second group, and n2 = 0 selects the one-sample
        // formulas.
        const int n2 = n2Row >= 0 ? kzmtable_subjects(TABLE(t, n2Row, i + 1)) : 0;
        // Zeroed first, so image and no-peaks studies leave zero counts and zero means.
        counts[i] = 0;
        meanPos[i] = meanNeg[i] = 0;
        const char* space = nullptr;
        const int input = kzm1_pp_study_input(name, &space);
        if (input == KZM1_PP_INPUT_NONE)
            Q_error("File %s not found", input_file_list(name).c_str());
        // A folder named like an input passes the existence test, so it is refused here.
        if (Q_dir_exists("%s%s", name, kzm1_pp_input_suffix(input)))
            Q_error("Study input '%s%s' is a folder, not a file", name, kzm1_pp_input_suffix(input));
        if (input == KZM1_PP_INPUT_IMAGE || input == KZM1_PP_INPUT_NO_PEAKS) continue;
        // Each study owns a fixed block of KZM1_PP_MAX_PEAKS slots; study 3 starts at 3 ×
        // KZM1_PP_MAX_PEAKS. The product is taken in size_t so that it does not overflow int.
        const size_t slot = (size_t)KZM1_PP_MAX_PEAKS * (size_t)i;
        kzm1_pp_read_peaks_from_one(name, space, n1, n2, &meanPos[i], &meanNeg[i], &counts[i],
                                    voxels + slot, values + slot);
    }
    return k;
}

// ---------------------------------------------------------------- images

int kzm1_pp_image_coefficients(int n1, int n2, float factor, float* k1, float* k2)
{
    if (n2 != 0) {
        const int N = n1 + n2;
        *k1 = (float)((1.0 / n1 + 1.0 / n2) * factor);
        const float J = hedges_j((N - 3) / 2.0, (N - 2) / 2.0);
        *k2 = (float)(1 - (N - 4) / 2.0 * (double)(J * J));
        // The degrees of freedom: N − 2, for example 18 for two groups of 10.
        return N - 2;
    }
    *k1 = factor / n1;
    const float J = hedges_j((n1 - 2) / 2.0, (n1 - 1) / 2.0);
    *k2 = (float)(1 - (n1 - 3) / 2.0 * (double)(J * J));
    return n1 - 1;
}

double kzm1_var_reduction(const char* name)
{
    FILE* f = Q_openr("%s.var_reduction.txt", name);
    // A missing file means no reduction, so the factor is 1.
    if (!f) return 1;
    std::vector<char> line(Q_BUFFER);
    // If nothing is read the line stays empty and is refused below instead of reading stale text.
    line[0] = '\0';
    Q_scan(f, line.data());
    fclose(f);
    Q_trim(line.data());
    double factor = 0;
    // The negated test also refuses NaN, for which factor > 0 is false.
    if (Q_cell_double(line.data(), &factor) != Q_CELL_NUMBER || !(factor > 0))
        Q_error("File '%s.var_reduction.txt', line 1: '%s' is not a positive variance factor", name,
                line.data());
    return factor;
}

float kzm1_pp_var_factor(const char* name)
{
    return (float)kzm1_var_reduction(name);
}

bool kzm1_pp_peek_nifti(const char* path, nifti_1_header* p_hdr)
{
    errno = 0;
    gzFile f = gzopen(path, "rb");
    Q_nifti_check_gz_memory(f, path);
    if (!f) return false;
    // Only the header bytes are read, not the image.
    const int got = gzread(f, p_hdr, sizeof *p_hdr);
    Q_nifti_check_gz_memory(f, path);
    gzclose(f);
    if (got != (int)sizeof *p_hdr) return false;
    // 348 is the NIfTI-1 header size. A different value may be a header of the other byte order,
    // so the field is swapped and tested again.
    if (p_hdr->sizeof_hdr == 348) return true;
    Q_swap_endian_int(&p_hdr->sizeof_hdr);
    if (p_hdr->sizeof_hdr != 348) return false;
    // Only the fields that kzm1_pp_check_image reads are swapped.
    for (short& d : p_hdr->dim) Q_swap_endian_short(&d);
    Q_swap_endian_short(&p_hdr->intent_code);
    Q_swap_endian_float(&p_hdr->intent_p1);
    Q_swap_endian_short(&p_hdr->sform_code);
    return true;
}

static const char NOT_A_T_MAP[] =
    "Header of NIfTI file '%s' specifies a statistic other than t. Please convert the image";

bool kzm1_pp_check_image(const char* name)
{
    char path[Q_BUFFER];
    Q_format(path, sizeof path, "%s.nii.gz", name);
    nifti_1_header hdr;
    if (!kzm1_pp_peek_nifti(path, &hdr)) Q_error("File '%s' is not a NIfTI-1 image", path);
    // At most four 16-bit sizes: the product fits in 64 bits.
    long long volumes = 1;
    // Dimensions 4 up to dim[0] (at most 7) are multiplied, and a size that is not positive counts
    // as 1. For example, dim[0] = 4 with dim[4] = 3 gives 3 volumes, which is refused.
    for (int d = 4; d <= hdr.dim[0] && d < 8; d++) volumes *= hdr.dim[d] > 0 ? hdr.dim[d] : 1;
    if (volumes != 1) Q_error("NIfTI file '%s' has %lld volumes instead of one", path, volumes);
    if (hdr.intent_code != Q_INTENT_TTEST) Q_error(NOT_A_T_MAP, path);
    if (hdr.intent_p1 < 0)
        Q_error("Header of NIfTI file '%s' gives the t map %g degrees of freedom, a negative number",
                path, hdr.intent_p1);
    // A false result does not stop the run here; kzm1_pp_refuse_unknown_spaces reports a list of
    // such names.
    return hdr.sform_code == Q_SFORM_MNI || hdr.sform_code == Q_SFORM_TALAIRACH;
}

void kzm1_pp_refuse_unknown_spaces(const std::vector<std::string>& names)
{
    // With no names there is nothing to refuse and it returns.
    if (names.empty()) return;
    const bool several = names.size() > 1;
    std::string files, commands;
    for (size_t i = 0; i < names.size(); i++) {
        // For names a, b and c this gives "'a.nii.gz', 'b.nii.gz' and 'c.nii.gz'".
        const char* separator = i == 0 ? "" : i + 1 < names.size() ? ", " : " and ";
        files += separator + ("'" + names[i] + ".nii.gz'");
        commands += separator + ("'mapmath " + names[i] + ".nii.gz -set_mni'");
    }
    // The singular/plural choices give "Header … specifies" for one file and "Headers … specify"
    // for several.
    Q_error("%s of NIfTI file%s %s specif%s a space other than MNI or Talairach. Please mark the "
            "space of %s: %s for %s in MNI space (-set_tal for Talairach)",
            several ? "Headers" : "Header", several ? "s" : "", files.c_str(), several ? "y" : "ies",
            several ? "each image" : "the image", commands.c_str(), several ? "maps" : "a map");
}

int kzm1_pp_image_maps(const char* name, int n1, int n2, float factor, const nifti_1_header* hdr,
                       int length, short* imgdim, float* srow_diag_pixdim,
                       float* srow_col4_nifti0, float* g, float* var)
{
    float k1, k2;
    const int df = kzm1_pp_image_coefficients(n1, n2, factor, &k1, &k2);
    char path[Q_BUFFER];
    Q_format(path, sizeof path, "%s.nii.gz", name);
    nifti_1_header in_hdr;
    int in_length = 0;
    float* in = nullptr;
    Q_load_nifti_one_or_die(&in_hdr, &in_length, &in, "%s", path);
    // The intent is checked again on the loaded image, freeing its data before the fatal error.
    if (in_hdr.intent_code != Q_INTENT_TTEST) {
        free(in);
        Q_error(NOT_A_T_MAP, path);
    }
    // Voxels outside the study's own analysis (NaN, or an infinite value)
    // carry no effect; left as they are they would spread into every
    // neighbour of the resampling.
    int nonFinite = 0;
    for (int i = 0; i < in_length; i++)
        if (!std::isfinite(in[i])) {
            in[i] = 0;
            nonFinite++;
        }
    // Sized to the template grid, not the study's grid; Q_trilinear_interp resamples the study's t
    // values into it.
    std::vector<float> t((size_t)length, 0.0f);
    Q_trilinear_interp(path, in_hdr, in, t.data(), imgdim, srow_diag_pixdim, srow_col4_nifti0);
    free(in);
    float* one[1] = {t.data()};
    // The resampled t map is saved with the study's degrees of freedom as its parameter.
    Q_save_nifti(*hdr, Q_INTENT_TTEST, (float)df, 1, length, one, "pp/t_%s.nii.gz", name);
    for (int i = 0; i < length; i++) {
        const float d = effect_from_t(t[(size_t)i], n1, n2);
        g[i] = d;
        // Variance of the effect: k1 + k2·d². With k1 = 0.2, k2 = 0.9 and d = 0.5 this gives 0.2 +
        // 0.225 = 0.425.
        var[i] = d * (k2 * d) + k1;
    }
    // The count of zeroed voxels, for kzm1_pp_non_finite_warning.
    return nonFinite;
}

void kzm1_pp_non_finite_warning(const char* name, int count)
{
    if (count > 0)
        kzm1_print_text('w', "File '%s.nii.gz': %d voxels are NaN or infinite; the study has no data there "
                             "and they are taken as outside its image (t 0, as beyond its edges)",
                        name, count);
}

int kzm1_pp_read_image(char* name, int n1, int n2, float factor, short* imgdim,
                       float* srow_diag_pixdim, float* srow_col4_nifti0)
{
    const int maps = *get_kzm_maps();
    char** names = get_kzm_vs_maps();
    // The effect map "pp/<name>" and the variance map "pp/<name>_var" must already be in the
    // global map list; the lookup dies otherwise.
    float* g = get_kzm1_vpv_maps()[Q_get_string_pos_or_die(maps, names, "pp/%s", name)];
    float* var = get_kzm1_vpv_maps()[Q_get_string_pos_or_die(maps, names, "pp/%s_var", name)];
    return kzm1_pp_image_maps(name, n1, n2, factor, get_kzm1_hdr(), *get_kzm1_length(), imgdim,
                              srow_diag_pixdim, srow_col4_nifti0, g, var);
}
