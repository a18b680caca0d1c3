// The extraction table and report: rows, labels and companions of a model's
// map list and of the older global map list.
#include "libkzm1_reports.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "testkit.h"

namespace {

TEST(ExtractReport, RemoveExtension)
{
    // Only ".kzmimage.bin" or ".nii.gz" at the end is removed, and only one of them. Other
    // extensions stay, and a name that is just ".nii.gz" becomes empty.
    const std::pair<const char*, const char*> cases[] = {
        {"mi/i00000/s1_I00000.kzmimage.bin", "mi/i00000/s1_I00000"},
        {"M_g.nii.gz", "M_g"},
        {"a.nii.gz.kzmimage.bin", "a.nii.gz"},
        {"notes.txt", "notes.txt"},
        {".nii.gz", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(removeExtension(c.first), c.second) << c.first;
}

// Writes the table and the report of one form into files and reads them back.
struct Written {
    std::string table, report;
};

template <typename Write>
Written write_both(Write write)
{
    kzm_test::TempDir dir;
    FILE* table = fopen(dir.file("t.txt").c_str(), "w");
    FILE* report = fopen(dir.file("r.htm").c_str(), "w");
    write(table, report);
    fclose(table);
    fclose(report);
    return {kzm_test::read_file(dir.file("t.txt")), kzm_test::read_file(dir.file("r.htm"))};
}

// A model's map list as the imputation, meta-analysis and pooling commands
// leave it; the study "a<b" has a name that needs escaping in the report.
const std::vector<std::string> MODEL_MAPS = {
    "M_g.nii.gz",                          // 0
    "M_var.nii.gz",                        // 1
    "M_z.nii.gz",                          // 2
    "betaMaps/beta1.kzmimage.bin",         // 3
    "betaMaps/beta1_var.kzmimage.bin",     // 4
    "betaMaps/beta1_z.kzmimage.bin",       // 5
    "M_tau2.nii.gz",                       // 6
    "M_h_i2.nii.gz",                       // 7
    "M_h_h2.nii.gz",                       // 8
    "M_h_Q.nii.gz",                        // 9
    "M_h_Q_z.nii.gz",                      // 10
    "M_h_df1.nii.gz",                      // 11
    "mi/coeff.nii.gz",                     // 12
    "mi/tau2.nii.gz",                      // 13
    "mi/i00000/a<b_I00000.kzmimage.bin",   // 14
    "mi/i00000/a<b_I00000_var.kzmimage.bin",  // 15
    "mi/i00000/meta_I00000.kzmimage.bin",     // 16
    "mi/i00000/meta_I00000_z_QH.kzmimage.bin",  // 17
    "betaMaps/beta0.kzmimage.bin",         // 18
    "notes.txt",                           // 19: no mean could be computed
};

Written model_form(int n)
{
    std::vector<float> means;
    // The mean of map i is i + 0.5, so each printed value names its source: the 3.5 on the beta1
    // row is map 3.
    for (size_t i = 0; i < MODEL_MAPS.size(); i++) means.push_back(i + 0.5f);
    // The last map gets a NaN mean, so the table shows NA for notes.txt.
    means.back() = NAN;
    return write_both([&](FILE* table, FILE* report) {
        EXPECT_EQ(libkzm1_report_extract_header(table, report, "r&1", "M", n), 0);
        EXPECT_EQ(libkzm1_report_extract_body(table, report, "r&1", "M", MODEL_MAPS, n, nullptr,
                                              nullptr, means.data()),
                  0);
        EXPECT_EQ(libkzm1_report_extract_footer(report), 0);
    });
}

TEST(ExtractReport, ModelFormRowsLabelsAndCompanions)
{
    // The `_var` and `_z` maps fill the columns of their estimate, and `M_h_Q_z` fills the z of
    // M_Q. M_h_df1, mi/coeff and mi/tau2 get no row. The imputation rows come last, after beta0
    // and notes.txt.
    const Written w = model_form(3);
    EXPECT_EQ(w.table,
              "map\testimate\tvariance\tkzm_z\n"
              "Hedges' g\t0.500000\t1.500000\t2.500000\n"
              "beta1\t3.500000\t4.500000\t5.500000\n"
              "M_tau2\t6.500000\tNA\tNA\n"
              "M_I2\t7.500000\tNA\tNA\n"
              "M_H2\t8.500000\tNA\tNA\n"
              "M_Q\t9.500000\tNA\t10.500000\n"
              "beta0\t18.500000\tNA\tNA\n"
              "notes.txt\tNA\tNA\tNA\n"
              "a<b_I00000\t14.500000\t15.500000\tNA\n"
              "meta_I00000\t16.500000\tNA\t17.500000\n");
    const std::string& r = w.report;
    EXPECT_NE(r.find("<title>KZM - Extract 'r&amp;1' for model 'M'</title>"), std::string::npos);
    EXPECT_NE(r.find("</span> - Extract <i>'r&amp;1' for model 'M'</i></h1>"), std::string::npos);
    EXPECT_NE(r.find("<tr><td>Hedges' <i>g</i></td><td>0.500000</td><td>1.500000</td><td>2.500000</td></tr>"),
              std::string::npos);
    EXPECT_NE(r.find("<tr><td>a&lt;b_I00000</td><td>14.500000</td><td>15.500000</td><td>NA</td></tr>"),
              std::string::npos);
    // The raw "a<b" never appears in the report; it shows only as "a&lt;b", and "&" as "&amp;".
    EXPECT_EQ(r.find("a<b"), std::string::npos);
    // The main table is shown, the imputations' table folded.
    const size_t main = r.find("<div id=\"extracts\" class=\"b\">");
    const size_t imputations = r.find("<div id=\"imputations\" style=\"display:none\" class=\"b\">");
    ASSERT_NE(main, std::string::npos);
    ASSERT_NE(imputations, std::string::npos);
    EXPECT_LT(main, r.find("Hedges'"));
    EXPECT_LT(r.find("<i>&beta;</i><sub>0</sub></td>"), imputations);
    EXPECT_GT(r.find("meta_I00000</td>"), imputations);
    EXPECT_NE(r.find("<p>Number of voxels: 3</p>"), std::string::npos);
    const std::string end = "</table></div></div>\n<p class=\"f\">";
    EXPECT_NE(r.find(end), std::string::npos);
    EXPECT_EQ(r.substr(r.size() - 23), "</a></p></body></html>\n");
}

TEST(ExtractReport, AnEmptyRegionGivesNAEverywhere)
{
    // With zero voxels no mean is printed: all ten rows hold three NAs.
    const Written w = model_form(0);
    size_t rows = 0;
    for (size_t at = w.table.find('\n') + 1; at < w.table.size(); at = w.table.find('\n', at) + 1) {
        const std::string line = w.table.substr(at, w.table.find('\n', at) - at);
        EXPECT_EQ(line.substr(line.find('\t')), "\tNA\tNA\tNA") << line;
        rows++;
    }
    EXPECT_EQ(rows, 10u);
    EXPECT_EQ(w.report.find("<td>0.500000</td>"), std::string::npos);
}

TEST(ExtractReport, OlderFormOverTheGlobalMapList)
{
    const std::vector<std::string> names = {"pp/s1", "pp/s1_var", "pp/s2_lower", "pp/s2_upper",
                                            "x",     "x_z_QH",    "x_z"};
    const std::vector<float> means = {1, 2, 3, 4, 5, 6, 7};
    const Written w = write_both([&](FILE* table, FILE* report) {
        // In the older form "_var" is taken as the variance, and "x_z_QH" fills the z of x with 6.
        // "x_z" gets no row of its own.
        EXPECT_EQ(libkzm1_report_extract_older(table, report, "m", names, 2, means.data()), 0);
    });
    EXPECT_EQ(w.table,
              "map\testimate\tvariance\tkzm_z\n"
              "pp/s1\t1.000000\t2.000000\tNA\n"
              "pp/s2_lower\t3.000000\tNA\tNA\n"
              "pp/s2_upper\t4.000000\tNA\tNA\n"
              "x\t5.000000\tNA\t6.000000\n");
    EXPECT_EQ(w.report.find("<!DOCTYPE"), 0u);
    EXPECT_NE(w.report.find("<title>KZM - Extract 'm'</title>"), std::string::npos);
    // The voxel count comes just before the table, with no space between them.
    EXPECT_NE(w.report.find("<p>Number of voxels: 2</p><table border=\"0\" cellspacing=\"0\" width=\"100%%\">"),
              std::string::npos);
    EXPECT_NE(w.report.find("<tr><td>pp/s1</td><td>1.000000</td><td>2.000000</td><td>NA</td></tr><tr>"),
              std::string::npos);
}

}  // namespace
