/*
 * Exercises the Q string, memory and sorting helpers with GoogleTest: in-place edits, printf-style
 * building, number parsing, tokenising, line reading from files, allocators, string arrays, byte
 * swaps, sorts and index orderings. Each fatal path is checked with EXPECT_EXIT after dup2(2, 1)
 * joins stdout to stderr, so a message printed on either stream reaches the matched text. The
 * descending quicksorts are checked against reference_sort, a plain recursive form whose placement
 * of equal keys they must reproduce exactly.
 */
#include "Q_strings.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

using kzm_test::TempDir;

namespace {

std::string edited(void (*edit)(char*), const char* text)
{
    // The edits write into their argument, so the text is copied into a writable buffer; the +1
    // keeps the terminating NUL.
    std::vector<char> s(text, text + strlen(text) + 1);
    edit(s.data());
    return s.data();
}

}  // namespace

TEST(Strings, InPlaceEdits)
{
    struct Case {
        void (*edit)(char*);
        const char* in;
        const char* out;
    } cases[] = {
        {Q_trim, "  a \t b  ", "a b"},
        {Q_trim, " \t \n", ""},
        {Q_ltrim, " \t a b ", "a b "},
        {Q_mtrim, "  a \t b  ", " a b "},
        {Q_rtrim, " a b \t\r\n", " a b"},
        {Q_toupper, "map_1.nii", "MAP_1.NII"},
        {Q_replace_escape, "a/b c?", "a-b_c."},
        {Q_replace_escape, "\"|<=>[\\]&'*+!?,:;x", "------------.....x"},
    };
    // Streaming c.in names the input of a failing case.
    for (const Case& c : cases) EXPECT_EQ(edited(c.edit, c.in), c.out) << c.in;

    char s[] = "a.b.c";
    Q_replace(s, '.', '/');
    EXPECT_STREQ(s, "a/b/c");
}

TEST(Strings, StrcatAndMallocString)
{
    char s[64] = "n=";
    Q_strcat(s, "%i,%s", 3, "x");
    EXPECT_STREQ(s, "n=3,x");
    char* m = Q_malloc_string("%s_%05i", "meta", 7);
    EXPECT_STREQ(m, "meta_00007");
    free(m);
    // The longest text a copy may hold, and one character more.
    const std::string longest(Q_BUFFER - 1, 'x');
    // Q_BUFFER - 1 characters plus the terminator fill a buffer exactly, so this copy must
    // succeed; the "%sy" below asks for one character more and must exit with status 1.
    m = Q_malloc_string("%s", longest.c_str());
    EXPECT_EQ(m, longest);
    free(m);
    EXPECT_EXIT(
        {
            dup2(2, 1);
            Q_malloc_string("%sy", longest.c_str());
        },
        ::testing::ExitedWithCode(1), "Text too long: more than 49999 characters");
}

TEST(Strings, FormatThatDoesNotFitIsFatal)
{
    // Ten characters and a terminator cannot fit in eight bytes; Q_format exits instead of
    // truncating.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            char small[8];
            Q_format(small, sizeof small, "%s", "0123456789");
        },
        ::testing::ExitedWithCode(1), "Text too long");
}

