#include "Q_table.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using kzm_test::TempDir;

namespace {

// Loads `text` as a file into a fresh table.
char** load(const TempDir& dir, const std::string& text, char comment = '/')
{
    kzm_test::write_file(dir.file("t.txt"), text);
    char** t = Q_table_new(0, 0);
    EXPECT_EQ(Q_table_load(&t, comment, "%s", dir.file("t.txt").c_str()), 0);
    return t;
}

std::string cell(char** t, int r, int c)
{
    const char* s = TABLE(t, r, c);
    return s ? s : "<null>";
}

std::vector<std::string> row(char** t, int r)
{
    std::vector<std::string> cells;
    for (int c = 0; c < Q_table_ncol(t); c++) cells.push_back(cell(t, r, c));
    return cells;
}

void drop(char** t)
{
    Q_free_table(t);
    free(t);
}

// Loading text as a table file is fatal, with a message that names the
// file and then matches message.
void expect_load_refused(const char* text, const char* message)
{
    TempDir dir;
    kzm_test::write_file(dir.file("t.txt"), text);
    KZM_EXPECT_FATAL(
        {
            char** t = Q_table_new(0, 0);
            Q_table_load(&t, '/', "%s", dir.file("t.txt").c_str());
        },
        std::string("File '.*/t\\.txt', ") + message);
}

}  // namespace

// One separator cuts every line of a file, the first line with a field
// deciding it: a tab if it holds one, else a comma, else runs of blanks. With
// tabs or commas each separator ends a field (so two of them enclose an empty
// one, and one at an end adds one there) and blanks around a field are not
// part of it; any other character is, so a decimal comma stays in its cell
// of a tab-separated file. No field ever moves into the next one's place.
TEST(Table, FieldsOfALine)
{
    const Q_separator UNDECIDED = Q_SEPARATOR_UNDECIDED, TAB = Q_SEPARATOR_TAB, COMMA = Q_SEPARATOR_COMMA,
                      BLANKS = Q_SEPARATOR_BLANKS;
    struct Case {
        Q_separator given;
        const char* line;
        std::vector<std::string> fields;
        Q_separator after;
    } cases[] = {
        // The line decides an undecided separator.
        {UNDECIDED, "adler2016\t17\t\t4.50\t28.2", {"adler2016", "17", "", "4.50", "28.2"}, TAB},
        {UNDECIDED, "adler2016\t17\tNA\t4,50", {"adler2016", "17", "NA", "4,50"}, TAB},
        {UNDECIDED, "study,n1, age", {"study", "n1", "age"}, COMMA},
        {UNDECIDED, "  study    n1   age  ", {"study", "n1", "age"}, BLANKS},
        {UNDECIDED, " \t , ", {}, UNDECIDED},
        {UNDECIDED, "", {}, UNDECIDED},
        // White space at the end decides nothing: a stray tab there leaves
        // names aligned with blanks (or cut by commas) as they read.
        {UNDECIDED, "study n1  n2\t", {"study", "n1", "n2"}, BLANKS},
        {UNDECIDED, "study,n1 \t\r", {"study", "n1"}, COMMA},
        {UNDECIDED, "study\tn1\t", {"study", "n1", ""}, TAB},
        // Tabs: commas and blanks inside a cell stay there.
        {TAB, "s1\t20\t", {"s1", "20", ""}, TAB},
        {TAB, "\t20\t22", {"", "20", "22"}, TAB},
        {TAB, "s1 \t 20", {"s1", "20"}, TAB},
        {TAB, "s1\t \t20", {"s1", "", "20"}, TAB},
        {TAB, "smith 2010\t4,5\t1,234.5", {"smith 2010", "4,5", "1,234.5"}, TAB},
        {TAB, "s1,20,22", {"s1,20,22"}, TAB},
        {TAB, "s1\t20\r", {"s1", "20"}, TAB},
        {TAB, "\t \t", {}, TAB},
        // Commas: a tab or a blank inside a cell stays there.
        {COMMA, "s1,,22", {"s1", "", "22"}, COMMA},
        {COMMA, "s1 ,  22 ,", {"s1", "22", ""}, COMMA},
        {COMMA, "s1\t20,22", {"s1\t20", "22"}, COMMA},
        {COMMA, ",,", {}, COMMA},
        // Blanks: a run of blanks or tabs is one separator; a comma is text.
        {BLANKS, "  s1    20   22  ", {"s1", "20", "22"}, BLANKS},
        {BLANKS, "s1\t\t20 \t 22", {"s1", "20", "22"}, BLANKS},
        {BLANKS, "s1, 4,5", {"s1,", "4,5"}, BLANKS},
        {BLANKS, "s1\r", {"s1"}, BLANKS},
    };
    for (const Case& c : cases) {
        std::vector<char> line(c.line, c.line + strlen(c.line) + 1);
        std::vector<char*> fields;
        Q_separator separator = c.given;
        Q_table_fields(line.data(), &separator, &fields);
        EXPECT_EQ(std::vector<std::string>(fields.begin(), fields.end()), c.fields) << c.line;
        EXPECT_EQ(separator, c.after) << c.line;
    }
}

