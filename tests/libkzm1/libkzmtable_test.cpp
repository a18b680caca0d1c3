// Study table: loading kzm_table.txt, its checks, and the editing functions.
#include "libkzmtable.h"
#include "Q_table.h"
#include "testkit.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

using kzm_test::CaptureStdout;
using kzm_test::TempDir;

namespace {

// The loaded table as rows of cells (variables as rows).
std::vector<std::vector<std::string>> rows_of(char** t)
{
    // Rows are variables and columns are the header name plus one cell per study. A null cell is
    // shown as "(null)", so it cannot be mistaken for a loaded text such as "NA".
    std::vector<std::vector<std::string>> rows;
    for (int r = 0; r < Q_table_nrow(t); r++) {
        rows.emplace_back();
        for (int c = 0; c < Q_table_ncol(t); c++) {
            const char* cell = TABLE(t, r, c);
            rows.back().push_back(cell ? cell : "(null)");
        }
    }
    return rows;
}

// Writes the text as kzm_table.txt in a temporary folder, loads it, and returns what loading
// printed. The loaded table stays reachable through get_kzm_table after this returns, which is
// where the tests read it.
std::string load_text(const std::string& text)
{
    TempDir dir;
    const std::string path = dir.file("kzm_table.txt");
    kzm_test::write_file(path, text);
    CaptureStdout cap;
    kzmtable_load(path.c_str());
    return cap.stop();
}

using Rows = std::vector<std::vector<std::string>>;

// One loading case: the file text and the table expected after loading, with each header name
// starting a row.
struct LoadCase {
    const char* name;
    const char* text;
    Rows expected;
};

// Covers the three separators a header can set (tab, comma, blanks), empty fields turned into
// "NA", and lines skipped before or between data. For example, "study,n1,n2,age" followed by
// "s1,20,,31" gives n2 "NA", because two commas enclose an empty field. A tab enclosing an empty
// field keeps it in place in the same way.
const LoadCase LOAD_CASES[] = {
    {"blanks", "study n1 n2 age\nsmith2010 20 18 31.5\njones2012 15 NA 28\n",
     {{"study", "smith2010", "jones2012"}, {"n1", "20", "15"}, {"n2", "18", "NA"},
      {"age", "31.5", "28"}}},
    {"columns aligned with runs of blanks", "study      n1   n2\n  s1       20   22  \nsmith2010  9    NA\n",
     {{"study", "s1", "smith2010"}, {"n1", "20", "9"}, {"n2", "22", "NA"}}},
    // A tab after the last name of a header aligned with blanks does not
    // make it a tab-separated header of one name.
    {"a stray tab at the end of a header of blanks", "study n1 n2\t\ns1 20 22\n",
     {{"study", "s1"}, {"n1", "20"}, {"n2", "22"}}},
    {"blanks around tabs", "study \t n1\tn2\ns1\t 20 \t22\n", {{"study", "s1"}, {"n1", "20"}, {"n2", "22"}}},
    // An empty cell of a tab-separated line stays in its column.
    {"two tabs enclose an empty cell", "study\tn1\tn2\tt_thr\tage\nadler2016\t17\t\t4.50\t28.2\n",
     {{"study", "adler2016"}, {"n1", "17"}, {"n2", "NA"}, {"t_thr", "4.50"}, {"age", "28.2"}}},
    {"a tab at the end ends an empty last cell", "study\tn1\tage\ns1\t20\t\n",
     {{"study", "s1"}, {"n1", "20"}, {"age", "NA"}}},
    {"commas", "study,n1,n2\ns1,20,22\ns2,30,0\n",
     {{"study", "s1", "s2"}, {"n1", "20", "30"}, {"n2", "22", "0"}}},
    {"two commas enclose an empty field", "study,n1,n2,age\ns1,20,,31\n",
     {{"study", "s1"}, {"n1", "20"}, {"n2", "NA"}, {"age", "31"}}},
    {"comma and blank in header and lines", "study, n1\ns1, 20\n", {{"study", "s1"}, {"n1", "20"}}},
    {"comments and empty lines skipped",
     "/ a comment\n\nstudy n1\n/ another\n  / indented comment\ns1 20\n\n\ns2 30\n",
     {{"study", "s1", "s2"}, {"n1", "20", "30"}}},
    {"carriage returns", "study n1\r\ns1 20\r\n", {{"study", "s1"}, {"n1", "20"}}},
    {"byte-order mark", "\xEF\xBB\xBFstudy n1\ns1 20\n", {{"study", "s1"}, {"n1", "20"}}},
    {"header only", "study n1 n2\n", {{"study"}, {"n1"}, {"n2"}}},
    {"one-sample studies without n2", "study n1 t_thr\ns1 12 3.1\n",
     {{"study", "s1"}, {"n1", "12"}, {"t_thr", "3.1"}}},
    // The header's separator cuts every line: any other character is text
    // of its cell (a comma in a tab-separated file, a blank in a
    // comma-separated one).
    {"a comma inside a tab-separated cell", "study\tn1\tsite\ts1\ns1\t20\tLyon, FR\t4,50\n",
     {{"study", "s1"}, {"n1", "20"}, {"site", "Lyon, FR"}, {"s1", "4,50"}}},
    {"a blank inside a comma-separated cell", "study,n1,site\ns1,20,New York\n",
     {{"study", "s1"}, {"n1", "20"}, {"site", "New York"}}},
    {"whole sample sizes in other forms", "study n1 n2\ns1 20.0 2e1\n",
     {{"study", "s1"}, {"n1", "20.0"}, {"n2", "2e1"}}},
};

// Each successful load prints exactly "Kzm table loaded" and a newline. The file's columns come
// back as rows, so "study n1" over "s1 20" gives the rows {study, s1} and {n1, 20}.
TEST(StudyTable, LoadsFilesTransposed)
{
    for (const LoadCase& c : LOAD_CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load_text(c.text), "Kzm table loaded\n");
        EXPECT_EQ(rows_of(get_kzm_table()), c.expected);
    }
}