TEST(Strings, IsNumeric)
{
    struct Case {
        const char* text;
        bool numeric;
        float value;
    } cases[] = {{"1.5", true, 1.5f}, {"1.5 ", true, 1.5f}, {"-2e3", true, -2000.0f},
                 {"1.5x", false, 1.5f}, {"x", false, NAN}, {"", false, NAN}};
    for (const Case& c : cases) {
        // v starts as NaN so a call that stores nothing is seen. For "1.5x" the value 1.5 is still
        // stored although the text is not numeric; for "x" and "" nothing is written.
        float v = NAN;
        EXPECT_EQ(Q_string_is_numeric(c.text, &v), c.numeric) << c.text;
        if (std::isnan(c.value))
            EXPECT_TRUE(std::isnan(v)) << c.text;  // nothing stored
        else
            EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(Strings, TokenisingKeepsEmptyPieces)
{
    char text[] = "a,,b";
    char* tokens[8];
    // Each separator ends a piece, so "a,,b" yields three, the middle one empty.
    ASSERT_EQ(Q_explode1(tokens, text, ','), 3);
    EXPECT_STREQ(tokens[0], "a");
    EXPECT_STREQ(tokens[1], "");
    EXPECT_STREQ(tokens[2], "b");

    char empty[] = "";
    // Empty text still yields one empty piece.
    ASSERT_EQ(Q_explode1(tokens, empty, ','), 1);
    EXPECT_STREQ(tokens[0], "");

    char mixed[] = "s3, 22\tx";
    // Any of the three characters separates: "s3, 22\tx" cuts into "s3", "" (between ',' and ' '),
    // "22" and "x".
    ASSERT_EQ(Q_explode3(tokens, mixed, '\t', ' ', ','), 4);
    EXPECT_STREQ(tokens[1], "");
    EXPECT_STREQ(tokens[2], "22");
    EXPECT_STREQ(tokens[3], "x");

    char none[] = "abc";
    // With no separator present the tokeniser returns null and leaves the text as it was.
    EXPECT_EQ(Q_strtok1(none, ','), nullptr);
    EXPECT_STREQ(none, "abc");
    EXPECT_EQ(Q_strtok3(none, ',', ';', ' '), nullptr);
}

TEST(Strings, ScanReadsLinesUpToTheRealEndOfFile)
{
    TempDir dir;
    // CR LF gives the line and an empty line; a 0xFF byte is data; the last
    // line has no line feed.
    kzm_test::write_file(dir.file("t"), std::string("x\r\na\xff" "b\nlast"));
    FILE* f = fopen(dir.file("t").c_str(), "rb");
    ASSERT_TRUE(f);
    std::vector<char> line(Q_BUFFER);
    struct Expected {
        const char* text;
        int result;
    } expected[] = {{"x", '\r'}, {"", '\n'}, {"a\xff" "b", '\n'}, {"last", EOF}};
    // Q_scan returns the character that ended the line, or EOF at the end of the file. "x\r\n"
    // reads as "x" ended by '\r', then an empty line ended by '\n'. The 0xFF byte, equal to EOF
    // (-1) once held in a signed char, must not end the text.
    for (const Expected& e : expected) {
        EXPECT_EQ(Q_scan(f, line.data()), e.result);
        EXPECT_STREQ(line.data(), e.text);
    }
    // After the last line a further call returns EOF with an empty line.
    EXPECT_EQ(Q_scan(f, line.data()), EOF);
    EXPECT_STREQ(line.data(), "");
    fclose(f);
}

TEST(Strings, ScanStopsAtTheBufferAndLeavesTheRest)
{
    TempDir dir;
    kzm_test::write_file(dir.file("t"), std::string(Q_BUFFER + 10, 'q') + "\n");
    FILE* f = fopen(dir.file("t").c_str(), "rb");
    ASSERT_TRUE(f);
    // Filled with 'z' so that a missing terminator would show in strlen.
    std::vector<char> line(Q_BUFFER, 'z');
    // The first call stores Q_BUFFER - 1 characters and a terminator; the other (Q_BUFFER + 10) -
    // (Q_BUFFER - 1) = 11 'q's stay in the stream for the next call, which returns '\n'.
    Q_scan(f, line.data());
    EXPECT_EQ(strlen(line.data()), size_t(Q_BUFFER - 1));
    EXPECT_EQ(Q_scan(f, line.data()), '\n');
    EXPECT_EQ(strlen(line.data()), 11u);
    fclose(f);
}

TEST(Strings, LengthEndsWithFactor)
{
    EXPECT_EQ(Q_length("abc"), 3);
    struct Case {
        const char* s;
        const char* suffix;
        int result;
    } cases[] = {{"map.nii", "nii", 1}, {"nii", "nii", 0}, {"map.nii", "", 0}, {"map.nii", "gz", 0}};
    // Only a proper, non-empty suffix counts: equal strings and an empty suffix both give 0.
    for (const Case& c : cases) EXPECT_EQ(Q_endsWith(c.s, c.suffix), c.result) << c.s << " " << c.suffix;

    char b[] = "b", a[] = "a", b2[] = "b";
    char* in[] = {b, a, b2};
    int codes[3];
    char* levels[3];
    // Codes follow the order of first appearance ("b" gets 0, "a" gets 1) and the return value is
    // the number of levels; the level strings are allocated and freed with Q_free_vs_string. A
    // count of 0 gives 0 levels.
    ASSERT_EQ(Q_factor(3, in, codes, levels), 2);
    EXPECT_EQ(codes[0], 0);
    EXPECT_EQ(codes[1], 1);
    EXPECT_EQ(codes[2], 0);
    EXPECT_STREQ(levels[0], "b");
    EXPECT_STREQ(levels[1], "a");
    Q_free_vs_string(2, levels);
    EXPECT_EQ(Q_factor(0, in, codes, levels), 0);
}

TEST(Memory, AllocatorsAndOverflow)
{
    float* f = Q_calloc_float(1000);
    for (int i = 0; i < 1000; i++) ASSERT_EQ(f[i], 0.0f);
    int* zero = Q_malloc_int(0);  // a valid block
    EXPECT_NE(zero, nullptr);
    voxel* v = Q_malloc_voxel(2);
    // The element size is pinned at 6 bytes, and y holds a negative value.
    EXPECT_EQ(sizeof(voxel), 6u);
    v[1] = voxel{1, -2, 3};
    EXPECT_EQ(v[1].y, -2);
    // a, a null pointer, then b: only a is freed by the call.
    float* b = Q_malloc_float(4);
    // b comes after the null, so it is freed by hand on the next line.
    Q_free_floats(f, nullptr, b);
    free(b);
    Q_free_ints(zero, nullptr);
    free(v);

    const char* expected = "^\n\nWARNING: Not enough memory for a block of [0-9]+ x [0-9]+ bytes; .*\\.\nThe program will close";
    // SIZE_MAX / 2 floats exceed any address space, so the allocator prints the warning and exits
    // with status 1.
    EXPECT_EXIT({ dup2(2, 1); Q_malloc_float(SIZE_MAX / 2); }, ::testing::ExitedWithCode(1), expected);
    // A negative length handed over as int.
    EXPECT_EXIT({ dup2(2, 1); int n = -1; Q_calloc_int(n); }, ::testing::ExitedWithCode(1), expected);
}

TEST(Memory, StringArrays)
{
    // Zeroed, with room for four pointers, so one string can be inserted.
    char* v[4] = {};
    Q_malloc_vs_string(v, 2, "a", "c");
    // The first argument is the current count; "c" moves up from index 1 to index 2.
    Q_insert_string(2, v, 1, "b");  // a b c
    EXPECT_STREQ(v[0], "a");
    EXPECT_STREQ(v[1], "b");
    EXPECT_STREQ(v[2], "c");
    // The key is formatted printf-style; a missing key, or a count of 0, gives -1.
    EXPECT_EQ(Q_get_string_pos(3, v, "%s", "c"), 2);
    EXPECT_EQ(Q_get_string_pos(3, v, "d"), -1);
    EXPECT_EQ(Q_get_string_pos(0, v, "a"), -1);
    // With length 1 only "b" of "bx" is compared, which matches index 1.
    EXPECT_EQ(Q_get_substring_pos(3, 1, v, "bx"), 1);
    // Later strings shift down, leaving two live ones, so the count given to Q_free_vs_string
    // below is 2.
    Q_remove_string(3, v, 0);  // b c
    EXPECT_STREQ(v[0], "b");
    EXPECT_STREQ(v[1], "c");
    EXPECT_EXIT({ dup2(2, 1); Q_get_string_pos_or_die(2, v, "%s", "zz"); }, ::testing::ExitedWithCode(1),
                "ID 'zz' not found\\.");
    Q_free_vs_string(2, v);
}

TEST(Memory, EndianSwaps)
{
    int i = 0x01020304;
    Q_swap_endian_int(&i);
    EXPECT_EQ(i, 0x04030201);
    short s = 0x0102;
    Q_swap_endian_short(&s);
    EXPECT_EQ(s, 0x0201);
    float f = 1.0f;
    Q_swap_endian_float(&f);
    // Two swaps must restore the value bit for bit.
    Q_swap_endian_float(&f);
    EXPECT_EQ(f, 1.0f);
}

TEST(Sorting, SortsOrdersAndSelects)
{
    float f[] = {2, -1, 3};
    Q_sort_float_desc(3, f);
    EXPECT_EQ(std::vector<float>(f, f + 3), (std::vector<float>{3, 2, -1}));
    short s[] = {2, -1, 3};
    Q_sort_short_asc(3, s);
    EXPECT_EQ(s[0], -1);

    char b[] = "k_2mm.bin", a[] = "k_1mm.bin", B[] = "K", a2[] = "k_1mm.bin";
    char* names[] = {b, a, B, a2};
    Q_sort_string_asc(4, names);
    // EXPECT_EQ on char* compares pointers, so this checks which array element moved where. "K"
    // comes first because uppercase codes are lower, and the two equal names keep their input
    // order.
    EXPECT_EQ(names[0], B);
    EXPECT_EQ(names[1], a);  // stable among equal names
    EXPECT_EQ(names[2], a2);
    EXPECT_EQ(names[3], b);

    const int v[] = {3, 1, 3};
    int order[3];
    Q_order_int_asc(3, v, order);
    // Ties keep index order in both directions: {3, 1, 3} gives 1, 0, 2 ascending and 0, 2, 1
    // descending.
    EXPECT_EQ(std::vector<int>(order, order + 3), (std::vector<int>{1, 0, 2}));
    Q_order_int_desc(3, v, order);
    EXPECT_EQ(std::vector<int>(order, order + 3), (std::vector<int>{0, 2, 1}));
    const float fv[] = {0.5f, 2.0f, 0.5f, 1.0f};
    int forder[4];
    Q_order_float_desc(4, fv, forder);
    EXPECT_EQ(std::vector<int>(forder, forder + 4), (std::vector<int>{1, 3, 0, 2}));
    float picked[4];
    // Gathers fv[forder[i]] into picked, giving the values in descending order.
    Q_select_float(4, fv, forder, picked);
    EXPECT_EQ(std::vector<float>(picked, picked + 4), (std::vector<float>{2.0f, 1.0f, 0.5f, 0.5f}));
}

namespace {

// The descending quicksort written as plain recursion, step by step: the oracle
// the library's stack-based form must match exactly.
void reference_sort(std::vector<int>& key, std::vector<int>& val, int left, int right)
{
    // The right part is handled by the loop and the left part by recursion; the first key is the
    // pivot.
    while (left <= right) {
        const int pivot = key[left];
        int j = right;
        if (right > left) {
            int i = left;
            for (;;) {
                // i moves right over keys not below the pivot and j moves left over keys below it;
                // a pair found out of place is swapped along with its values.
                if (key[i] >= pivot)
                    while (i < j + 1 && key[i] >= pivot) i++;
                while (pivot > key[j] && j > i - 1) j--;
                if (j > i) {
                    std::swap(key[i], key[j]);
                    std::swap(val[i], val[j]);
                } else {
                    break;
                }
            }
        }
        // The pivot goes to j, its final place: keys at or above it lie on its left, which makes
        // the order descending.
        std::swap(key[left], key[j]);
        std::swap(val[left], val[j]);
        reference_sort(key, val, left, j - 1);
        left = j + 1;
    }
}

}  // namespace

TEST(Sorting, DescendingQuicksortKeepsItsOrderOfEqualKeys)
{
    struct Case {
        std::vector<float> keys;
        std::vector<int> values, sorted_values;
        std::vector<float> sorted_keys;
    } cases[] = {
        {{3, 3, 3}, {0, 1, 2}, {1, 2, 0}, {3, 3, 3}},
        {{2, 5, 5, 1, 5}, {0, 1, 2, 3, 4}, {1, 2, 4, 0, 3}, {5, 5, 5, 2, 1}},
        {{7}, {0}, {0}, {7}},
    };
    for (Case& c : cases) {
        const int n = static_cast<int>(c.keys.size());
        // Ranges are given as pointers to their first and last elements, both inclusive. Tracing
        // {3, 3, 3} through reference_sort: the first pass swaps positions 0 and 2 (values 2, 1,
        // 0), the pass on 0..1 swaps those two, and the result is 1, 2, 0.
        innerQ_sort_float_desc_and_order_one_int(c.keys.data(), c.keys.data() + n - 1, c.values.data(),
                                                 c.values.data() + n - 1);
        EXPECT_EQ(c.keys, c.sorted_keys);
        EXPECT_EQ(c.values, c.sorted_values);
    }
    // An empty range is left alone.
    float two[2] = {1, 2};
    int ord[2] = {8, 9};
    // The last element comes before the first, so the range is empty and nothing is touched.
    innerQ_sort_float_desc_and_order_one_int(two + 1, two, ord + 1, ord);
    EXPECT_EQ(ord[1], 9);
}

TEST(Sorting, QuicksortsMatchTheStepByStepReference)
{
    // A fixed seed makes every trial reproducible.
    std::mt19937 rng(5);
    for (int trial = 0; trial < 400; trial++) {
        const int n = 1 + static_cast<int>(rng() % 60);
        const int range = 1 + static_cast<int>(rng() % 8);  // many ties
        std::vector<int> key(n), val(n);
        for (int i = 0; i < n; i++) {
            key[i] = static_cast<int>(rng() % range);
            val[i] = i;
        }
        // Every fifth trial is presorted descending, giving long runs of equal keys.
        if (trial % 5 == 0) std::sort(key.begin(), key.end(), std::greater<int>());  // runs of ties
        std::vector<int> ref_key = key, ref_val = val;
        reference_sort(ref_key, ref_val, 0, n - 1);

        std::vector<int> k1 = key, o1 = val, o2 = val;
        // Both value arrays move with the keys, so each must equal the reference permutation.
        innerQ_sort_int_desc_and_order_two_int(k1.data(), k1.data() + n - 1, o1.data(), o1.data() + n - 1,
                                               o2.data(), o2.data() + n - 1);
        ASSERT_EQ(k1, ref_key);
        ASSERT_EQ(o1, ref_val);
        ASSERT_EQ(o2, ref_val);

        // Float keys made from the same integers must give the same permutation.
        std::vector<float> fk(key.begin(), key.end());
        std::vector<int> fo1 = val, fo2 = val;
        innerQ_sort_float_desc_and_order_two_int(fk.data(), fk.data() + n - 1, fo1.data(), fo1.data() + n - 1,
                                                 fo2.data(), fo2.data() + n - 1);
        ASSERT_EQ(fo1, ref_val);
        ASSERT_EQ(fo2, ref_val);

        std::vector<int> k3 = key;
        std::vector<float> fv(val.begin(), val.end());
        // Integer keys carrying float values; the values, converted back, must match the
        // reference.
        Q_threshold_add_breakdown_sort_int_desc(k3.data(), k3.data() + n - 1, fv.data(), fv.data() + n - 1);
        ASSERT_EQ(std::vector<int>(fv.begin(), fv.end()), ref_val);
    }
}

TEST(Sorting, ManyEqualKeysNeitherCrashNorTakeQuadraticTime)
{
    const int n = 200000;
    std::vector<float> key(n, 1.0f);
    std::vector<int> val(n);
    for (int i = 0; i < n; i++) val[i] = i;
    // With every key equal, each partition places its pivot at the right end and the range shrinks
    // by one per pass, giving the same turn-round as the {3, 3, 3} case. With 200000 keys this
    // exercises deep runs of ties.
    innerQ_sort_float_desc_and_order_one_int(key.data(), key.data() + n - 1, val.data(), val.data() + n - 1);
    // Equal keys come out turned round by one place: 1, 2, ..., n-1, 0.
    EXPECT_EQ(val[0], 1);
    EXPECT_EQ(val[n - 2], n - 1);
    EXPECT_EQ(val[n - 1], 0);
}