// Comments, empty lines and lines of separators only are skipped, whatever
// the separator; the header's decides for the whole file.
TEST(Table, LoadsHeaderRowsAndComments)
{
    struct Case {
        const char* name;
        const char* text;
    } cases[] = {
        {"blanks",
         "/ a comment\n"
         "study n1 n2\n"
         "\n"
         "s1   20 22\n"
         "  / indented comment after the header\n"
         "\t/ and one after a tab\n"
         "s3\tNA\t22\n"
         "\t \t\n"
         "s4 \t 30   31\r\n"
         "s5 1 2"},  // no final line feed
        {"tabs",
         "\t/ a comment, with a comma\n"
         "study\tn1\tn2\n"
         "s1\t20\t22\n"
         "\n"
         "s3\t\t22\n"
         "\t\t\n"
         "s4 \t30\t 31\r\n"
         "s5\t1\t2"},
        {"commas",
         "/ a comment\tafter a tab\n"
         "study,n1,n2\r\n"
         "s1, 20, 22\n"
         "s3,,22\n"
         ",,\n"
         "s4 ,30,31\r\n"
         "s5,1,2"},
    };
    const std::vector<std::vector<std::string>> expected = {
        {"study", "n1", "n2"}, {"s1", "20", "22"}, {"s3", "", "22"}, {"s4", "30", "31"}, {"s5", "1", "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        char** t = load(dir, c.text);
        ASSERT_EQ(Q_table_nrow(t), 5);
        ASSERT_EQ(Q_table_ncol(t), 3);
        for (int r = 0; r < 5; r++) {
            std::vector<std::string> want = expected[r];
            // Blanks alone cannot leave a cell empty: the file says NA.
            if (r == 2 && std::string(c.name) == "blanks") want[1] = "NA";
            EXPECT_EQ(row(t, r), want) << "row " << r;
        }
        EXPECT_EQ(Q_get_table_row_pos(t, "s4"), 3);
        EXPECT_EQ(Q_get_table_row_pos(t, "S4"), -1);
        drop(t);
    }
}

// A line whose fields cannot each be placed in the header's columns is
// refused with the file, the line and both counts, not filled or cut.
TEST(Table, RefusesALineWithMoreOrFewerFieldsThanTheHeader)
{
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"study n1 n2\n\ns2 20\n",
         "line 3 has 2 fields, but its header \\(line 1\\) has 3: every line needs one field per column, "
         "separated as the header's are: by blanks \\(write NA for an empty field\\)"},
        {"/ c\nstudy n1 n2\ns4 30 31 extra\n", "line 3 has 4 fields, but its header \\(line 2\\) has 3"},
        {"study\tn1\t\tn2\ns1\t20\t22\n",
         "line 2 has 3 fields, but its header \\(line 1\\) has 4: every line needs one field per column, "
         "separated as the header's are: by tabs \\(an empty field between two tabs reads as NA\\)"},
        {"study,n1\ns1,20,\n",
         "line 2 has 3 fields, but its header \\(line 1\\) has 2: every line needs one field per column, "
         "separated as the header's are: by commas"},
        // A line cut by another separator than the header's is one field.
        {"study\tn1\tn2\ns1,20,22\n", "line 2 has 1 fields, but its header \\(line 1\\) has 3"},
        {"study,n1,n2\ns1\t20\t22\n", "line 2 has 1 fields, but its header \\(line 1\\) has 3"},
        {"study n1 n2\ns1,20,22\n", "line 2 has 1 fields, but its header \\(line 1\\) has 3"},
    };
    for (const Case& c : cases) expect_load_refused(c.text, c.message);
}

