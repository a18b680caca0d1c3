// Meta-analysis of global measures from the study table's group means.
#include "libkzm1_globals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "libkzmtable.h"
#include "report_fixtures.h"
#include "testkit.h"

namespace {

// Group means, standard deviations and sizes of metafor's dat.normand1999
// (m1i, sd1i, n1i, m2i, sd2i, n2i).
const double NORMAND[9][6] = {
    {55, 47, 155, 75, 64, 156}, {27, 7, 31, 29, 4, 32},   {64, 17, 75, 119, 29, 71},
    {66, 20, 18, 137, 48, 18},  {14, 8, 8, 18, 11, 13},   {19, 7, 57, 18, 4, 52},
    {52, 45, 34, 41, 34, 33},   {21, 16, 110, 31, 27, 183}, {30, 27, 60, 23, 20, 52},
};

// Reference values from R's metafor 3.8-1 (d <- dat.normand1999). Two
// groups, where vtype "UB" is the exact variance of Hedges' g:
//   e <- escalc(measure="SMD", m1i=m1i, sd1i=sd1i, n1i=n1i, m2i=m2i, sd2i=sd2i,
//               n2i=n2i, data=d, vtype="UB");  rma(e$yi, e$vi, method="REML")
// One group (escalc's "SMN" has only the large-sample variance, so the exact
// one is written out with metafor's own correction factor):
//   s <- escalc(measure="SMN", mi=m1i, sdi=sd1i, ni=n1i, data=d); mi <- d$n1i - 1
//   cmi <- metafor:::.cmicalc(mi); vi <- 1/d$n1i + (1 - (mi-2)/(mi*cmi^2)) * s$yi^2
//   rma(s$yi, vi, method="REML")
const double TWO_GROUP_G[9] = {-0.3551696409, -0.3479400227, -2.3175691602,
                               -1.8879822529, -0.3839641412, 0.1721486691,
                               0.2720520739,  -0.4245962719, 0.2895562301};
const double TWO_GROUP_V[9] = {0.01306715039, 0.06452963218, 0.04629684550,
                               0.16636429065, 0.20619364389, 0.03691541112,
                               0.06029984520, 0.01486702625, 0.03628469440};
const double ONE_GROUP_G[9] = {1.164502862, 3.759766887, 3.726399041, 3.151867969, 1.554355088,
                               2.677743261, 1.129058579, 1.303444800, 1.096916616};
const double ONE_GROUP_V[9] = {0.01090499855, 0.28239082638, 0.10942710092,
                               0.38100371716, 0.35351974092, 0.08362542851,
                               0.04980419402, 0.01701137805, 0.02717458764};

struct Row {
    std::string label;
    double g, se;
};

std::vector<Row> rows_of(const std::string& html)
{
    std::vector<Row> rows;
    const std::regex re("<tr><td>([^<]*)</td><td>([^<]*)</td><td>([^<]*)</td>");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator(); ++it)
        rows.push_back({(*it)[1], std::stod((*it)[2]), std::stod((*it)[3])});
    return rows;
}

double list_value(const std::string& html, const std::string& item)
{
    std::smatch m;
    EXPECT_TRUE(std::regex_search(html, m, std::regex("<li>" + item + " = *([-0-9.]+)</li>"))) << item;
    return m.empty() ? NAN : std::stod(m[1]);
}

class Globals : public kzm_test::InTempFolder {
protected:
    // The trials as a table of two groups or of the first group alone, with
// extra columns.
    static std::string normand_table(bool two_groups, const std::string& extra_header = "",
                                     const std::vector<std::string>& extra = {})
    {
        std::string t = two_groups ? "study\tn1\tmean1\tsd1\tn2\tmean2\tsd2" : "study\tn1\tmean1\tsd1";
        t += extra_header + "\n";
        for (int i = 0; i < 9; i++) {
            const double* s = NORMAND[i];
            char line[256];
            if (two_groups)
                snprintf(line, sizeof line, "s%d\t%g\t%g\t%g\t%g\t%g\t%g", i, s[2], s[0], s[1], s[5], s[3], s[4]);
            else
                snprintf(line, sizeof line, "s%d\t%g\t%g\t%g", i, s[2], s[0], s[1]);
            t += line + (extra.empty() ? "" : "\t" + extra[i]) + "\n";
        }
        return t;
    }
    int run(const char* name, const char* var1 = "", const char* filter = "")
    {
        kzm_test::CaptureStdout capture;
        const int status = kzm1_globals(name, var1, "", "", "", filter);
        out_ = capture.stop();
        return status;
    }
    kzm_test::BrowserStub browser_;
    std::string out_;
};

