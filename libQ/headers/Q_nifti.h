// NIfTI-1 input and output: every brain image of the suite is read into 32-bit
// float volumes (intensity scaling applied, host byte order) and written as a
// gzip-compressed single file with an intent code that marks the map's kind.
#ifndef Q_NIFTI_H
#define Q_NIFTI_H

#include <cstddef>
#include <gsl/gsl_matrix.h>
#include <string>

#include "Q_strings.h"

// The standard 348-byte NIfTI-1 header, field by field in file order.
// Every field sits at its natural alignment, so the struct has no padding.
struct nifti_1_header {
    int sizeof_hdr;        // 348
    char data_type[10];
    char db_name[18];
    int extents;
    short session_error;
    char regular;
    char dim_info;
    short dim[8];          // dim[0] = number of dimensions, dim[1..7] sizes
    float intent_p1;
    float intent_p2;
    float intent_p3;
    short intent_code;
    short datatype;
    short bitpix;
    short slice_start;
    float pixdim[8];
    float vox_offset;
    float scl_slope;
    float scl_inter;
    short slice_end;
    char slice_code;
    char xyzt_units;
    float cal_max;
    float cal_min;
    float slice_duration;
    float toffset;
    int glmax;
    int glmin;
    char descrip[80];
    char aux_file[24];
    short qform_code;
    short sform_code;
    float quatern_b;
    float quatern_c;
    float quatern_d;
    float qoffset_x;
    float qoffset_y;
    float qoffset_z;
    float srow_x[4];
    float srow_y[4];
    float srow_z[4];
    char intent_name[16];
    char magic[4];         // "n+1" single file, "ni1" header/image pair
};

static_assert(sizeof(nifti_1_header) == 348, "NIfTI-1 header must be 348 bytes");
static_assert(offsetof(nifti_1_header, dim) == 40, "NIfTI-1 dim offset");
static_assert(offsetof(nifti_1_header, vox_offset) == 108, "NIfTI-1 vox_offset offset");
static_assert(offsetof(nifti_1_header, srow_x) == 280, "NIfTI-1 srow_x offset");
static_assert(offsetof(nifti_1_header, magic) == 344, "NIfTI-1 magic offset");

// The 4-byte extension flag that follows the header in a single file.
struct nifti1_extender {
    char extension[4];
};

// Data types that the reader accepts (NIfTI-1 codes) and the intent codes
// that this system writes.
enum {
    Q_NIFTI_UINT8 = 2,
    Q_NIFTI_INT16 = 4,
    Q_NIFTI_INT32 = 8,
    Q_NIFTI_FLOAT32 = 16,
};
enum {
    Q_INTENT_NONE = 0,
    Q_INTENT_TTEST = 3,
    Q_INTENT_ZSCORE = 5,
    Q_INTENT_PVAL = 22,      // "1-p": larger is more significant
    Q_INTENT_LOG10PVAL = 24, // -log10(p)
    Q_INTENT_ESTIMATE = 1001,
};
// sform codes of the two spaces that can be resampled.
enum { Q_SFORM_TALAIRACH = 3, Q_SFORM_MNI = 4 };

// Kind of file that the reader found.
enum { Q_NIFTI_KIND_GZ = 1, Q_NIFTI_KIND_NII = 2, Q_NIFTI_KIND_PAIR = 3 };

// Reads the image named by the format into float volumes (samples from
// vox_offset, also in the image file of a header/image pair; a scl_slope of 0
// or one that is not finite means no scaling): stores the header
// (datatype 16, bitpix 32, scl_slope 1, scl_inter 0 afterwards), the volume
// count and the voxel count of one volume, allocates each volume into
// vpv_data[0 .. volumes-1] (the caller frees them; the array must hold as
// many entries as the image has volumes) and returns the kind. Any failure
// ends the program with a message that names the file.
int Q_load_nifti(nifti_1_header* p_hdr, int* p_volumes, int* p_length, float** vpv_data,
                 const char* p_template, ...) Q_PRINTF(5, 6);

// As Q_load_nifti for a caller whose array holds max_volumes entries: an image
// with more volumes ends the program before anything is allocated.
int Q_load_nifti_max(nifti_1_header* p_hdr, int* p_volumes, int* p_length, float** vpv_data,
                     int max_volumes, const char* p_template, ...) Q_PRINTF(6, 7);

