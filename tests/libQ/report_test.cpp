/*
 * Checks the cluster report and the HTML skeleton of the library against exact expected HTML. A
 * Fixture holds a small grid with value, 1 - p and atlas maps. run_report feeds it to
 * Q_connected_components_labeling_report through a temporary file and returns the text.
 * without_ids replaces the random section numbers so whole pages compare by plain equality, and
 * the string builders rebuild the fixed pieces each report repeats. Later tests pin the page head,
 * folds and escaping helpers piece by piece, and check that failed writes and oversized escapes
 * end the program with code 1.
 */
#include "Q_outputs.h"
#include "Q_report.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cctype>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using kzm_test::TempDir;
using kzm_test::read_file;

namespace {

// A 6 x 6 x 4 grid of 2 mm voxels, x flipped, voxel (0, 0, 0) at (10, -10, -4) mm.
struct Fixture {
    short dim[3] = {6, 6, 4};
    float diag[3] = {-2, 2, 2};
    // With these, voxel (4, 1, 2) sits at 10 - 2*4 = 2, -10 + 2*1 = -8, -4 + 2*2 = 0 mm, which is
    // the "2,-8,0" the MNI reports print.
    float origin[3] = {10, -10, -4};
    std::vector<float> raw, p, atlas, blobs;
    std::vector<int> peak_indexs;
    // peak_indexs starts at -1 so slots the report does not fill stay recognisable; blobs starts
    // at 0, the value a voxel outside every cluster keeps, as the test without positive voxels
    // checks.
    Fixture() : raw(144, 0.0f), p(144, 0.0f), atlas(144, 0.0f), blobs(144, 0.0f), peak_indexs(144, -1) {}
    // Index runs with x fastest: (4, 1, 2) is 4 + 6 * (1 + 6 * 2) = 82, and the last voxel (5, 5,
    // 3) is 143, the end of the 144.
    int index(int x, int y, int z) const { return x + 6 * (y + 6 * z); }
    void set(int x, int y, int z, float value, float one_minus_p, float code)
    {
        raw[(size_t)index(x, y, z)] = value;
        p[(size_t)index(x, y, z)] = one_minus_p;
        atlas[(size_t)index(x, y, z)] = code;
    }
};

// Three clusters. The first in voxel order (mass 7.1) is numbered second:
// the cluster of mass 8.7 comes first. A single voxel of 0.5 is third.
Fixture three_clusters()
{
    Fixture f;
    // Voxels (1,1,1), (2,1,1) and (2,2,1) touch one after another and make the 7.1 cluster; its
    // peak (1,1,1) prints at 8,-8,-2 mm with P 1 - 0.75 = 0.25.
    f.set(1, 1, 1, 3.1f, 0.75f, 0.0f);
    f.set(2, 1, 1, 2.0f, 0.5f, 79.0f);
    f.set(2, 2, 1, 2.0f, 0.5f, 0.0f);
    f.set(4, 1, 2, 6.2f, 0.5f, 3.06f);  // 6.2 >= 5: P shows ~0 whatever the p map holds
    // The column (4, 1..3, 2) sums to 6.2 + 1.0 + 1.5 = 8.7, the largest mass, so it becomes
    // cluster 1.
    f.set(4, 2, 2, 1.0f, 0.5f, 3.0f);
    f.set(4, 3, 2, 1.5f, 0.875f, 3.0f);  // a second local peak
    f.set(1, 4, 2, 0.5f, 1.0f, 180.0f);  // 1 - p is 0: ~0
    return f;
}

std::string run_report(Fixture& f, int mode, int* clusters = nullptr,
                       const Q_cluster_thresholds* used = nullptr)
{
    TempDir dir;
    const std::string path = dir.file("r.htm");
    FILE* p_file = fopen(path.c_str(), "w");
    const int k = Q_connected_components_labeling_report(
        (int)f.raw.size(), f.raw.data(), f.p.data(), f.blobs.data(), f.peak_indexs.data(),
        f.atlas.data(), f.dim, f.diag, f.origin, p_file, "r", mode, used);
    // The file is read back only after fclose, so everything the report buffered is on disk.
    fclose(p_file);
    if (clusters)
        *clusters = k;
    return read_file(path);
}

// Section identifiers are random; they are compared as "cN".
std::string without_ids(const std::string& html)
{
    std::string s;
    for (size_t i = 0; i < html.size(); ++i) {
        s += html[i];
        // Checked after every appended character, so it fires right after the letter c of an
        // opening; the 11-character length guard applies before either suffix is compared.
        const bool after_opening = s.size() >= 11 && (s.compare(s.size() - 11, 11, "ShowHide('c") == 0 ||
                                                      s.compare(s.size() - 5, 5, "id=\"c") == 0);
        if (!after_opening)
            continue;
        // The marker is written and the digits that follow in the input are skipped, so
        // ShowHide('c4821') becomes ShowHide('cN'); a c followed by no digit still gets an N.
        s += 'N';
        while (i + 1 < html.size() && isdigit((unsigned char)html[i + 1]))
            ++i;
    }
    return s;
}

// SECTION_1, a title and SECTION_2 together make the opening of a shown fold, with its identifiers
// already written as cN.
const std::string SECTION_1 =
    "<div class=\"e\"><table width=\"100%\" class=\"t\"><tr valign=\"top\"><td style=\"text-align:left\">"
    "<a href=\"javascript:void(0)\" onclick=\"ShowHide('cN')\" class=\"h\">";
const std::string SECTION_2 =
    "</a></td><td style=\"text-align:right\"><a href=\"javascript:void(0)\" onclick=\"ShowHide('cN')\">"
    "Show / Hide</a></td></tr></table><div id=\"cN\" class=\"b\">";
// Kept with its doubled percent sign: the report writes this text as it stands, the same as
// Q_HTML_TABLE_START.
const std::string TABLE = "<table border=\"0\" cellspacing=\"0\" width=\"100%%\">";
const std::string SPACER = "<tr><td>&nbsp;</td></tr>";
// Opens the hidden fold of extra information after each cluster row; it is closed by
// </div></div></td></tr> after the breakdown, or after the peaks table when there is no breakdown.
const std::string DETAILS =
    "<tr><td colspan=\"5\" style=\"text-align:justify\"><div class=\"l\"><a href=\"javascript:void(0)\" "
    "onclick=\"ShowHide('cN')\">Show / Hide additional cluster information</a>"
    "<div id=\"cN\" style=\"display:none\" class=\"b\">";
const std::string SFG = "Left superior frontal gyrus, dorsolateral";

std::string region_cell(const std::string& name)
{
    return "<td style=\"text-align:justify\">" + name + "</td>";
}

// Expected breakdown table: a header row, a spacer, one row per region with its voxel count in the
// order given, and a closing spacer.
std::string breakdown(const std::vector<std::pair<std::string, int>>& rows)
{
    std::string s = "<p>Cluster breakdown:</p>" + TABLE +
                    "<tr><td class=\"h\" style=\"text-align:justify\">Brain region</td>"
                    "<td class=\"h\">Voxels</td></tr>" +
                    SPACER;
    for (const auto& r : rows)
        s += "<tr>" + region_cell(r.first) + "<td>" + std::to_string(r.second) + "</td></tr>";
    return s + SPACER + "</table>";
}

}  // namespace