// With no file, loading prints nothing. It still sets a table of three variables in this order,
// study, t_thr and n1, with no study cells.
TEST(StudyTable, MissingFileGivesThreeVariablesWithoutStudies)
{
    TempDir dir;
    CaptureStdout cap;
    kzmtable_load(dir.file("kzm_table.txt").c_str());
    EXPECT_EQ(cap.stop(), "");
    EXPECT_EQ(rows_of(get_kzm_table()), (Rows{{"study"}, {"t_thr"}, {"n1"}}));
}

// An n2 of 0, of NA or of an empty last field all count as one-sample marks. The 5 columns are the
// name column plus the four studies. s3 (n1 2, n2 3) passes the freedom check that refuses an n1
// of 2 without n2.
TEST(StudyTable, AcceptsOneSampleMarksInN2)
{
    load_text("study\tn1\tn2\ns1\t20\t0\ns2\t20\tNA\ns3\t2\t3\ns4\t20\t\n");
    EXPECT_EQ(Q_table_ncol(get_kzm_table()), 5);
}

// Every reader of a sample size takes it as the loader checked it.
TEST(StudyTable, SampleSizesReadAsTheLoaderReadsThem)
{
    // kzmtable_subjects cuts a fraction toward zero ("20.7" gives 20) and reads exponent form
    // ("2e1" gives 20). It gives 0 for NA, words, hexadecimal and null. The loader refuses
    // fractions and words, so only whole sizes and one-sample marks reach these readers from a
    // loaded file.
    const struct {
        const char* cell;
        int subjects;
    } cases[] = {{"20", 20}, {"20.7", 20}, {"2e1", 20}, {"0", 0}, {"NA", 0}, {"none", 0}, {"0x10", 0}, {nullptr, 0}};
    for (const auto& c : cases) EXPECT_EQ(kzmtable_subjects(c.cell), c.subjects) << (c.cell ? c.cell : "(null)");
}