// A column is found by its name, so a header that names two columns alike
// is refused with both column numbers, whatever the separator.
TEST(Table, RefusesAHeaderThatNamesTwoColumnsAlike)
{
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"study\tn1\tage\tt_thr\tage\ns1\t20\t30\tNA\t31\n",
         "line 1: columns 3 and 5 are both named 'age': every column needs a name of its own"},
        {"/ c\nstudy, n1, n1\n", "line 2: columns 2 and 3 are both named 'n1'"},
        {"age study age n1\n", "line 1: columns 1 and 3 are both named 'age'"},
        {"study\t\tn1\t\n", "line 1: columns 2 and 4 are both named ''"},
    };
    for (const Case& c : cases) expect_load_refused(c.text, c.message);
    // Names differ by case and by quotes.
    TempDir dir;
    char** t = load(dir, "age Age \"age\"\n1 2 3\n");
    EXPECT_EQ(row(t, 0), (std::vector<std::string>{"age", "Age", "\"age\""}));
    drop(t);
}

TEST(Table, EmptyAndHeaderOnlyFiles)
{
    TempDir dir;
    char** t = load(dir, "# only\n\n   \n# comments\n", '#');
    EXPECT_EQ(Q_table_nrow(t), 0);
    EXPECT_EQ(Q_table_ncol(t), 0);
    drop(t);

    char** u = nullptr;  // the loader makes a new table
    kzm_test::write_file(dir.file("h.txt"), "a b\n");
    Q_table_load(&u, '#', "%s", dir.file("h.txt").c_str());
    EXPECT_EQ(Q_table_nrow(u), 1);
    EXPECT_EQ(Q_table_ncol(u), 2);
    drop(u);
}

TEST(Table, GrowsWithALargeFile)
{
    TempDir dir;
    std::string text = "study n1 n2 age\n";
    for (int i = 0; i < 20000; i++) text += "s" + std::to_string(i) + " 20 21 33.5\n";
    char** t = load(dir, text);
    ASSERT_EQ(Q_table_nrow(t), 20001);
    EXPECT_EQ(cell(t, 20000, 0), "s19999");
    EXPECT_EQ(cell(t, 20000, 3), "33.5");
    drop(t);
}

TEST(Table, TransposeSaveAndCounts)
{
    TempDir dir;
    char** t = load(dir, "a b c d e\n1 2 3 4 5\nx y z v w\n");
    ASSERT_EQ(Q_table_nrow(t), 3);
    ASSERT_EQ(Q_table_ncol(t), 5);
    for (int c = 3; c < 5; c++) {
        free(TABLE(t, 2, c));
        Q_table_set(t, 2, c, nullptr);
    }
    const std::string before = cell(t, 1, 2);
    Q_table_t(t);
    EXPECT_EQ(Q_table_nrow(t), 5);
    EXPECT_EQ(Q_table_ncol(t), 3);
    EXPECT_EQ(cell(t, 2, 1), before);
    EXPECT_EQ(row(t, 4), (std::vector<std::string>{"e", "5", "<null>"}));

    // Saved transposed: one line per column of the table, null cells as NA.
    Q_table_save(t, "%s/out.txt", dir.path().c_str());
    EXPECT_EQ(kzm_test::read_file(dir.file("out.txt")), "a\tb\tc\td\te\t\n1\t2\t3\t4\t5\t\nx\ty\tz\tNA\tNA\t\n");

    Q_table_increase_nrow(t);
    EXPECT_EQ(Q_table_nrow(t), 6);
    Q_table_decrease_ncol(t);
    EXPECT_EQ(Q_table_ncol(t), 2);
    Q_table_increase_ncol(t);
    Q_table_decrease_nrow(t);
    drop(t);

    char* counts[2] = {nullptr, nullptr};
    Q_table_increase_nrow(counts);
    EXPECT_STREQ(counts[0], "1");
    free(counts[0]);
}

TEST(Table, SetAndNewTable)
{
    char** t = Q_table_new(2, 2);
    EXPECT_EQ(TABLE(t, 1, 1), nullptr);  // every cell initialised
    char* s = Q_malloc_string("v");
    Q_table_set(t, 1, 0, s);
    EXPECT_EQ(Q_table_row(t, 1)[0], s);
    EXPECT_EQ(Q_get_table_row_pos(t, "v"), 1);
    drop(t);
}