TEST(ClusterReport, PositiveSideWithPValuesAndAtlas)
{
    Fixture f = three_clusters();
    int clusters = 0;
    // Mode 2 prints MNI coordinates, KZM-Z values, P from the p map and atlas regions.
    const std::string html = without_ids(run_report(f, 2, &clusters));

    const std::string peaks_header =
        "<p>Local peaks:</p>" + TABLE +
        "<tr><td class=\"h\"><i>MNI coordinate</i></td><td class=\"h\"><i>KZM-Z</i></td>"
        "<td class=\"h\"><i>P</i></td><td class=\"h\" style=\"text-align:justify\">Description</td></tr>" +
        SPACER;
    // The title reads a size bound of 1 and value bounds of 0.500: the smallest cluster and the
    // smallest value among those found, since no thresholds are passed in.
    const std::string expected =
        SECTION_1 +
        " Blobs of &ge; 1 voxels with all voxels KZM-Z &ge; 0.500 and all peaks KZM-Z &ge; 0.500 " +
        SECTION_2 + TABLE +
        "<tr><td class=\"h\"><i>MNI coordinate</i></td><td class=\"h\"><i>KZM-Z</i></td>"
        "<td class=\"h\"><i>P</i></td><td class=\"h\">Voxels</td>"
        "<td class=\"h\" style=\"text-align:justify\">Description</td></tr>" +
        SPACER +
        // Cluster 1: mass 8.7, peaks 6.2 and 1.5.
        "<tr><td>2,-8,0</td><td>6.200</td><td>~0</td><td>3</td>" + region_cell(SFG + ", BA 6") +
        "</tr>\n" + DETAILS + peaks_header +
        "<tr><td>2,-8,0</td><td>6.200</td><td>~0</td>" + region_cell(SFG + ", BA 6") + "</tr>\n" +
        "<tr><td>2,-4,0</td><td>1.500</td><td>0.125000000</td>" + region_cell(SFG) + "</tr>\n" +
        SPACER + "</table>" + breakdown({{SFG, 2}, {SFG + ", BA 6", 1}}) + "</div></div></td></tr>" +
        // Cluster 2: mass 7.1, first in voxel order; regions without a name come last.
        "<tr><td>8,-8,-2</td><td>3.100</td><td>0.250000000</td><td>3</td>" +
        region_cell("(undefined)") + "</tr>\n" + DETAILS + peaks_header +
        "<tr><td>8,-8,-2</td><td>3.100</td><td>0.250000000</td>" + region_cell("(undefined)") +
        "</tr>\n" + SPACER + "</table>" + breakdown({{"Left heschl gyrus", 1}, {"(undefined)", 2}}) +
        "</div></div></td></tr>" +
        // Cluster 3: one voxel whose 1 - p is 0.
        "<tr><td>8,-2,0</td><td>0.500</td><td>~0</td><td>1</td>" + region_cell("(undefined)") +
        "</tr>\n" + DETAILS + peaks_header + "<tr><td>8,-2,0</td><td>0.500</td><td>~0</td>" +
        region_cell("(undefined)") + "</tr>\n" + SPACER + "</table>" +
        breakdown({{"(undefined)", 1}}) + "</div></div></td></tr>" + SPACER + "</table></div></div>";
    EXPECT_EQ(html, expected);
    EXPECT_EQ(clusters, 3);

    // peak_indexs lists each cluster's top voxel in cluster order, so slot 0 holds the 8.7
    // cluster's peak although that cluster comes later in voxel order.
    EXPECT_EQ(f.peak_indexs[0], f.index(4, 1, 2));
    EXPECT_EQ(f.peak_indexs[1], f.index(1, 1, 1));
    EXPECT_EQ(f.peak_indexs[2], f.index(1, 4, 2));
    // blobs receives each voxel's cluster number, here checked on one voxel of each cluster,
    // including a non-peak one.
    EXPECT_EQ(f.blobs[(size_t)f.index(4, 3, 2)], 1.0f);
    EXPECT_EQ(f.blobs[(size_t)f.index(2, 2, 1)], 2.0f);
    EXPECT_EQ(f.blobs[(size_t)f.index(1, 4, 2)], 3.0f);
}