// One refused file: its text and a regular expression that the printed message must match.
struct FatalCase {
    const char* name;
    const char* text;
    const char* message;  // regular expression
};

// Messages name the file, the line (counting skipped lines) and the study.
const FatalCase FATAL_CASES[] = {
    {"n1 missing", "study,n1,n2\ns1,,20\n",
     "kzm_table.txt', line 2: wrong number of n1 subjects for study 's1' \\(NA\\)\\."},
    {"n1 of one", "study n1\ns1 20\ns2 1\n", "line 3: wrong number of n1 subjects for study 's2' \\(1\\)"},
    {"n1 with trailing characters", "/ sizes\n\nstudy n1\ns1 20x\n",
     "line 4: n1 of study 's1' is '20x', which is not a number"},
    {"n1 not a number", "study n1\ns1 nan\n", "line 2: n1 of study 's1' is 'nan', which is not a number"},
    {"n1 infinite", "study n1\ns1 inf\n", "line 2: n1 of study 's1' is 'inf', which is not a number"},
    {"n1 beyond ten million", "study n1\ns1 20000000\n", "line 2: n1 of study 's1' is 20000000, beyond 10000000 subjects"},
    {"n2 beyond ten million", "study n1 n2\ns1 20 1e8\n", "line 2: n2 of study 's1' is 1e8, beyond 10000000"},
    {"one degree of freedom", "study n1\ns1 20\ns2 2\n",
     "line 3: study 's2' has 1 degree\\(s\\) of freedom \\(n1 2, n2 0\\); Hedges' correction needs at least 2"},
    {"n2 in (0, 1]", "study n1 n2\ns1 20 0.5\n", "line 2: wrong number of n2 subjects for study 's1'"},
    {"n2 of one", "study n1 n2\ns1 20 1\n", "line 2: wrong number of n2 subjects for study 's1'"},
    {"n2 negative", "study n1 n2\ns1 20 20\ns2 20 -3\n", "line 3: wrong number of n2 subjects for study 's2'"},
    {"n2 not a number", "study n1 n2\ns1 20 NaN\n", "line 2: n2 of study 's1' is 'NaN', which is not a number"},
    // Every later reader takes a size as the loader does: hexadecimal is no
    // number in either, and a word in n2 is no one-sample mark.
    {"n1 hexadecimal", "study n1\ns1 0x10\n", "line 2: n1 of study 's1' is '0x10', which is not a number"},
    {"n2 hexadecimal", "study n1 n2\ns1 20 0x10\n", "line 2: n2 of study 's1' is '0x10', which is not a number"},
    {"n2 a word", "study n1 n2\ns1 20 none\n", "line 2: n2 of study 's1' is 'none', which is not a number"},
    // No cell moves to another column: a line with more or fewer fields than
    // the header is refused with both counts.
    {"a field fewer", "study\tn1\tn2\tage\ns1\t20\t31\n",
     "kzm_table.txt', line 2 has 3 fields, but its header \\(line 1\\) has 4"},
    {"a field more", "study n1\n/ c\ns1 20 31\n", "line 3 has 3 fields, but its header \\(line 1\\) has 2"},
    {"a header aligned with two tabs", "study\tn1\t\tn2\ns1\t20\t22\n",
     "line 2 has 3 fields, but its header \\(line 1\\) has 4"},
    {"study listed twice", "study n1\ns1 20\ns2 20\n/ s2 again:\ns2 21\n",
     "line 5: study 's2' is listed a second time \\(first on line 3\\)"},
    // The subjects' column is found by its exact name.
    {"no n1 column", "study n2\ns1 20\n",
     "File '.*kzm_table.txt': its header \\(line 1\\) has no column 'n1', the subjects of each study"},
    {"a header N1", "/ c\nstudy\tN1\ns1\t20\n", "kzm_table.txt': its header \\(line 2\\) has no column 'n1'"},
    {"a quoted header", "\"study\",\"n1\"\n\"s1\",20\n", "kzm_table.txt': its header \\(line 1\\) has no column 'n1'"},
    {"no study column", "name\tn1\ns1\t20\n",
     "File '.*kzm_table.txt': its header \\(line 1\\) has no column 'study', the name of each study"},
    // A separator that the reader does not know leaves every name in one.
    {"a header of semicolons", "study;n1;n2;t_thr;age\nadler2016;17;NA;4.50;28.2\n",
     "File '.*kzm_table.txt': its header \\(line 1\\) was read as one column, 'study;n1;n2;t_thr;age': the "
     "columns of the table are separated by tabs, by commas or by blanks, and the header holds none of them"},
    {"no header", "/ only a comment\n", "File '.*kzm_table.txt' has no header line: it needs at least the column 'n1'"},
    {"a repeated column", "study\tn1\tage\tt_thr\tage\ns1\t20\t30\tNA\t31\n",
     "kzm_table.txt', line 1: columns 3 and 5 are both named 'age'"},
    // Subjects are whole numbers: a fraction is refused, not cut off.
    {"n1 a fraction", "study n1\ns1 20\ns2 17.9\n",
     "kzm_table.txt', line 3, column 'n1': '17.9' is not a whole number of subjects \\(study 's2'\\)"},
    {"n2 a fraction", "study,n1,n2\ns1,20,15.5\n",
     "line 2, column 'n2': '15.5' is not a whole number of subjects \\(study 's1'\\)"},
    {"n1 a fraction in exponent form", "study n1\ns1 2.05e1\n", "line 2, column 'n1': '2.05e1' is not a whole"},
    // A decimal comma is no number, and in a comma-separated file it makes a
    // field more.
    {"n1 with a decimal comma in a tab-separated file", "study\tn1\ns1\t17,0\n",
     "line 2: n1 of study 's1' is '17,0', which is not a number"},
    {"a decimal comma in a comma-separated file", "study,n1,age\ns1,20,4,5\n",
     "line 2 has 4 fields, but its header \\(line 1\\) has 3: every line needs one field per column, "
     "separated as the header's are: by commas"},
    {"a line of another separator than the header's", "study\tn1\tage\ns1,20,4\n",
     "line 2 has 1 fields, but its header \\(line 1\\) has 3"},
    {"name with slash", "study n1\n../x 20\n", "line 2: study '\\.\\./x' has a name that cannot be used"},
    {"name dot dot", "study n1\ns1 20\n.. 20\n", "line 3: study '\\.\\.' has a name"},
    {"name dot", "study n1\n. 20\n", "line 2: study '\\.' has a name"},
    {"name beginning with a hyphen", "study n1\n-rf 20\n", "line 2: study '-rf' has a name"},
    {"name with a control character", "study n1\na\x01z 20\n", "line 2: study 'a.z' has a name"},
};

