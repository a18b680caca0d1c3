// Strings, memory and sorting: in-place string editing and tokenising, the line
// reader of every text loader, allocators that end the program on exhaustion,
// string arrays, byte-order swaps, and the sorting and ordering functions.
#ifndef Q_STRINGS_H
#define Q_STRINGS_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// A point of the template space in millimetres (or grid indices where a
// function says so), passed by value. Defined before Q_status.h is included,
// because the console prompts declared there use it.
typedef struct {
    int16_t x, y, z;
} voxel;

#include "Q_status.h"

typedef char* string;

// Formatting into fixed buffers: formats into s_buffer of `size` bytes; a text
// that would not fit ends the program ("Text too long"), it is never cut.
void Q_vformat(char* s_buffer, size_t size, const char* p_template, va_list args) Q_PRINTF(3, 0);
void Q_format(char* s_buffer, size_t size, const char* p_template, ...) Q_PRINTF(3, 4);

// Strings (all edit in place).
void Q_trim(char* s_string);
void Q_ltrim(char* s_string);
void Q_mtrim(char* s_string);
void Q_rtrim(char* s_string);
void Q_toupper(char* s_string);
void Q_replace(char* s_string, char a, char b);
void Q_replace_escape(char* s_string);
// Appends the formatted text; the caller guarantees the room.
void Q_strcat(char* s_string, const char* p_template, ...) Q_PRINTF(2, 3);
bool Q_string_is_numeric(const char* s_string, float* p_num);
char* Q_strtok1(char* p_pos, char sep1);
char* Q_strtok3(char* p_pos, char sep1, char sep2, char sep3);
int Q_explode1(char** vp_token, char* s_string, char sep1);
int Q_explode3(char** vp_token, char* s_string, char sep1, char sep2, char sep3);
// Reads one line (at most Q_BUFFER - 1 characters) into s_input; returns the
// last character read, EOF at the end of the file.
int Q_scan(FILE* p_in, char* s_input);
// The same for readers that name lines in their messages: a carriage return
// and a line feed end one line together, *p_line counts the lines read (start
// it at 0), and a UTF-8 byte-order mark at the start of line 1 is skipped.
int Q_scan_line(FILE* p_in, char* s_input, int* p_line);
int Q_length(const char* s_string);
int Q_endsWith(const char* s_string, const char* s_sufix);
int Q_factor(int strings, char** vs_string, int* v_int, char** vs_level);

// Memory. Sizes are computed in size_t with an overflow check; exhaustion or an
// overflow (also a negative length passed as int) ends the program with
// the memory message of Q_out_of_memory (Q_memory.h). A length of 0 gives a valid block that may be freed.
void* innerQ_malloc(size_t length, size_t size);
void* innerQ_calloc(size_t length, size_t size);
char* Q_malloc_char(size_t length);
unsigned char* Q_malloc_unsigned_char(size_t length);
short* Q_malloc_short(size_t length);
int* Q_malloc_int(size_t length);
float* Q_malloc_float(size_t length);
int* Q_calloc_int(size_t length);
float* Q_calloc_float(size_t length);
voxel* Q_malloc_voxel(size_t length);
char** Q_malloc_pchar(size_t length);
float** Q_malloc_pfloat(size_t length);
int** Q_malloc_pint(size_t length);

char* Q_malloc_string(const char* p_template, ...) Q_PRINTF(1, 2);
void Q_malloc_vs_string(char** vs_string, int strings, const char* s_i, ...);
void Q_insert_string(int strings, char** vs_string, int pos, const char* s_string);
void Q_remove_string(int strings, char** vs_string, int pos);
// Free each argument up to the first null pointer, which ends the list.
void Q_free_floats(float* v_f, ...);
void Q_free_ints(int* v_i, ...);
void Q_free_vpv_float(int vectors, float** vpv_floats);
void Q_free_vs_string(int strings, char** vs_string);
int Q_get_string_pos(int strings, char** vs_strings, const char* p_template, ...) Q_PRINTF(3, 4);
int Q_get_string_pos_or_die(int strings, char** vs_strings, const char* p_template, ...) Q_PRINTF(3, 4);
int Q_get_substring_pos(int strings, int length, char** vs_strings, const char* p_template, ...)
    Q_PRINTF(4, 5);
void Q_memset_float(float* p_start, size_t length);
void Q_memset_short(short* p_start, size_t length);

void Q_swap_endian_float(float* p);
void Q_swap_endian_int(int* p);
void Q_swap_endian_short(short* p);
void Q_swap_float(float* a, float* b);
void Q_swap_int(int* a, int* b);
void Q_swap_short(short* a, short* b);
void Q_swap_string(char** a, char** b);

// Sorting, ordering and selection.
int innerQ_sort_float_asc(const void* a, const void* b);
int innerQ_sort_float_desc(const void* a, const void* b);
int innerQ_sort_int_asc(const void* a, const void* b);
int innerQ_sort_int_desc(const void* a, const void* b);
int innerQ_sort_short_asc(const void* a, const void* b);
int innerQ_sort_short_desc(const void* a, const void* b);
void Q_sort_float_asc(int n, float* v_float);
void Q_sort_float_desc(int n, float* v_float);
void Q_sort_int_asc(int n, int* v_int);
void Q_sort_int_desc(int n, int* v_int);
void Q_sort_short_asc(int n, short* v_shortint);
void Q_sort_short_desc(int n, short* v_shortint);
void Q_sort_string_asc(int strings, char** vs_string);
// Indices of `unsorted` in sorted order; equal values keep their input order.
void Q_order_float_asc(int n, const float* unsorted, int* order);
void Q_order_float_desc(int n, const float* unsorted, int* order);
void Q_order_int_asc(int n, const int* unsorted, int* order);
void Q_order_int_desc(int n, const int* unsorted, int* order);
void Q_select_float(int n, const float* source, const int* selection, float* target);
void Q_select_int(int n, const int* source, const int* selection, int* target);

// Descending quicksorts of the keys from p_left to p_right inclusive, applying
// every exchange to the parallel arrays too. The order they leave equal keys in
// is fixed (cluster and peak numbers follow it).
void innerQ_sort_float_desc_and_order_one_int(float* p_left, float* p_right, int* p_order_left,
                                              int* p_order_right);
void innerQ_sort_float_desc_and_order_two_int(float* p_left, float* p_right, int* p_order1_left,
                                              int* p_order1_right, int* p_order2_left,
                                              int* p_order2_right);
void innerQ_sort_int_desc_and_order_two_int(int* p_left, int* p_right, int* p_order1_left,
                                            int* p_order1_right, int* p_order2_left,
                                            int* p_order2_right);
void Q_threshold_add_breakdown_sort_int_desc(int* p_left, int* p_right, float* p_left2,
                                             float* p_right2);

#endif