TEST(ClusterReport, NegativeSidePrintsValuesAndBoundsNegated)
{
    Fixture f = three_clusters();
    // Mode 3 reads the same positive map but prints every value and bound with a minus sign and
    // &le;; coordinates and P stay as in mode 2.
    const std::string html = without_ids(run_report(f, 3));
    EXPECT_NE(html.find(" Blobs of &ge; 1 voxels with all voxels KZM-Z &le; -0.500 and all peaks "
                        "KZM-Z &le; -0.500 "),
              std::string::npos);
    EXPECT_NE(html.find("<tr><td>2,-8,0</td><td>-6.200</td><td>~0</td><td>3</td>"), std::string::npos);
    EXPECT_NE(html.find("<tr><td>8,-8,-2</td><td>-3.100</td><td>0.250000000</td><td>3</td>"),
              std::string::npos);
}

TEST(ClusterReport, GridIndicesWithoutAtlasOrPValues)
{
    Fixture f = three_clusters();
    // Mode 0 reads neither the p map nor the atlas.
    f.p.assign(f.p.size(), NAN);
    f.atlas.clear();
    f.atlas.shrink_to_fit();
    int clusters = 0;
    TempDir dir;
    FILE* p_file = fopen(dir.file("r.htm").c_str(), "w");
    // Mode 0 prints grid indices, so the top peak shows as 4,1,2 rather than in mm, with no P or
    // Description columns.
    clusters = Q_connected_components_labeling_report((int)f.raw.size(), f.raw.data(), nullptr,
                                                      f.blobs.data(), f.peak_indexs.data(), nullptr,
                                                      f.dim, f.diag, f.origin, p_file, "r", 0);
    fclose(p_file);
    const std::string html = without_ids(read_file(dir.file("r.htm")));
    EXPECT_EQ(clusters, 3);
    const std::string expected_start =
        SECTION_1 +
        " Blobs of &ge; 1 voxels with all voxels (value) &ge; 0.500 and all peaks (value) &ge; 0.500 " +
        SECTION_2 + TABLE +
        "<tr><td class=\"h\"><i>Volume coordinate</i></td><td class=\"h\"><i>(value)</i></td>"
        "<td class=\"h\">Voxels</td></tr>" +
        SPACER + "<tr><td>4,1,2</td><td>6.200</td><td>3</td></tr>\n" + DETAILS + "<p>Local peaks:</p>" +
        TABLE +
        "<tr><td class=\"h\"><i>Volume coordinate</i></td><td class=\"h\"><i>(value)</i></td></tr>" +
        SPACER + "<tr><td>4,1,2</td><td>6.200</td></tr>\n<tr><td>4,3,2</td><td>1.500</td></tr>\n" +
        SPACER + "</table></div></div></td></tr><tr><td>1,1,1</td><td>3.100</td><td>3</td></tr>\n";
    EXPECT_EQ(html.substr(0, expected_start.size()), expected_start);
    // Without an atlas no cluster breakdown is written.
    EXPECT_EQ(html.find("breakdown"), std::string::npos);
}