TEST_F(Globals, StudiesAndRandomEffectsMeanMatchMetafor)
{
    struct Case {
        bool two_groups;
        const double *g, *v;
        double mean, se, tau2, Q;
    };
    const Case cases[] = {
        {true, TWO_GROUP_G, TWO_GROUP_V, -0.5361557317, 0.3083969176, 0.7887351277, 122.4163711895},
        {false, ONE_GROUP_G, ONE_GROUP_V, 2.1142046271, 0.3805305593, 1.1713769412, 107.1566058493},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.two_groups ? "two groups" : "one group");
        kzm_test::load_study_table(normand_table(c.two_groups));
        ASSERT_EQ(run("vol"), 0);
        EXPECT_EQ(out_, "aConducting globals analysis\no\naCalling web browser to display the report\no\nd\n");
        const std::string html = kzm_test::read_file("globals_vol.htm");
        const std::vector<Row> rows = rows_of(html);
        ASSERT_EQ(rows.size(), 10u);
        for (int i = 0; i < 9; i++) {
            EXPECT_EQ(rows[i].label, "s" + std::to_string(i));
            EXPECT_NEAR(rows[i].g, c.g[i], 6e-4);
            EXPECT_NEAR(rows[i].se, std::sqrt(c.v[i]), 6e-4);
        }
        EXPECT_EQ(rows[9].label, "Mean");
        EXPECT_NEAR(rows[9].g, c.mean, 1.5e-3);
        EXPECT_NEAR(rows[9].se, c.se, 1.5e-3);
        EXPECT_NEAR(list_value(html, "&#964;"), c.tau2, 2e-3);
        // The variance's log-gamma ratio is formed in single precision, which
        // the large study's weight carries into Q.
        EXPECT_NEAR(list_value(html, "Q"), c.Q, 5e-4 * c.Q);
        EXPECT_NE(html.find("<title>KZM - Globals 'vol'</title>"), std::string::npos);
        EXPECT_NE(html.find("Meta-analysis of global measures</a>"), std::string::npos);
        EXPECT_NE(html.find("<table border=\"0\" cellspacing=\"0\" width=\"100%%\"><tr><td></td>"),
                  std::string::npos);
    }
    EXPECT_NE(browser_.opened().find("/globals_vol.htm\n"), std::string::npos);
}

// A filter of 0 or NA leaves a study out silently; every other study that
// cannot enter the analysis gets one w line with its reason.
TEST_F(Globals, StudiesLeftOut)
{
    std::string table = normand_table(true, "\tage\tuse",
                                      {"30\t1", "31\t1", "NA\t1", "33\t0", "34\tNA", "35\t1", "36\t1",
                                       "37\t1", "38\t1"});
    table = std::regex_replace(table, std::regex("\ns5\t57\t19"), "\ns5\t57\tNA");  // mean1 NA
    table = std::regex_replace(table, std::regex("\ns6\t34\t52\t45\t33"), "\ns6\t34\t52\t45\tNA");  // n2 NA
    table = std::regex_replace(table, std::regex("\ns7\t110\t21\t16\t183"), "\ns7\t110\t21\t16\t0");  // n2 0
    kzm_test::load_study_table(table);
    ASSERT_EQ(run("x<y", "age", "use"), 0);
    EXPECT_EQ(out_,
              "aConducting globals analysis\n"
              "wStudy 's2' left out: row 'age' holds NA\n"
              "wStudy 's5' left out: row 'mean1' holds NA\n"
              "wStudy 's6' left out: its n2 is 'NA', but the row 'n2' makes every study a comparison of two groups\n"
              "wStudy 's7' left out: its n2 is '0', but the row 'n2' makes every study a comparison of two groups\n"
              "o\naCalling web browser to display the report\no\nd\n");
    const std::vector<Row> rows = rows_of(kzm_test::read_file("globals_x<y.htm"));
    std::vector<std::string> labels;
    for (const Row& r : rows) labels.push_back(r.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"s0", "s1", "s8", "0", "1m0", "1"}));
    EXPECT_NE(kzm_test::read_file("globals_x<y.htm").find("Globals <i>'x&lt;y'</i></h1>"), std::string::npos);
}