TEST(StudyTable, RefusesImplausibleSizesAndUnusableNames)
{
    for (const FatalCase& c : FATAL_CASES) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("kzm_table.txt");
        kzm_test::write_file(path, c.text);
        EXPECT_EXIT(
            {
                dup2(2, 1);
                kzmtable_load(path.c_str());
            },
            ::testing::ExitedWithCode(1), c.message);
    }
}

// Underscores, parentheses, "$(...)" and a study called NA are kept as plain text. Only the kinds
// of name in the fatal cases are refused: a slash, "." or "..", a leading hyphen, or a control
// character.
TEST(StudyTable, AcceptsOrdinaryNamesWithOddCharacters)
{
    load_text("study n1\nsmith_2010(a) 20\n$(touch_x) 20\nNA 20\n");
    EXPECT_EQ(rows_of(get_kzm_table())[0],
              (std::vector<std::string>{"study", "smith_2010(a)", "$(touch_x)", "NA"}));
}

// kzmtable_get_variables fills the caller's array and returns its count: "(none)" first, then the
// variables other than study, n1 and n2. The array needs room for all of them, and 10 slots are
// ample here. Of age (31, 40), group (1, 0) and t_thr (NA, 3.1), the indicator list's slot 1 holds
// group, with a count of 2.
TEST(StudyTable, ListsVariablesForChoosers)
{
    load_text("study n1 n2 age group t_thr\ns1 20 20 31 1 NA\ns2 20 20 40 0 3.1\n");
    std::vector<const char*> out(10);
    ASSERT_EQ(kzmtable_get_variables(out.data()), 4);
    EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + 4),
              (std::vector<std::string>{"(none)", "age", "group", "t_thr"}));
    ASSERT_EQ(kzmtable_get_variables_indicator(out.data()), 2);
    EXPECT_STREQ(out[1], "group");

    // Without studies every variable is an indicator.
    load_text("study n1\n");
    EXPECT_EQ(kzmtable_get_variables_indicator(out.data()), 3);
}