// Without clusters the title gives the thresholds that made the map, when
// they are named, and marks them unknown otherwise; on the negative side
// (mode 3) they are negated.
TEST(ClusterReport, MapWithoutPositiveVoxel)
{
    Fixture f;
    // Neither a negative value nor NaN makes a voxel of the positive side, so no cluster forms.
    f.raw[10] = -2.0f;
    f.raw[11] = NAN;
    // The three fields are the smallest cluster size, the voxel bound and the peak bound, in the
    // order the title prints them.
    const Q_cluster_thresholds used = {10, 0.9975f, 2.5f};
    int clusters = -1;
    EXPECT_TRUE(without_ids(run_report(f, 1, &clusters, &used))
                    .find(" Blobs of &ge; 10 voxels with all voxels (value) &ge; 0.9975 and all peaks "
                          "(value) &ge; 2.5 ") != std::string::npos);
    // Mode 3 prints KZM-Z and negates the given value bounds to -0.9975 and -2.5, while the size
    // bound stays 10.
    EXPECT_TRUE(without_ids(run_report(f, 3, &clusters, &used))
                    .find(" Blobs of &ge; 10 voxels with all voxels KZM-Z &le; -0.9975 and all peaks "
                          "KZM-Z &le; -2.5 ") != std::string::npos);
    const std::string html = without_ids(run_report(f, 1, &clusters));
    EXPECT_EQ(clusters, 0);
    EXPECT_EQ(html, SECTION_1 +
                        " Blobs of &ge; ??? voxels with all voxels (value) &ge; ??? and all peaks "
                        "(value) &ge; ??? " +
                        SECTION_2 + TABLE +
                        "<tr><td class=\"h\"><i>MNI coordinate</i></td><td class=\"h\"><i>(value)</i></td>"
                        "<td class=\"h\">Voxels</td><td class=\"h\" style=\"text-align:justify\">"
                        "Description</td></tr>" +
                        SPACER + "<tr><td>(none)</td></tr>" + SPACER + "</table></div></div>");
    // No voxel is labelled, so blobs keeps all its zeros.
    for (float b : f.blobs)
        EXPECT_EQ(b, 0.0f);
}