TEST(Table, FatalErrors)
{
    TempDir dir;
    char** t = load(dir, "a b\n1 2\n");
    struct Case {
        int row, col;
        const char* message;
    } cases[] = {{2, 0, "Table does not have this row\\."},
                 {-1, 0, "Table does not have this row\\."},
                 {0, 2, "Table does not have this column\\."},
                 {5, 5, "Table does not have this row\\."}};
    for (const Case& c : cases) {
        EXPECT_EXIT({ dup2(2, 1); TABLE(t, c.row, c.col); }, ::testing::ExitedWithCode(1), c.message);
        EXPECT_EXIT({ dup2(2, 1); Q_table_set(t, c.row, c.col, nullptr); }, ::testing::ExitedWithCode(1),
                    c.message);
    }
    EXPECT_EXIT({ dup2(2, 1); Q_get_table_row_pos_or_die(t, "zz"); }, ::testing::ExitedWithCode(1),
                "Row 'zz' not found in the table\\.\\.");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            char** u = Q_table_new(0, 0);
            Q_table_load(&u, '#', "%s/missing.txt", dir.path().c_str());
        },
        ::testing::ExitedWithCode(1), "File '.*/missing\\.txt' not found\\.");
    // A table that cannot be saved names the file and the cause.
    EXPECT_EXIT({ dup2(2, 1); Q_table_save(t, "%s/no/such/folder", dir.path().c_str()); },
                ::testing::ExitedWithCode(1),
                "File '.*/no/such/folder' not writable: its folder '.*/no/such' does not exist\\.");
    struct stat st;
    if (stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode)) {
        ASSERT_EQ(symlink("/dev/full", dir.file("full").c_str()), 0);
        EXPECT_EXIT({ dup2(2, 1); Q_table_save(t, "%s/full", dir.path().c_str()); }, ::testing::ExitedWithCode(1),
                    "File '.*/full' not writable: No space left on device\\.");
    }
    drop(t);
}

// The reader of numbers in outside text: the whole cell, finite, or refused.
TEST(Table, CellNumbersAreWholeAndFinite)
{
    struct Case {
        const char* cell;
        Q_cell_kind kind;
        double value;
    } cases[] = {
        {"31.5", Q_CELL_NUMBER, 31.5},   {"-2e3", Q_CELL_NUMBER, -2000},  {"+7", Q_CELL_NUMBER, 7},
        {"1e-999", Q_CELL_NUMBER, 0},    {"NA", Q_CELL_MISSING, 0},       {"", Q_CELL_MISSING, 0},
        {nullptr, Q_CELL_MISSING, 0},    {"old", Q_CELL_TEXT, 0},         {"3O", Q_CELL_TEXT, 0},
        {"20x", Q_CELL_TEXT, 0},         {"na", Q_CELL_TEXT, 0},          {"n/a", Q_CELL_TEXT, 0},
        {".", Q_CELL_TEXT, 0},           {"0x10", Q_CELL_TEXT, 0},        {" 3", Q_CELL_TEXT, 0},
        {"3 ", Q_CELL_TEXT, 0},          {"nan", Q_CELL_NOT_FINITE, 0},   {"NaN", Q_CELL_NOT_FINITE, 0},
        {"inf", Q_CELL_NOT_FINITE, 0},   {"-Infinity", Q_CELL_NOT_FINITE, 0},
        {"1e999", Q_CELL_NOT_FINITE, 0},
    };
    for (const Case& c : cases) {
        double v = -1;
        EXPECT_EQ(Q_cell_double(c.cell, &v), c.kind) << (c.cell ? c.cell : "(null)");
        EXPECT_EQ(v, c.kind == Q_CELL_NUMBER ? c.value : -1) << "written only for a number";
    }
    // The float form also refuses what single precision cannot hold.
    float f = -1;
    EXPECT_EQ(Q_cell_float("1e39", &f), Q_CELL_NOT_FINITE);
    EXPECT_EQ(Q_cell_float("3.4e38", &f), Q_CELL_NUMBER);
    EXPECT_EQ(Q_cell_refusal("t.txt", 4, "'age'", "3O"), "File 't.txt', line 4, column 'age': '3O' is not a finite number");
}