// The reasons of the left-out studies of each design: every study row but
// the first is usable.
TEST_F(Globals, EachLeftOutStudyIsNamedWithItsReason)
{
    const std::string one = "study\tn1\tmean1\tsd1\nok1\t20\t1\t2\nok2\t22\t2\t2\nok3\t24\t1.5\t2\n";
    const std::string two = "study\tn1\tmean1\tsd1\tn2\tmean2\tsd2\nok1\t20\t1\t2\t20\t0\t2\n"
                            "ok2\t22\t2\t2\t21\t0\t2\nok3\t24\t1.5\t2\t19\t1\t2\n";
    const struct {
        std::string table, row, line;
    } cases[] = {
        {one, "x\t20\t1\t0", "its standard deviation in row 'sd1' is '0', not positive"},
        {one, "x\t20\t1\tNA", "row 'sd1' holds NA"},
        {two, "x\t20\t1\t1\t20\t0\t-1", "its standard deviation in row 'sd2' is '-1', not positive"},
        {two, "x\t20\t1\t1\tNA\tNA\tNA",
         "its n2 is 'NA', but the row 'n2' makes every study a comparison of two groups"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        kzm_test::load_study_table(c.table + c.row + "\n");
        ASSERT_EQ(run("g"), 0);
        EXPECT_EQ(out_, "aConducting globals analysis\nwStudy 'x' left out: " + c.line +
                            "\no\naCalling web browser to display the report\no\nd\n");
        EXPECT_EQ(rows_of(kzm_test::read_file("globals_g.htm")).size(), 4u);
    }
}

// No more studies than coefficients leave nothing to estimate the
// between-study variance from: the command stops before it writes.
TEST_F(Globals, AsManyStudiesAsCoefficientsStop)
{
    kzm_test::load_study_table("study\tn1\tmean1\tsd1\tage\tone\ttwo\n"
                               "s0\t20\t1\t2\t30\t1\t1\ns1\t22\t2\t2\t40\t0\t1\ns2\t24\t1\t2\t50\t0\t0\n");
    const struct {
        const char* var1;
        const char* filter;
    } cases[] = {{"", "one"}, {"age", "two"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        EXPECT_EQ(run("few", c.var1, c.filter), -1);
        EXPECT_EQ(out_, "aConducting globals analysis\nwModel 'few' cannot be fitted: there are only as "
                        "many included studies as coefficients\nc\n");
        EXPECT_FALSE(kzm_test::file_exists("globals_few.htm"));
    }
}

TEST_F(Globals, RequestsThatStop)
{
    kzm_test::load_study_table(normand_table(false));
    struct Case {
        const char* name;
        const char* var1;
        const char* out;
    };
    const Case cases[] = {
        {"a", "age", "aConducting globals analysis\nwColumn 'age' not found in the study table\nc\n"},
        {"../a", "", "aConducting globals analysis\nwThe analysis name '../a' cannot be a file name\nc\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.name, c.var1), -1);
        EXPECT_EQ(out_, c.out);
    }
    kzm_test::load_study_table("study\tn1\tsd1\ns0\t20\t1\n");
    EXPECT_EQ(run("a"), -1);
    EXPECT_EQ(out_, "aConducting globals analysis\nwColumn 'mean1' not found in the study table\nc\n");

    // A global measure, or a filter cell, that is no finite number stops
    // the command with the cell named; "NA" leaves the study out.
    for (const char* cell : {"1.5x", "old", "3O", "nan", "inf", "1e999"}) {
        SCOPED_TRACE(cell);
        kzm_test::load_study_table(std::string("study\tn1\tmean1\tsd1\tf\ns0\t20\t") + cell + "\t1\t1\n");
        EXPECT_EQ(run("a"), -1);
        EXPECT_EQ(out_, "aConducting globals analysis\nwFile 'kzm_table.txt', line 2, column 'mean1': '" +
                            std::string(cell) + "' is not a finite number (study 's0')\nc\n");
        kzm_test::load_study_table(std::string("study\tn1\tmean1\tsd1\tf\ns0\t20\t1\t1\t") + cell + "\n");
        EXPECT_EQ(run("a", "", "f"), -1);
        EXPECT_EQ(out_, "aConducting globals analysis\nwFile 'kzm_table.txt', line 2, column 'f': '" +
                            std::string(cell) + "' is not a finite number (study 's0')\nc\n");
    }

    kzm_test::load_study_table("study\tn1\tmean1\tsd1\ns0\t20\tNA\t1\n");
    EXPECT_EQ(run("a"), -1);
    EXPECT_EQ(out_, "aConducting globals analysis\nwStudy 's0' left out: row 'mean1' holds NA\n"
                    "wModel 'a' cannot be fitted: there are fewer included studies than coefficients\nc\n");
    EXPECT_FALSE(kzm_test::file_exists("globals_a.htm"));
}

}  // namespace