TEST(ClusterReport, TitleGivesTheSmallestClusterAndLargestMassComesFirst)
{
    // 12 voxels of 2.5 (mass 30) and 40 voxels of 0.625 (mass 25); the
    // title's voxel bound is the smallest value in a cluster.
    std::vector<float> raw(20 * 10 * 4, 0.0f), blobs(raw.size(), 0.0f);
    std::vector<int> peaks(raw.size());
    short dim[3] = {20, 10, 4};
    float diag[3] = {1, 1, 1}, origin[3] = {0, 0, 0};
    // With index x + 20 * (y + 10 * z), this fills a 10 x 4 patch of slice 1 with 40 voxels; the
    // next loop fills 6 x 2 = 12 voxels of slice 2, whose x range 13..18 keeps it apart from the
    // first.
    for (int x = 1; x <= 10; ++x)
        for (int y = 1; y <= 4; ++y)
            raw[(size_t)(x + 20 * (y + 10 * 1))] = 0.625f;
    for (int x = 13; x <= 18; ++x)
        for (int y = 6; y <= 7; ++y)
            raw[(size_t)(x + 20 * (y + 10 * 2))] = 2.5f;
    // Negative voxels belong to no cluster of this side: they bound nothing.
    raw[(size_t)(5 + 20 * (8 + 10 * 3))] = -3.0f;
    raw[(size_t)(1 + 20 * (1 + 10 * 3))] = -0.25f;
    TempDir dir;
    FILE* p_file = fopen(dir.file("r.htm").c_str(), "w");
    const int k = Q_connected_components_labeling_report((int)raw.size(), raw.data(), nullptr,
                                                         blobs.data(), peaks.data(), nullptr, dim,
                                                         diag, origin, p_file, "r", 0);
    fclose(p_file);
    const std::string html = read_file(dir.file("r.htm"));
    // Two clusters: mass 12 * 2.5 = 30 beats 40 * 0.625 = 25, so the smaller cluster is listed
    // first; the title takes 12 from the smaller size and 0.625 from the smaller value.
    EXPECT_EQ(k, 2);
    EXPECT_NE(html.find(" Blobs of &ge; 12 voxels with all voxels (value) &ge; 0.625 and all peaks "
                        "(value) &ge; 0.625 "),
              std::string::npos);
    const size_t first = html.find("<td>12</td>"), second = html.find("<td>40</td>");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
}

TEST(ClusterReport, BreakdownOfOneClusterByScan)
{
    Fixture f;
    const float codes[] = {0.0f, 3.0f, 3.06f, 3.0f};
    for (int k = 0; k < 4; ++k) {
        f.blobs[(size_t)(20 + k)] = 2.0f;
        f.atlas[(size_t)(20 + k)] = codes[k];
    }
    f.blobs[30] = 1.0f;
    f.atlas[30] = 5.0f;
    TempDir dir;
    FILE* p_file = fopen(dir.file("b.htm").c_str(), "w");
    // Only voxels labelled 2 are counted; the voxel labelled 1 at index 30 stays out of the rows,
    // which come with the larger count first and the unnamed region last.
    Q_threshold_add_breakdown((int)f.blobs.size(), f.blobs.data(), f.atlas.data(), 2, 4, p_file);
    fclose(p_file);
    EXPECT_EQ(read_file(dir.file("b.htm")),
              breakdown({{SFG, 2}, {SFG + ", BA 6", 1}, {"(undefined)", 1}}));
}

