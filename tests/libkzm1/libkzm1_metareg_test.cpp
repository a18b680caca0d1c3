// Single-location meta-analysis and meta-regression tables.
#include "libkzm1_metareg.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "libkzmtable.h"
#include "testkit.h"

using kzm_test::TempDir;

namespace {

// The BCG vaccine trials (Colditz et al. 1994; metafor's dat.bcg): treated
// and control cases and non-cases, and absolute latitude.
struct Trial {
    // Counts are doubles, so the risk ratios computed in SetUp divide in floating point rather
    // than in integers.
    double tpos, tneg, cpos, cneg;
    int ablat;
};
const Trial BCG[13] = {
    {4, 119, 11, 128, 44},        {6, 300, 29, 274, 55},       {3, 228, 11, 209, 42},
    {62, 13536, 248, 12619, 52},  {33, 5036, 47, 5761, 13},    {180, 1361, 372, 1079, 44},
    {8, 2537, 10, 619, 19},       {505, 87886, 499, 87892, 13}, {29, 7470, 45, 7232, 27},
    {17, 1699, 65, 1600, 42},     {186, 50448, 141, 27197, 18}, {5, 2493, 3, 2338, 33},
    {27, 16886, 29, 17825, 33},
};

// One parsed table row, with its fields in the order of the HTML cells: label, estimate, standard
// error, z, p, lower and upper limit.
struct Row {
    std::string label;
    double est, se, z, p, lo, hi;
};

// Collects every table row that has exactly seven cells. Rows with another number of cells, such
// as the one-cell spacer row, do not match and are skipped. A non-numeric cell makes std::stod
// throw, which fails the test.
std::vector<Row> rows_of(const std::string& html)
{
    std::vector<Row> rows;
    std::regex re(
        "<tr><td>([^<]*)</td><td>([^<]*)</td><td>([^<]*)</td><td>([^<]*)</td><td>([^<]*)</td>"
        "<td>([^<]*)</td><td>([^<]*)</td></tr>");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator(); ++it)
        rows.push_back({(*it)[1], std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4]),
                        std::stod((*it)[5]), std::stod((*it)[6]), std::stod((*it)[7])});
    return rows;
}

// Reads the number after "<li>item = ", using the first match in the page. A missing item records
// a failure that names it and returns NAN, so the caller's EXPECT_NEAR fails as well.
double list_value(const std::string& html, const std::string& item)
{
    std::smatch m;
    EXPECT_TRUE(std::regex_search(html, m, std::regex("<li>" + item + " = *([-0-9.]+)</li>"))) << item;
    return m.empty() ? NAN : std::stod(m[1]);
}

class MetaReg : public kzm_test::InTempFolder {
protected:
    // Writes and loads a 13-study table whose 'ablat' and 'year' columns are the moderators that
    // run names. It fills y_, v_ and studies_ in the same order. For trial 0, y = log(4/123) -
    // log(11/139) ≈ -0.889 and v = 1/4 - 1/123 + 1/11 - 1/139 ≈ 0.326.
    void SetUp() override
    {
        InTempFolder::SetUp();
        std::string table = "study\tn1\tablat\tyear\tconst\n";
        for (int i = 0; i < 13; i++) {
            const Trial& t = BCG[i];
            table += "s" + std::to_string(i) + "\t100\t" + std::to_string(t.ablat) + "\t" +
                     std::to_string(1940 + 3 * i) + "\t1\n";
            // Log risk ratio and its sampling variance.
            y_.push_back((float)(std::log(t.tpos / (t.tpos + t.tneg)) - std::log(t.cpos / (t.cpos + t.cneg))));
            v_.push_back((float)(1 / t.tpos - 1 / (t.tpos + t.tneg) + 1 / t.cpos - 1 / (t.cpos + t.cneg)));
            studies_.push_back(i);
        }
        kzm_test::write_file("kzm_table.txt", table);
        kzmtable_load("kzm_table.txt");
    }

    // Writes the report to t.htm and returns its text. The file is closed before it is read, so
    // buffered output reaches it. *b0 receives the function's return value, which the first test
    // checks against the pooled mean.
    std::string run(const char* var1, const char* var2, float* b0)
    {
        FILE* f = fopen("t.htm", "w");
        *b0 = kzm1_metaanalysis(f, 13, studies_.data(), y_.data(), v_.data(), var1, var2, "", "");
        fclose(f);
        return kzm_test::read_file("t.htm");
    }
    std::vector<float> y_, v_;
    std::vector<int> studies_;
};

