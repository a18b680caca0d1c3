// Strings, memory and sorting.
#include "Q_strings.h"

#include "Q_memory.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

// ---------------------------------------------------------------- formatting

void Q_vformat(char* s_buffer, size_t size, const char* p_template, va_list args)
{
    // vsnprintf returns the length the full text would have, so a result equal to or above `size`
    // means the text was cut. For example, with size 8 and "abcdefgh" it returns 8 and the program
    // ends with the error instead of keeping a truncated text.
    const int n = vsnprintf(s_buffer, size, p_template, args);
    if (n < 0 || static_cast<size_t>(n) >= size)
        Q_error("Text too long: more than %zu characters", size ? size - 1 : 0);
}

// Every bounded write in the library goes through Q_vformat, so an overlong text ends the program
// here rather than being cut silently.
void Q_format(char* s_buffer, size_t size, const char* p_template, ...)
{
    va_list args;
    va_start(args, p_template);
    Q_vformat(s_buffer, size, p_template, args);
    va_end(args);
}

// ---------------------------------------------------------------- strings

static bool is_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

void Q_trim(char* s_string)
{
    // The order matters: leading whitespace goes first, inner runs then become one space, and a
    // single trailing space left by that step is removed last. For example, "  a \t b  " becomes
    // "a \t b  ", then "a b ", then "a b".
    Q_ltrim(s_string);
    Q_mtrim(s_string);
    Q_rtrim(s_string);
}

void Q_ltrim(char* s_string)
{
    size_t start = 0;
    while (s_string[start] && is_space(s_string[start])) start++;
    // The shift copies the terminator too, hence the +1; when nothing leads, no memmove is done.
    if (start) memmove(s_string, s_string + start, strlen(s_string + start) + 1);
}