// A failed write of the report ends the program with the file and the error:
// a stream of the caller's, named by its descriptor, and an output of the
// library, named as it was opened (here a link to the full device).
TEST(ClusterReport, FailedWriteIsFatal)
{
    struct stat st;
    // The test needs a character device that refuses every write; without one it is skipped.
    if (stat("/dev/full", &st) != 0 || !S_ISCHR(st.st_mode)) GTEST_SKIP() << "no full device";
    TempDir dir;
    const std::string link = dir.file("r.htm");
    ASSERT_EQ(symlink("/dev/full", link.c_str()), 0);
    struct Case {
        const char* what;
        std::function<FILE*()> open;
        std::string named;
    } cases[] = {
        {"the caller's stream", [] { return fopen("/dev/full", "w"); }, "/dev/full"},
        {"an output of the library", [&] { return Q_openw("%s", link.c_str()); }, link},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Standard output goes to standard error so the fatal message is matched; the stream is
        // unbuffered so the first write fails at once, and exit(0) turns a report that does not
        // fail into a test failure.
        EXPECT_EXIT(
            {
                dup2(2, 1);
                Fixture f = three_clusters();
                FILE* p_file = c.open();
                setvbuf(p_file, nullptr, _IONBF, 0);
                Q_connected_components_labeling_report((int)f.raw.size(), f.raw.data(), f.p.data(),
                                                       f.blobs.data(), f.peak_indexs.data(), f.atlas.data(), f.dim,
                                                       f.diag, f.origin, p_file, "r", 2);
                exit(0);
            },
            ::testing::ExitedWithCode(1), "File '" + c.named + "' not writable: No space left on device\\.");
    }
}

TEST(ReportSkeleton, HeadStartAndFooter)
{
    // The head start ends inside the title element, so a page's title text is appended right after
    // it.
    EXPECT_STREQ(Q_HTML_HEAD_START,
                 "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
                 "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">"
                 "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><meta http-equiv=\"Content-Type\" "
                 "content=\"text/html;charset=utf-8\" /><title>KZM");
    EXPECT_STREQ(Q_HTML_FOOTER,
                 "<p class=\"f\"><a href=\"https://kzm-meta.org\">https://kzm-meta.org</a></p></body></html>");
    EXPECT_STREQ(Q_WEB_ADDRESS, "https://kzm-meta.org");
    EXPECT_STREQ(Q_HTML_TABLE_START, "<table border=\"0\" cellspacing=\"0\" width=\"100%%\">");
}

TEST(ReportSkeleton, HeadEndHoldsTheStyleRulesAndTheScript)
{
    std::string rules;
    // Joining every rule as selector{declarations} must give the style sheet exactly, so the rule
    // list and the sheet cannot drift apart.
    for (const Q_html_style_rule& r : Q_HTML_STYLE_RULES)
        rules += std::string(r.selector) + "{" + r.declarations + "}";
    EXPECT_EQ(rules, Q_HTML_STYLE_SHEET);
    const std::string start = "a{color:#665533;text-decoration:none}a.h{border-bottom:";
    EXPECT_EQ(std::string(Q_HTML_STYLE_SHEET).substr(0, start.size()), start);
    // Rule index 14 is pinned to the td.h selector.
    EXPECT_EQ(std::string(Q_HTML_STYLE_RULES[14].selector), "td.h");
    EXPECT_STREQ(Q_HTML_SHOWHIDE_SCRIPT,
                 "function ShowHide(div){var o=document.getElementById(div);if(o.style.display===\"none\")"
                 "{o.style.display=\"block\";}else{o.style.display=\"none\";}}");
    // The head end closes the title, embeds the style sheet and the ShowHide script, and leaves
    // the page heading open inside a span.
    EXPECT_EQ(std::string(Q_HTML_HEAD_END),
              std::string("</title><style type=\"text/css\">") + Q_HTML_STYLE_SHEET +
                  "</style><script type=\"text/javascript\">" + Q_HTML_SHOWHIDE_SCRIPT +
                  "</script></head><body><h1><span style=\"color:#665533;font-family:times,serif;"
                  "font-size:30pt;font-style:italic\">KZM");
}