// Reference values: metafor's documented random-effects analyses of dat.bcg
// (escalc(measure = "RR"); rma(yi, vi) and rma(yi, vi, mods = ~ ablat), REML):
// mean -0.7145 (SE 0.1798, CI -1.0669 to -0.3622), tau2 0.3132, Q(12) 152.2330;
// with latitude intercept 0.2515 (SE 0.2491), slope -0.0291 (SE 0.0072),
// tau2 0.0764, QE(11) 30.7331.
TEST_F(MetaReg, RandomEffectsMeanMatchesMetafor)
{
    float b0;
    const std::string html = run("", "", &b0);
    const std::vector<Row> rows = rows_of(html);
    // Without moderators the table has a single row.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].label, "Mean");
    EXPECT_NEAR(b0, -0.7145, 5e-4);
    EXPECT_NEAR(rows[0].est, -0.7145, 1.5e-3);
    EXPECT_NEAR(rows[0].se, 0.1798, 1.5e-3);
    // z is the estimate over its standard error, about -3.974.
    EXPECT_NEAR(rows[0].z, -0.7145 / 0.1798, 0.01);
    EXPECT_NEAR(rows[0].lo, -1.0669, 2e-3);
    EXPECT_NEAR(rows[0].hi, -0.3622, 2e-3);
    EXPECT_NEAR(list_value(html, "&#964;"), 0.3132, 1.5e-3);
    EXPECT_NEAR(list_value(html, "Q"), 152.2330, 2e-3);
    // df is 13 studies minus one coefficient.
    EXPECT_EQ(list_value(html, "df"), 12);
    // No omnibus test is printed when there are no moderators.
    EXPECT_EQ(html.find("Omnibus"), std::string::npos);
    // The rows close the table before the lists.
    EXPECT_NE(html.find("</td></tr><tr><td>&nbsp;</td></tr></table><p style=\"margin-top:24px\">"
                        "Assessment of residual heterogeneity:</p><ul><li>&#964; = "),
              std::string::npos);
}

TEST_F(MetaReg, LatitudeModeratorMatchesMetaforAfterScaling)
{
    float b0;
    const std::string html = run("ablat", "", &b0);
    const std::vector<Row> rows = rows_of(html);
    ASSERT_EQ(rows.size(), 3u);
    // Latitude scaled onto [0, 1] from 13 to 55 degrees.
    const double b1 = -0.0291 * 42, i0 = 0.2515 + 13 * -0.0291;
    EXPECT_EQ(rows[0].label, "0");
    EXPECT_NEAR(rows[0].est, i0, 2e-3);
    EXPECT_EQ(rows[1].label, "1m0");
    EXPECT_NEAR(rows[1].est, b1, 3e-3);
    // The standard error scales with the slope: 0.0072 * 42 ≈ 0.302.
    EXPECT_NEAR(rows[1].se, 0.0072 * 42, 3e-3);
    EXPECT_EQ(rows[2].label, "1");
    // Row "1" is the prediction at 55 degrees: -0.127 - 1.222 ≈ -1.349.
    EXPECT_NEAR(rows[2].est, i0 + b1, 4e-3);
    EXPECT_NEAR(list_value(html, "&#964;"), 0.0764, 1.5e-3);
    EXPECT_NEAR(list_value(html, "Q"), 30.7331, 2e-3);
    // 13 studies minus two coefficients.
    EXPECT_EQ(list_value(html, "df"), 11);
}

TEST_F(MetaReg, TwoModeratorsGiveSevenRowsAndTheOmnibusTest)
{
    float b0;
    const std::string html = run("ablat", "year", &b0);
    const std::vector<Row> rows = rows_of(html);
    // Rows "00", "10m00" and "01m00" carry the intercept and the two coefficients, and the other
    // rows combine them.
    const char* labels[] = {"00", "10m00", "10", "01m00", "01", "11", "10m01"};
    ASSERT_EQ(rows.size(), 7u);
    for (int i = 0; i < 7; i++) EXPECT_EQ(rows[(size_t)i].label, labels[i]);
    // Estimates of the sums and differences follow from the coefficients.
    EXPECT_NEAR(rows[2].est, rows[0].est + rows[1].est, 2e-3);
    EXPECT_NEAR(rows[5].est, rows[0].est + rows[1].est + rows[3].est, 2e-3);
    // "10m01" is the difference between the two moderators' coefficients.
    EXPECT_NEAR(rows[6].est, rows[1].est - rows[3].est, 2e-3);
    EXPECT_NE(html.find("Omnibus test for the first two modulators:</p><ul><li>Q = "), std::string::npos);
    // The omnibus test has one degree of freedom per moderator.
    EXPECT_NE(html.find("<li>Df = 2</li><li>P-value = "), std::string::npos);
    // 13 studies minus three coefficients.
    EXPECT_EQ(list_value(html, "df"), 10);
}

TEST(MetaRegLine, RowFormatAndTwoTailedP)
{
    TempDir d;
    const std::string path = d.file("r.htm");
    FILE* f = fopen(path.c_str(), "w");
    // The last argument is a variance: its square root, 0.5, is printed as the standard error.
    // With an estimate of 0 this gives z = 0, p = 1 and limits of ±1.959964 * 0.5 ≈ ±0.980.
    EXPECT_GT(kzm1_metaanalysis_add_line(f, "x", 0.0f, 0.25f), 0);
    kzm1_metaanalysis_add_line(f, "y", -1.0f, 0.25f);
    fclose(f);
    // z = -2: p = 2 * 0.0227501319 (standard normal tail); limits -1 -+ 1.959964 * 0.5.
    EXPECT_EQ(kzm_test::read_file(path),
              "<tr><td>x</td><td>0.000</td><td>0.500</td><td>0.000</td><td>1.000000000</td>"
              "<td>-0.980</td><td>0.980</td></tr>"
              "<tr><td>y</td><td>-1.000</td><td>0.500</td><td>-2.000</td><td>0.045500264</td>"
              "<td>-1.980</td><td>-0.020</td></tr>");
}

}  // namespace