void Q_mtrim(char* s_string)
{
    // The text is rewritten in place: the write position never passes the read position, so no
    // byte is overwritten before it has been read.
    char* out = s_string;
    for (const char* in = s_string; *in;) {
        // Any whitespace run, tabs and newlines included, becomes a single ' '.
        if (is_space(*in)) {
            *out++ = ' ';
            while (*in && is_space(*in)) in++;
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
}

void Q_rtrim(char* s_string)
{
    // The n > 0 guard lets an empty or all-space string end as "".
    size_t n = strlen(s_string);
    while (n > 0 && is_space(s_string[n - 1])) n--;
    s_string[n] = '\0';
}

void Q_toupper(char* s_string)
{
    // The cast to unsigned char keeps bytes above 127 valid arguments for toupper.
    for (; *s_string; s_string++) *s_string = static_cast<char>(toupper(static_cast<unsigned char>(*s_string)));
}

void Q_replace(char* s_string, char a, char b)
{
    for (; *s_string; s_string++)
        if (*s_string == a) *s_string = b;
}

void Q_replace_escape(char* s_string)
{
    for (; *s_string; s_string++) {
        // Characters that cannot stand in a name become '-', punctuation becomes '.', and a space
        // becomes '_'. The string keeps its length.
        if (strchr("\"/|<=>[\\]&'*+", *s_string))
            *s_string = '-';
        else if (strchr("!?,:;", *s_string))
            *s_string = '.';
        else if (*s_string == ' ')
            *s_string = '_';
    }
}

void Q_strcat(char* s_string, const char* p_template, ...)
{
    va_list args;
    va_start(args, p_template);
    // The caller guarantees the room; the library's working size bounds it.
    Q_vformat(s_string + strlen(s_string), Q_BUFFER, p_template, args);
    va_end(args);
}

bool Q_string_is_numeric(const char* s_string, float* p_num)
{
    float num = 0;
    char rest[2];
    // %1s reads one non-space character after the number, so only a number followed by nothing but
    // whitespace gives one item. For example, "3.5 " gives 1 (true), while "3.5x" gives 2: 3.5 is
    // still stored, but the call returns false.
    const int items = sscanf(s_string, "%f%1s", &num, rest);
    if (items >= 1) *p_num = num;
    return items == 1;
}

char* Q_strtok1(char* p_pos, char sep1)
{
    // The token is cut at the first separator, and the text after it is returned for the next
    // call. A '\0' separator never splits, and null means this was the last token.
    char* p = strchr(p_pos, sep1);
    if (!p || sep1 == '\0') return nullptr;
    *p = '\0';
    return p + 1;
}

char* Q_strtok3(char* p_pos, char sep1, char sep2, char sep3)
{
    // The first of the three separators wins; '\0' as a separator never matches, because the loop
    // ends at the terminator.
    for (char* p = p_pos; *p; p++) {
        if (*p == sep1 || *p == sep2 || *p == sep3) {
            *p = '\0';
            return p + 1;
        }
    }
    return nullptr;
}

int Q_explode1(char** vp_token, char* s_string, char sep1)
{
    int n = 0;
    // Empty fields are kept, and the count is always one more than the number of separators. For
    // example, "a,,b" with ',' gives "a", "", "b" and returns 3. vp_token needs room for all of
    // them.
    for (char* p = s_string; p; p = Q_strtok1(p, sep1)) vp_token[n++] = p;
    return n;
}

int Q_explode3(char** vp_token, char* s_string, char sep1, char sep2, char sep3)
{
    int n = 0;
    for (char* p = s_string; p; p = Q_strtok3(p, sep1, sep2, sep3)) vp_token[n++] = p;
    return n;
}

// Reads int characters, so only the real end of the file ends the input and a
// 0xFF byte is data. A line longer than the buffer leaves its rest in the stream.
int Q_scan(FILE* p_in, char* s_input)
{
    int n = 0, c = 0;
    while (n < Q_BUFFER - 1) {
        // fgetc's int result keeps EOF apart from every byte value.
        c = fgetc(p_in);
        if (c == EOF || c == '\n' || c == '\r') break;
        s_input[n++] = static_cast<char>(c);
    }
    s_input[n] = '\0';
    // The return value is whatever ended the read: EOF, '\n' or '\r'. On a full buffer it is the
    // last stored character instead.
    return c;
}

int Q_scan_line(FILE* p_in, char* s_input, int* p_line)
{
    const int c = Q_scan(p_in, s_input);
    // After a '\r', a following '\n' is taken as part of the same line end, so "\r\n", "\r" and
    // "\n" each end exactly one line. Any other character is pushed back.
    if (c == '\r') {
        const int next = fgetc(p_in);
        if (next != '\n' && next != EOF) ungetc(next, p_in);
    }
    static const char BOM[] = "\xEF\xBB\xBF";
    if (++*p_line == 1 && strncmp(s_input, BOM, 3) == 0) memmove(s_input, s_input + 3, strlen(s_input + 3) + 1);
    return c;
}

int Q_length(const char* s_string)
{
    // The search is bounded to Q_BUFFER bytes: with no terminator in them, the result is -1.
    const void* p = memchr(s_string, '\0', Q_BUFFER);
    return p ? static_cast<int>(static_cast<const char*>(p) - s_string) : -1;
}

int Q_endsWith(const char* s_string, const char* s_sufix)
{
    const size_t n = strlen(s_string), m = strlen(s_sufix);
    // The suffix must be non-empty and strictly shorter than the string, so a string equal to the
    // suffix returns 0.
    return m > 0 && n > m && strcmp(s_string + n - m, s_sufix) == 0;
}

int Q_factor(int strings, char** vs_string, int* v_int, char** vs_level)
{
    int levels = 0;
    for (int i = 0; i < strings; i++) {
        int level = 0;
        while (level < levels && strcmp(vs_level[level], vs_string[i]) != 0) level++;
        // For example, {"b","a","b"} gives v_int {0,1,0}, level names "b","a" and a return of 2.
        // Each level name is a new allocation that the caller frees.
        if (level == levels) vs_level[levels++] = Q_malloc_string("%s", vs_string[i]);
        v_int[i] = level;
    }
    return levels;
}

// ---------------------------------------------------------------- memory

// A block that cannot be had ends the program with the memory message.
[[noreturn]] static void no_block(size_t length, size_t size)
{
    Q_out_of_memory("for a block of %zu x %zu bytes", length, size);
}

static size_t checked_bytes(size_t length, size_t size)
{
    // Dividing before multiplying catches a product past SIZE_MAX before it wraps round.
    if (size != 0 && length > SIZE_MAX / size) no_block(length, size);
    const size_t bytes = length * size;
    // A request of zero bytes becomes one byte, so a null result only ever means failure.
    return bytes ? bytes : 1;
}

void* innerQ_malloc(size_t length, size_t size)
{
    void* p = malloc(checked_bytes(length, size));
    if (!p) no_block(length, size);
    return p;
}

void* innerQ_calloc(size_t length, size_t size)
{
    // Only the overflow check is used here; calloc multiplies by itself.
    checked_bytes(length, size);
    // Zeros become 1 so the request is never empty. For example, length 0 with size 4 asks calloc
    // for 1 x 4 bytes.
    void* p = calloc(length ? length : 1, size ? size : 1);
    if (!p) no_block(length, size);
    return p;
}

char* Q_malloc_char(size_t length) { return static_cast<char*>(innerQ_malloc(length, 1)); }
unsigned char* Q_malloc_unsigned_char(size_t length) { return static_cast<unsigned char*>(innerQ_malloc(length, 1)); }
short* Q_malloc_short(size_t length) { return static_cast<short*>(innerQ_malloc(length, sizeof(short))); }
int* Q_malloc_int(size_t length) { return static_cast<int*>(innerQ_malloc(length, sizeof(int))); }
float* Q_malloc_float(size_t length) { return static_cast<float*>(innerQ_malloc(length, sizeof(float))); }
int* Q_calloc_int(size_t length) { return static_cast<int*>(innerQ_calloc(length, sizeof(int))); }
float* Q_calloc_float(size_t length) { return static_cast<float*>(innerQ_calloc(length, sizeof(float))); }
voxel* Q_malloc_voxel(size_t length) { return static_cast<voxel*>(innerQ_malloc(length, sizeof(voxel))); }
char** Q_malloc_pchar(size_t length) { return static_cast<char**>(innerQ_malloc(length, sizeof(char*))); }
float** Q_malloc_pfloat(size_t length) { return static_cast<float**>(innerQ_malloc(length, sizeof(float*))); }
int** Q_malloc_pint(size_t length) { return static_cast<int**>(innerQ_malloc(length, sizeof(int*))); }

// The text is measured first and formatted into a copy of its own size: a
// table's every cell is one such copy, so no buffer of Q_BUFFER is filled
// per call. Texts of Q_BUFFER characters or more are refused as Q_format
// refuses them.
char* Q_malloc_string(const char* p_template, ...)
{
    va_list args;
    va_start(args, p_template);
    va_list measure;
    // The first vsnprintf uses up its va_list, so the measuring pass works on a copy and `args`
    // stays fresh for the real write.
    va_copy(measure, args);
    const int n = vsnprintf(nullptr, 0, p_template, measure);
    va_end(measure);
    if (n < 0 || n >= Q_BUFFER) {
        // Q_error does not come back, so the list is closed before it is called.
        va_end(args);
        Q_error("Text too long: more than %i characters", Q_BUFFER - 1);
    }
    // The +1 leaves room for the terminator that n does not count.
    char* s = Q_malloc_char(static_cast<size_t>(n) + 1);
    vsnprintf(s, static_cast<size_t>(n) + 1, p_template, args);
    va_end(args);
    return s;
}

void Q_malloc_vs_string(char** vs_string, int strings, const char* s_i, ...)
{
    // With no strings, nothing is read from the argument list.
    if (strings <= 0) return;
    va_list args;
    va_start(args, s_i);
    // The first text comes as a named parameter; va_arg supplies the other strings - 1 texts.
    vs_string[0] = Q_malloc_string("%s", s_i);
    for (int i = 1; i < strings; i++) vs_string[i] = Q_malloc_string("%s", va_arg(args, const char*));
    va_end(args);
}

void Q_insert_string(int strings, char** vs_string, int pos, const char* s_string)
{
    // The array needs room for strings + 1 pointers. A pos equal to `strings` appends without
    // moving anything.
    if (pos < strings) memmove(vs_string + pos + 1, vs_string + pos, (strings - pos) * sizeof(char*));
    vs_string[pos] = Q_malloc_string("%s", s_string);
}

void Q_remove_string(int strings, char** vs_string, int pos)
{
    // The string is freed before the pointers above it move down by one; the last slot keeps its
    // old pointer, and the count is kept by the caller.
    free(vs_string[pos]);
    if (pos < strings - 1) memmove(vs_string + pos, vs_string + pos + 1, (strings - 1 - pos) * sizeof(char*));
}

void Q_free_floats(float* v_f, ...)
{
    va_list args;
    va_start(args, v_f);
    // The list ends at the first null pointer, so the caller passes a null after the last vector.
    for (float* p = v_f; p; p = va_arg(args, float*)) free(p);
    va_end(args);
}

void Q_free_ints(int* v_i, ...)
{
    va_list args;
    va_start(args, v_i);
    for (int* p = v_i; p; p = va_arg(args, int*)) free(p);
    va_end(args);
}

void Q_free_vpv_float(int vectors, float** vpv_floats)
{
    // Only the vectors are freed; the pointer array itself stays with the caller.
    for (int i = 0; i < vectors; i++) free(vpv_floats[i]);
}

void Q_free_vs_string(int strings, char** vs_string)
{
    // As with the floats, the array of pointers is left for the caller to free.
    for (int i = 0; i < strings; i++) free(vs_string[i]);
}

static int find_string(int strings, char** vs_strings, const char* s_name)
{
    // The match is exact and the first index wins, so with duplicate names a later one is never
    // found.
    for (int i = 0; i < strings; i++)
        if (strcmp(vs_strings[i], s_name) == 0) return i;
    return -1;
}

int Q_get_string_pos(int strings, char** vs_strings, const char* p_template, ...)
{
    std::vector<char> name(Q_BUFFER);
    va_list args;
    va_start(args, p_template);
    // The name is formatted with the same bound as Q_format, so a name too long for the buffer
    // ends the program.
    Q_vformat(name.data(), name.size(), p_template, args);
    va_end(args);
    return find_string(strings, vs_strings, name.data());
}

int Q_get_string_pos_or_die(int strings, char** vs_strings, const char* p_template, ...)
{
    std::vector<char> name(Q_BUFFER);
    va_list args;
    va_start(args, p_template);
    Q_vformat(name.data(), name.size(), p_template, args);
    va_end(args);
    const int pos = find_string(strings, vs_strings, name.data());
    // A missing name ends the program, so every returned position is valid.
    if (pos < 0) Q_error("ID '%s' not found", name.data());
    return pos;
}

int Q_get_substring_pos(int strings, int length, char** vs_strings, const char* p_template, ...)
{
    std::vector<char> name(Q_BUFFER);
    va_list args;
    va_start(args, p_template);
    Q_vformat(name.data(), name.size(), p_template, args);
    va_end(args);
    for (int i = 0; i < strings; i++)
        if (strncmp(vs_strings[i], name.data(), length > 0 ? length : 0) == 0) return i;
    return -1;
}

// Both functions set `length` elements to zero.
void Q_memset_float(float* p_start, size_t length) { std::fill(p_start, p_start + length, 0.0f); }
void Q_memset_short(short* p_start, size_t length) { std::fill(p_start, p_start + length, short(0)); }

static void reverse_bytes(void* p, size_t n)
{
    unsigned char* b = static_cast<unsigned char*>(p);
    // Reversing the bytes switches a value between little- and big-endian order.
    std::reverse(b, b + n);
}

void Q_swap_endian_float(float* p) { reverse_bytes(p, sizeof *p); }
void Q_swap_endian_int(int* p) { reverse_bytes(p, sizeof *p); }
void Q_swap_endian_short(short* p) { reverse_bytes(p, sizeof *p); }
void Q_swap_float(float* a, float* b) { std::swap(*a, *b); }
void Q_swap_int(int* a, int* b) { std::swap(*a, *b); }
void Q_swap_short(short* a, short* b) { std::swap(*a, *b); }
void Q_swap_string(char** a, char** b) { std::swap(*a, *b); }

// ---------------------------------------------------------------- sorting

template <typename T>
static int compare_asc(const void* a, const void* b)
{
    const T x = *static_cast<const T*>(a), y = *static_cast<const T*>(b);
    // Comparisons give -1, 0 or 1 with no subtraction, so large ints cannot overflow the result; a
    // NaN float compares equal to everything.
    return x < y ? -1 : (x > y ? 1 : 0);
}

int innerQ_sort_float_asc(const void* a, const void* b) { return compare_asc<float>(a, b); }
// The descending comparators swap the arguments of the ascending one.
int innerQ_sort_float_desc(const void* a, const void* b) { return compare_asc<float>(b, a); }
int innerQ_sort_int_asc(const void* a, const void* b) { return compare_asc<int>(a, b); }
int innerQ_sort_int_desc(const void* a, const void* b) { return compare_asc<int>(b, a); }
int innerQ_sort_short_asc(const void* a, const void* b) { return compare_asc<short>(a, b); }
int innerQ_sort_short_desc(const void* a, const void* b) { return compare_asc<short>(b, a); }

// Arrays of zero or one element are returned untouched.
void Q_sort_float_asc(int n, float* v) { if (n > 1) qsort(v, n, sizeof *v, innerQ_sort_float_asc); }
void Q_sort_float_desc(int n, float* v) { if (n > 1) qsort(v, n, sizeof *v, innerQ_sort_float_desc); }
void Q_sort_int_asc(int n, int* v) { if (n > 1) qsort(v, n, sizeof *v, innerQ_sort_int_asc); }
void Q_sort_int_desc(int n, int* v) { if (n > 1) qsort(v, n, sizeof *v, innerQ_sort_int_desc); }
void Q_sort_short_asc(int n, short* v) { if (n > 1) qsort(v, n, sizeof *v, innerQ_sort_short_asc); }
void Q_sort_short_desc(int n, short* v) { if (n > 1) qsort(v, n, sizeof *v, innerQ_sort_short_desc); }

// Byte-wise ascending and stable: the order a neighbour-exchanging bubble sort gives.
void Q_sort_string_asc(int strings, char** vs_string)
{
    // strcmp orders by byte value, so uppercase letters come before lowercase ones.
    if (strings > 1)
        std::stable_sort(vs_string, vs_string + strings,
                         [](const char* a, const char* b) { return strcmp(a, b) < 0; });
}

// Stable ordering of indices: for each value of the sorted copy the lowest index
// not yet taken, i.e. equal values keep their input order.
template <typename T>
static void order_indices(int n, const T* unsorted, int* order, bool descending)
{
    if (n <= 0) return;
    // The indices start in input order, so stable_sort leaves ties in that order.
    std::iota(order, order + n, 0);
    if (descending)
        std::stable_sort(order, order + n, [unsorted](int a, int b) { return unsorted[a] > unsorted[b]; });
    else
        std::stable_sort(order, order + n, [unsorted](int a, int b) { return unsorted[a] < unsorted[b]; });
}

void Q_order_float_asc(int n, const float* unsorted, int* order) { order_indices(n, unsorted, order, false); }
void Q_order_float_desc(int n, const float* unsorted, int* order) { order_indices(n, unsorted, order, true); }
void Q_order_int_asc(int n, const int* unsorted, int* order) { order_indices(n, unsorted, order, false); }
void Q_order_int_desc(int n, const int* unsorted, int* order) { order_indices(n, unsorted, order, true); }

void Q_select_float(int n, const float* source, const int* selection, float* target)
{
    // This copies by index and pairs with the Q_order results: with order from Q_order_float_asc,
    // target ends up as the sorted values.
    for (int i = 0; i < n; i++) target[i] = source[selection[i]];
}

void Q_select_int(int n, const int* source, const int* selection, int* target)
{
    for (int i = 0; i < n; i++) target[i] = source[selection[i]];
}

// A segment whose keys never increase: the partition steps below only move each
// run of equal keys round by one place (its first element goes to its end), so
// the result is reached in one pass instead of a quadratic number of steps.
template <typename K, typename Exchange>
static bool rotate_if_non_increasing(const K* key, ptrdiff_t left, ptrdiff_t right, Exchange& exchange)
{
    // The first pass only checks whether the keys never increase; nothing moves unless they don't.
    for (ptrdiff_t k = left; k < right; k++)
        if (key[k] < key[k + 1]) return false;
    // Equal keys still move. Within each run the companions shift, for example payloads A,B,C
    // under keys 5,5,5 become B,C,A, which the order arrays depend on.
    for (ptrdiff_t start = left; start <= right;) {
        ptrdiff_t end = start;
        while (end < right && key[end + 1] == key[start]) end++;
        // Adjacent exchanges carry the run's first element to its end.
        for (ptrdiff_t k = start; k < end; k++) exchange(k, k + 1);
        start = end + 1;
    }
    return true;
}

// Descending quicksort with the first key as pivot; keys equal to the pivot stay
// left of it. The two parts of each partition are sorted independently, so an
// explicit stack (larger part pushed, smaller part continued) gives the same
// result as recursion without a depth of n.
template <typename K, typename Exchange>
static void quicksort_desc(K* key, ptrdiff_t n, Exchange exchange)
{
    // An empty range has nothing to sort and pushes nothing.
    if (n <= 0) return;
    std::vector<std::pair<ptrdiff_t, ptrdiff_t>> stack;
    stack.emplace_back(0, n - 1);
    while (!stack.empty()) {
        ptrdiff_t left = stack.back().first, right = stack.back().second;
        stack.pop_back();
        while (left <= right) {
            // A segment found non-increasing is finished by that single pass.
            if (rotate_if_non_increasing(key, left, right, exchange)) break;
            // The first key of the segment serves as the pivot.
            const K pivot = key[left];
            ptrdiff_t j = right;
            if (right > left) {
                ptrdiff_t i = left;
                // i moves right over keys at or above the pivot, and j moves left over keys below
                // it; the out-of-place pairs swap until the two indices meet.
                for (;;) {
                    while (i < j + 1 && key[i] >= pivot) i++;
                    while (j > i - 1 && pivot > key[j]) j--;
                    if (j > i)
                        exchange(i, j);
                    else
                        break;
                }
            }
            // The pivot goes to j. Keys at or above it are now on its left and smaller keys on its
            // right. For example, [3,5,1] has pivot 3, j ends at 1, and the exchange gives
            // [5,3,1].
            exchange(left, j);
            // After the split the current segment is [left, j-1] or [j+1, right]. The pivot at j
            // is never revisited.
            if (j - left < right - j) {
                stack.emplace_back(j + 1, right);
                right = j - 1;
            } else {
                stack.emplace_back(left, j - 1);
                left = j + 1;
            }
        }
    }
}

// p_right is inclusive, so the length is right - left + 1. Only the left end of the order array is
// needed, since it is indexed by the same offsets as the keys.
void innerQ_sort_float_desc_and_order_one_int(float* p_left, float* p_right, int* p_order_left,
                                              int* /*p_order_right*/)
{
    // Each exchange swaps the key and its companion at the same two positions, so they stay
    // aligned.
    quicksort_desc(p_left, p_right - p_left + 1, [&](ptrdiff_t a, ptrdiff_t b) {
        std::swap(p_left[a], p_left[b]);
        std::swap(p_order_left[a], p_order_left[b]);
    });
}

void innerQ_sort_float_desc_and_order_two_int(float* p_left, float* p_right, int* p_order1_left,
                                              int* /*p_order1_right*/, int* p_order2_left,
                                              int* /*p_order2_right*/)
{
    // Both order arrays follow every key exchange.
    quicksort_desc(p_left, p_right - p_left + 1, [&](ptrdiff_t a, ptrdiff_t b) {
        std::swap(p_left[a], p_left[b]);
        std::swap(p_order1_left[a], p_order1_left[b]);
        std::swap(p_order2_left[a], p_order2_left[b]);
    });
}

void innerQ_sort_int_desc_and_order_two_int(int* p_left, int* p_right, int* p_order1_left,
                                            int* /*p_order1_right*/, int* p_order2_left,
                                            int* /*p_order2_right*/)
{
    // This is the same sort on int keys, with two companion arrays moved along with them.
    quicksort_desc(p_left, p_right - p_left + 1, [&](ptrdiff_t a, ptrdiff_t b) {
        std::swap(p_left[a], p_left[b]);
        std::swap(p_order1_left[a], p_order1_left[b]);
        std::swap(p_order2_left[a], p_order2_left[b]);
    });
}

void Q_threshold_add_breakdown_sort_int_desc(int* p_left, int* p_right, float* p_left2,
                                             float* /*p_right2*/)
{
    // Here the companion values are floats that follow the int keys.
    quicksort_desc(p_left, p_right - p_left + 1, [&](ptrdiff_t a, ptrdiff_t b) {
        std::swap(p_left[a], p_left[b]);
        std::swap(p_left2[a], p_left2[b]);
    });
}