TEST(ReportSkeleton, FoldJoinsItsPieces)
{
    // A fold names its identifier three times: in both onclick handlers and on the body div.
    std::string fold = std::string(Q_HTML_SECTION_START_1) + "main" + Q_HTML_SECTION_START_2 +
                       " Title " + Q_HTML_SECTION_START_3 + "main" + Q_HTML_SECTION_START_4 + "main" +
                       Q_HTML_SECTION_BODY_OPEN_HIDDEN + "x" + Q_HTML_SECTION_END;
    EXPECT_EQ(fold,
              "<div class=\"e\"><table width=\"100%\" class=\"t\"><tr valign=\"top\"><td style=\"text-align:left\">"
              "<a href=\"javascript:void(0)\" onclick=\"ShowHide('main')\" class=\"h\"> Title </a></td>"
              "<td style=\"text-align:right\"><a href=\"javascript:void(0)\" onclick=\"ShowHide('main')\">"
              "Show / Hide</a></td></tr></table><div id=\"main\" style=\"display:none\" class=\"b\">x</div></div>");
}

TEST(ReportSkeleton, HeadAndFoldHelpersJoinThePieces)
{
    // Q_html_head puts the first text in the title and the second after the heading span, then
    // closes the h1.
    EXPECT_EQ(Q_html_head(" - Globals 'g'", "Globals <i>'g'</i>"),
              std::string(Q_HTML_HEAD_START) + " - Globals 'g'" + Q_HTML_HEAD_END + "</span> - " +
                  "Globals <i>'g'</i></h1>");
    EXPECT_EQ(std::string(Q_HTML_HEAD_START),
              std::string(Q_HTML_DOCTYPE) + Q_HTML_ROOT_OPEN + "<head>" + Q_HTML_CONTENT_TYPE + "<title>KZM");
    EXPECT_EQ(std::string(Q_HTML_HEAD_END).substr(std::string(Q_HTML_HEAD_END).find("<h1>")),
              Q_HTML_HEADING_START);
    // Both states must match the piece-by-piece build, the flag choosing between the shown and the
    // hidden body opening.
    for (bool hidden : {false, true})
        EXPECT_EQ(Q_html_section_open("main", " Title ", hidden),
                  std::string(Q_HTML_SECTION_START_1) + "main" + Q_HTML_SECTION_START_2 + " Title " +
                      Q_HTML_SECTION_START_3 + "main" + Q_HTML_SECTION_START_4 + "main" +
                      (hidden ? Q_HTML_SECTION_BODY_OPEN_HIDDEN : Q_HTML_SECTION_BODY_OPEN));
    // One hundred < characters become 400 characters, so the string-returning form must grow with
    // its input rather than stop at a small fixed size.
    EXPECT_EQ(Q_html_escaped(std::string(100, '<').c_str()), [] {
        std::string s;
        for (int i = 0; i < 100; i++) s += "&lt;";
        return s;
    }());
}

TEST(HtmlEscape, ReplacesTheFourSpecialCharacters)
{
    struct Case {
        const char* text;
        const char* html;
    };
    // Characters other than &, <, > and the double quote pass through unchanged, and an empty text
    // stays empty.
    const Case cases[] = {
        {"plain_name-1", "plain_name-1"},
        {"a&b", "a&amp;b"},
        {"<script>", "&lt;script&gt;"},
        {"say \"x\"", "say &quot;x&quot;"},
        {"", ""},
    };
    for (const Case& c : cases) {
        char s_html[64];
        Q_html_escape(s_html, sizeof s_html, c.text);
        EXPECT_STREQ(s_html, c.html);
    }
}

TEST(HtmlEscape, TextThatDoesNotFitIsFatal)
{
    // With its terminator the escaped text needs 14 bytes against a buffer of 8, so the call must
    // exit with code 1 and a message containing "too long"; exit(0) catches a call that returns
    // instead.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            char s_html[8];
            Q_html_escape(s_html, sizeof s_html, "a&b&c");  // 13 characters escaped
            exit(0);
        },
        ::testing::ExitedWithCode(1), "too long");
}