// A name that is not in the table returns the very same pointer, with no copy. Each real edit
// returns a new table, and the test checks its cells against the original afterwards to show that
// it stayed as loaded.
TEST(StudyTable, EditingReturnsNewTablesAndLeavesTheOriginal)
{
    load_text("study n1 n2\ns1 20 21\ns2 30 31\n");
    char** t = get_kzm_table();
    const Rows original = rows_of(t);

    EXPECT_EQ(kzmtable_del_variable(t, "age"), t);
    EXPECT_EQ(kzmtable_del_study(t, "s9"), t);

    struct Edit {
        const char* name;
        char** table;
        Rows expected;
    };
    // Entry 0 lines up with the header or name cell and is not used, since the name is passed on
    // its own. x1 and x2 fill s1 and s2 when adding a variable, and fill n1 and n2 when adding a
    // study.
    char* values[] = {nullptr, (char*)"x1", (char*)"x2"};
    const Edit edits[] = {
        {"delete variable", kzmtable_del_variable(t, "n1"),
         {{"study", "s1", "s2"}, {"n2", "21", "31"}}},
        {"delete study", kzmtable_del_study(t, "s1"), {{"study", "s2"}, {"n1", "30"}, {"n2", "31"}}},
        {"add variable", kzmtable_add_variable(t, "age", values),
         {{"study", "s1", "s2"}, {"n1", "20", "30"}, {"n2", "21", "31"}, {"age", "x1", "x2"}}},
        {"add variable of NA", kzmtable_add_variable(t, "age"),
         {{"study", "s1", "s2"}, {"n1", "20", "30"}, {"n2", "21", "31"}, {"age", "NA", "NA"}}},
        {"add study", kzmtable_add_study(t, "s3", values),
         {{"study", "s1", "s2", "s3"}, {"n1", "20", "30", "x1"}, {"n2", "21", "31", "x2"}}},
        {"add study of NA", kzmtable_add_study(t, "s3"),
         {{"study", "s1", "s2", "s3"}, {"n1", "20", "30", "NA"}, {"n2", "21", "31", "NA"}}},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.name);
        EXPECT_NE(e.table, t);
        EXPECT_EQ(rows_of(e.table), e.expected);
        // Every cell of the new table is its own copy.
        for (int r = 0; r < Q_table_nrow(e.table); r++)
            for (int c = 0; c < Q_table_ncol(e.table); c++)
                for (int i = 2; i < Q_table_nrow(t) * Q_table_ncol(t) + 2; i++)
                    EXPECT_NE(TABLE(e.table, r, c), t[i]);
        // The caller frees each returned table: first its cells, then the pointer array itself.
        // The original belongs to the library and stays untouched.
        Q_free_table(e.table);
        free(e.table);
    }
    EXPECT_EQ(rows_of(t), original);
}

// Printing starts with a line giving the size as rows by columns. Each row follows on its own
// line, with every cell followed by one blank.
TEST(StudyTable, PrintsRowsWithBlanks)
{
    load_text("study n1\ns1 20\n");
    CaptureStdout cap;
    kzmtable_print_table(get_kzm_table());
    EXPECT_EQ(cap.stop(), "Printing row x col, 2 x 2 table:\nstudy s1 \nn1 20 \n");
    EXPECT_EQ(coords2ind(1, 2, 3), 7);
}

}  // namespace