// Reads an image that must hold exactly one volume into *pv_data.
int Q_load_nifti_one_or_die(nifti_1_header* p_hdr, int* p_length, float** pv_data,
                            const char* p_template, ...) Q_PRINTF(4, 5);

// True when the map named by the format can be found as the readers above find
// it: the name with its NIfTI ending, or the first of name + ".nii.gz", ".nii",
// ".hdr" that exists.
bool Q_nifti_exists(const char* p_template, ...) Q_PRINTF(1, 2);

// Reads only the header of the map named by the format, found as the readers
// above find it, in the machine's byte order. False, printing nothing, when
// no such file exists or it does not start with a NIfTI-1 header.
bool Q_read_nifti_header(nifti_1_header* p_hdr, const char* p_template, ...) Q_PRINTF(2, 3);

// What tells one writing of the map named by the format (found as the
// readers above find it) from any other: the description field of its
// header (where a fit writes its identity), with the device, inode, size and
// time of change of its file (and of the image file of a header/image
// pair). A map replaced by another (renamed over it) or written again has
// another signature. "" when no such map exists.
std::string Q_map_signature(const char* p_template, ...) Q_PRINTF(1, 2);

// Ends the program with the memory message of Q_out_of_memory (Q_memory.h),
// naming the file, when a gzip stream of it could not be opened (gz null
// with errno ENOMEM) or read (zlib's Z_MEM_ERROR) for want of memory, so that
// such a file is not reported as malformed; returns otherwise.
typedef struct gzFile_s* gzFile;
void Q_nifti_check_gz_memory(gzFile gz, const char* s_name);

// Two headers describe one grid: the same dimensions, voxel sizes and origin
// (the sform diagonal and translation, to a thousandth of a millimetre).
bool Q_same_grid(const nifti_1_header& a, const nifti_1_header& b);
// A header's grid as messages show it: "91 x 109 x 91 voxels of 2 mm at
// (90, -126, -72)" (the voxel size along x, the origin of voxel 0, 0, 0).
std::string Q_grid_text(const nifti_1_header& h);
// A header's space and grid as messages show it: "MNI space, 91 x 109 x 91
// voxels of 2 mm at (90, -126, -72)" (Talairach, aligned, scanner, or the
// sform code for another).
std::string Q_space_grid_text(const nifti_1_header& h);

// Cuts a NIfTI ending (".nii.gz", ".nii", ".hdr", ".img") off a map name, so
// that "a.nii.gz" and "a" name the same map "a".
void Q_strip_nifti_ending(char* s_name);

// Writes volumes of length floats as a gzip-compressed NIfTI-1 single file
// (".nii.gz" appended when missing) with the header hdr, the intent code and
// its first parameter. A failed write ends the program ("not writable",
// naming a map staged in an output set by its place, Q_set_place) and leaves
// an earlier file of that name as it was (an output of Q_outputs.h); a
// completed one joins the open record of durable writes (Q_written_open).
void Q_save_nifti(nifti_1_header hdr, short intent_code, float intent_p1, int volumes, int length,
                  float** vpv_data, const char* p_template, ...) Q_PRINTF(7, 8);

// The 4x4 transform from MNI millimetres to the voxel indices of an image with
// this header (through Talairach for sform code 3), or NULL when its space is
// neither MNI nor Talairach. The caller frees it.
gsl_matrix* Q_nifti_transf(nifti_1_header hdr);

// Resamples p_in (header in_hdr; s_in_file names it in messages) onto the grid
// given by its dimensions, signed voxel sizes and origin, trilinearly; output
// voxels whose source lies outside the input are 0.
void Q_trilinear_interp(char* s_in_file, nifti_1_header in_hdr, float* p_in, float* p_out,
                        short* out_imgdim, float* out_srow_diag_pixdim,
                        float* out_srow_col4_nifti0);

// A new zeroed image of imgdim[0]*imgdim[1]*imgdim[2] floats in *pv_img, with
// v_float[j] at the grid index of the millimetre point v_voxel[j] (points off
// the grid are skipped).
void Q_nifti_from_voxels(float** pv_img, int voxels, voxel* v_voxel, float* v_float, short* imgdim,
                         float* srow_diag_pixdim, float* srow_col4_nifti0);

#endif
