// Raw float maps (.kzmimage.bin): the values of a map as 32-bit floats in the
// machine's byte order, no header. A compact map holds one value per voxel of
// the study mask (mask value not 0.0; NaN counts as inside), in voxel order.
#ifndef Q_RAWMAP_H
#define Q_RAWMAP_H

#include "Q_strings.h"

// Writes the values at the voxels inside the mask; returns their number, or -1
// when the file cannot be opened. A failed write is fatal ("File '%s' not writable")
// and leaves an earlier file of that name as it was (an output of Q_outputs.h); a
// completed one joins the open record of durable writes (Q_written_open).
int Q_save_binary(const float* data, const float* pmask, int length, const char* p_template, ...)
    Q_PRINTF(4, 5);
// Writes the first `length` values; returns `length` (0 when length <= 0), or -1.
int Q_save_binary(const float* data, int length, const char* p_template, ...) Q_PRINTF(3, 4);
// Allocates a zero-filled array of `length` floats into *data and reads up to
// `length` values; returns the number read, -1 when the file cannot be opened
// (nothing allocated), -2 when memory runs out. The caller frees *data.
int Q_load_binary(float** data, int length, const char* p_template, ...) Q_PRINTF(3, 4);
// Reads up to `count` values, from value `first` of the file on, into the
// caller's array; returns the number read, or -1 when the file cannot be
// opened. Values past the end of the file are left as they were, but for an
// element that the file ends within, which becomes 0.0.
int Q_read_binary(float* data, long first, int count, const char* p_template, ...) Q_PRINTF(4, 5);
// The same from a file already open for reading (safe from several threads:
// the file offset is not used); returns the number of whole values read.
int Q_read_binary_fd(int fd, float* data, long first, int count);
// Full-grid map (new, zero outside the mask) from compact values; returns the
// number of compact values used.
int Q_binary_to_nifti(const float* binary, float** nifti, const float* pmask, int length);
// Compact values (new array of `length` floats) from the first volume of nifti.
int Q_nifti_to_binary(float** nifti, int length, const float* pmask, float** binary);

#ifdef KZM_FRONTEND
// Compressed raw float maps: one zlib stream (compress2, level 9) of the n
// floats of a raw map, nothing else; the reader must know n.
//
// Writes the compressed map of the n values; returns the compressed size in
// bytes, -1 when the file cannot be created, -2 when the compression fails.
// A failed write is fatal ("File '%s' not writable").
int Q_save_binary_Z(const float* values, int n, const char* p_template, ...) Q_PRINTF(3, 4);
// Reads a compressed map of at most n floats into the caller's buffer *out
// (room for n floats); prints "loadLength <bytes read>". Returns the number of
// floats, -1 when the file cannot be opened, -2 when the read buffer cannot be
// allocated, -3 when out is null, -4 when the stream does not decompress into
// n floats (a line names zlib's error: Z_MEM_ERROR, Z_DATA_ERROR, Z_BUF_ERROR).
int Q_load_binary_Z(float** out, int n, const char* p_template, ...) Q_PRINTF(3, 4);
#endif

#endif
