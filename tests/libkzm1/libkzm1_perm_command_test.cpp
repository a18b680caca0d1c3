// The permutation test command on a small generated model: the meta-analysis
// and pooling of the library make the observed maps, then the test runs in
// this process (the install root is the test's share folder).
#include "libkzm1_perm.h"

#include <gtest/gtest.h>

#include "Q_signals.h"
#include "Q_status.h"
#include "libkzm.h"
#include "libkzm1_conf.h"
#include "libkzm1_meta.h"
#include "libkzm1_pool.h"
#include "libkzm1_state.h"
#include "libkzmtable.h"
#include "nifti_writer.h"
#include "perm_fixture.h"
#include "testkit.h"

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

using kzm_test::lines_of;
using kzm_test::PermGrid;
using kzm_test::PermModel;

namespace {

const char* const CORRECTED[] = {"corrp_voxel", "corrp_voxel_neg", "corrp_tfce", "corrp_tfce_neg"};

bool has_line(const std::string& text, const std::string& line)
{
    const auto lines = lines_of(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class PermCommand : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(getcwd(old_, sizeof old_), nullptr); }
    void TearDown() override { ASSERT_EQ(chdir(old_), 0); }

    // A fresh data folder that is also the install root of the share folder,
    // with the model's files and its observed maps unless pooled is false.
    void make(const PermModel& model, bool pooled = true)
    {
        folder_.reset(new kzm_test::TempDir());
        ASSERT_EQ(chdir(folder_->path().c_str()), 0);
        grid_ = PermGrid::box(10, 10, 10, 2);
        Q_format(get_kzm_s_dir(), Q_BUFFER, "%s", folder_->path().c_str());
        kzm_test::write_perm_model(folder_->path(), grid_, model);
        kzm_test::CaptureStdout quiet;
        kzmtable_load("kzm_table.txt");
        if (pooled) {
            kzm1_meta("M");
            kzm1_pool("M");
        }
    }

    int run(int nPerm, const char* model, std::string* out)
    {
        kzm_test::CaptureStdout capture;
        const int status = kzm1_perm(nPerm, model);
        *out = capture.stop();
        return status;
    }

    static int recorded_permutations()
    {
        RuvoKzmConf conf;
        if (conf.LoadConf() != KZM_CONF_OK)
            return -1;
        return conf.GetModelConf("M")->GetNPermutations();
    }

    // The pooled Z map's largest Z and largest -Z.
    static void observed_extremes(float* top, float* bottom)
    {
        kzm_test::NiftiImage z;
        ASSERT_TRUE(kzm_test::read_nifti("analysis_M/M_z.nii.gz", &z));
        const float* mask = get_kzm1_v_studymask();
        *top = -1e30f;
        *bottom = -1e30f;
        for (size_t v = 0; v < z.values.size(); v++)
            if (mask[v] != 0) {
                *top = std::max(*top, z.values[v]);
                *bottom = std::max(*bottom, -z.values[v]);
            }
    }

    PermGrid grid_;
    std::unique_ptr<kzm_test::TempDir> folder_;
    char old_[4096];
};

TEST_F(PermCommand, CompleteRunsWriteTheTableAndTheCorrectedMaps)
{
    struct Case {
        const char* name;
        PermModel model;
        std::vector<std::string> steps;  // the a and o lines in order
    };
    PermModel mean;
    PermModel regression;
    regression.var1 = "age";
    regression.hyp[0] = 0;
    regression.hyp[1] = 1;
    regression.accurate = 1;
    PermModel combined;  // an image study with a variance-reduction factor
    combined.imageFactor = 0.6f;
    const std::vector<std::string> common = {
        "aLoading imputations", "oLoading imputations", "aGetting Null distributions with 2 threads",
        "oGetting Null distributions", "aPerforming P-correction", "oPerforming P-correction"};
    // A meta-regression of peak studies permutes its design, and names that
    // permutation on the step that fits the model's own design; no
    // nuisance-only fit is made.
    std::vector<std::string> smith = common;
    const char* step = "Fit of the model's design for its permutations (Smith)";
    smith.insert(smith.begin() + 2, {std::string("a") + step, std::string("o") + step});
    const Case cases[] = {
        {"mean", mean, common},
        {"meta-regression with peak studies", regression, smith},
        {"mean with a combined image study", combined, common},
    };
    const std::regex line("(-?[0-9]+\\.[0-9]{6} ){4}");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(c.model);
        std::string out;
        ASSERT_EQ(run(6, "M", &out), 0) << out;

        std::vector<std::string> steps, warnings;
        const auto lines = lines_of(out);
        for (size_t i = 0; i + 1 < lines.size(); i++) {
            const std::string& l = lines[i];
            EXPECT_TRUE(l.empty() || (l[0] != 'd' && l[0] != 'c')) << l;
            if (!l.empty() && (l[0] == 'a' || l[0] == 'o'))
                steps.push_back(l);
            if (!l.empty() && l[0] == 'w')
                warnings.push_back(l);
        }
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(warnings, std::vector<std::string>{});
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], "Done!");
        EXPECT_EQ(lines.back(), "d");
        if (c.model.hyp[0] == 0) {
            EXPECT_TRUE(has_line(out, "Number max of permutations: 120")) << out;
        }

        // Six lines of four numbers; permutation 0 is the saved pooled Z map.
        const auto table = lines_of(kzm_test::read_file("analysis_M/fwe/maxsMinsZ.asc"));
        ASSERT_EQ(table.size(), 6u);
        for (const std::string& l : table)
            EXPECT_TRUE(std::regex_match(l, line)) << l;
        float top = 0, bottom = 0;
        observed_extremes(&top, &bottom);
        char observed[64];
        snprintf(observed, sizeof observed, "%f %f ", top, bottom);
        EXPECT_EQ(table[0].substr(0, strlen(observed)), observed);

        // The observed map is one of the six: no corrected value reaches 1.
        // The corrected maps carry the pooled map's header, so they name the
        // same fit.
        kzm_test::NiftiImage z;
        ASSERT_TRUE(kzm_test::read_nifti("analysis_M/M_z.nii.gz", &z));
        EXPECT_EQ(z.descrip.rfind("kzm fit ", 0), 0u) << z.descrip;
        for (const char* map : CORRECTED) {
            kzm_test::NiftiImage image;
            ASSERT_TRUE(kzm_test::read_nifti(std::string("analysis_M/") + map + ".nii.gz", &image))
                << map;
            EXPECT_EQ(image.intent_code, 22) << map;
            EXPECT_EQ(image.descrip, z.descrip) << map;
            EXPECT_EQ(image.values.size(), (size_t)grid_.voxels()) << map;
            for (const float value : image.values)
                ASSERT_LE(std::fabs(value), 5.0f / 6 + 1e-6f) << map;
        }
        EXPECT_EQ(recorded_permutations(), 6);
    }
}

// Five studies have 32 sign patterns and 120 orders (every age differs):
// when at least as many permutations are asked, each runs once, the table
// has a line per pattern, and a corrected value is the count, done here from
// the table, of the patterns whose largest Z lies strictly below the voxel's
// Z, over their number.
TEST_F(PermCommand, TheExactTestRunsEveryPatternOnce)
{
    PermModel mean;
    PermModel regression;
    regression.var1 = "age";
    regression.hyp[0] = 0;
    regression.hyp[1] = 1;
    struct Case {
        const char* name;
        PermModel model;
        int asked, patterns;
        const char* line;
    };
    const Case cases[] = {
        {"mean", mean, 1000, 32,
         "iExact test: all 32 sign patterns of the 5 studies, each once; the smallest corrected p it can reach "
         "is 1/32 = 0.0312"},
        {"moderator", regression, 120, 120,
         "iExact test: all 120 distinct orders of the 5 studies, each once; the smallest corrected p it can "
         "reach is 1/120 = 0.00833"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(c.model);
        std::string out;
        ASSERT_EQ(run(c.asked, "M", &out), 0) << out;
        EXPECT_TRUE(has_line(out, c.line)) << out;
        EXPECT_EQ(recorded_permutations(), c.patterns);
        std::vector<double> maxima;
        for (const std::string& l : lines_of(kzm_test::read_file("analysis_M/fwe/maxsMinsZ.asc")))
            maxima.push_back(std::stod(l));
        ASSERT_EQ((int)maxima.size(), c.patterns);
        kzm_test::NiftiImage z, corrected;
        ASSERT_TRUE(kzm_test::read_nifti("analysis_M/M_z.nii.gz", &z));
        ASSERT_TRUE(kzm_test::read_nifti("analysis_M/corrp_voxel.nii.gz", &corrected));
        // The table holds six decimals: a voxel whose Z is that close to a
        // maximum (the observed one's is a maximum itself) is left out.
        int checked = 0;
        for (size_t v = 0; v < z.values.size(); v++) {
            const double zv = z.values[v];
            if (!(zv > 0) || std::any_of(maxima.begin(), maxima.end(),
                                         [&](double m) { return std::fabs(m - zv) < 2e-6; }))
                continue;
            const int below = (int)std::count_if(maxima.begin(), maxima.end(),
                                                 [&](double m) { return m < zv; });
            ASSERT_NEAR(corrected.values[v], (double)below / c.patterns, 1e-6) << "voxel " << v;
            checked++;
        }
        EXPECT_GT(checked, 0);
    }
}

TEST_F(PermCommand, StopsBeforeWritingAnything)
{
    struct Case {
        const char* name;
        PermModel model;
        int nPerm;
        const char* model_name;
        const char* removed;  // a file removed before the run
        bool pooled;
        int status;
        const char* line;     // a whole line of the output
    };
    PermModel mean;
    PermModel none;
    none.hyp[0] = 0;
    PermModel twice;
    twice.hyp[0] = 2;
    PermModel both;
    both.var1 = "age";
    both.hyp[1] = 1;
    PermModel unnamed;
    unnamed.hyp[0] = 0;
    unnamed.hyp[2] = 1;
    PermModel regression;
    regression.var1 = "age";
    regression.hyp[0] = 0;
    regression.hyp[1] = 1;
    const char* neither = "wError. Neither mean or LM selected on hypothesis values";
    const Case cases[] = {
        {"no configuration", mean, 5, "M", "kzmqov_params.xml", true, -1,
         "wCouldn't load configuration file kzmqov_params.xml: please check that you've already "
         "run preprocessing in this folder"},
        {"no model of that name", mean, 5, "Other", nullptr, true, -2,
         "wCouldn't find configuration for model/test named 'Other': please check that you've "
         "already run MLE and MI"},
        {"no fit of the model", mean, 5, "M", "analysis_M/mi/tau2.nii.gz", true, 1,
         "wThe permutation test needs the map analysis_M/mi/tau2.nii.gz"},
        {"no permutation", mean, 0, "M", nullptr, true, 1,
         "wThe number of permutations must be at least 1 (0 given)"},
        {"hypothesis 0 0 0 0 0", none, 5, "M", nullptr, true, 1, neither},
        {"hypothesis 2 0 0 0 0", twice, 5, "M", nullptr, true, 1, neither},
        {"hypothesis 1 1 0 0 0", both, 5, "M", nullptr, true, 1, neither},
        {"weight on a moderator without a name", unnamed, 5, "M", nullptr, true, 1,
         "wModel 'M' weighs moderator 2 in its hypothesis but names no variable for it"},
        {"a missing imputation", mean, 5, "M", "analysis_M/mi/i00001/s3_I00001.kzmimage.bin", true, 1,
         "wERROR: couldn't load imputation file analysis_M/mi/i00001/s3_I00001.kzmimage.bin. "
         "Error code: -1"},
        {"a missing variance in a meta-regression", regression, 5, "M",
         "analysis_M/mi/i00002/s4_I00002_var.kzmimage.bin", true, 1,
         "wERROR: couldn't load imputation var file analysis_M/mi/i00002/s4_I00002_var.kzmimage.bin. "
         "Error code: -1"},
        {"a missing variance of the mean", mean, 5, "M",
         "analysis_M/mi/i00001/s3_I00001_var.kzmimage.bin", true, 1,
         "wERROR: couldn't load imputation var file analysis_M/mi/i00001/s3_I00001_var.kzmimage.bin. "
         "Error code: -1"},
        {"no pooled Z map", mean, 5, "M", nullptr, false, 1,
         "wModel 'M' has no pooled map analysis_M/M_z.nii.gz to correct: pool it first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(c.model, c.pooled);
        if (c.removed != nullptr) {
            ASSERT_EQ(remove(folder_->file(c.removed).c_str()), 0);
        }
        const std::string before =
            kzm_test::file_exists("kzmqov_params.xml") ? kzm_test::read_file("kzmqov_params.xml") : "";
        std::string out;
        EXPECT_EQ(run(c.nPerm, c.model_name, &out), c.status);
        if (*c.line) {
            EXPECT_TRUE(has_line(out, c.line)) << out;
        }
        EXPECT_EQ(lines_of(out).back(), "c");
        EXPECT_FALSE(kzm_test::file_exists("analysis_M/fwe"));
        EXPECT_FALSE(kzm_test::file_exists("analysis_M/corrp_voxel.nii.gz"));
        if (!before.empty()) {
            EXPECT_EQ(kzm_test::read_file("kzmqov_params.xml"), before);
        }
    }
}

// A folder that the results could not be written to stops the test before
// any work: the data folder (configuration), the analysis folder and its fwe
// folder.
TEST_F(PermCommand, AnUnwritableFolderIsRefusedBeforeAnyWork)
{
    PermModel mean;
    make(mean);
    ASSERT_EQ(mkdir("analysis_M/fwe", 0755), 0);
    for (const char* folder : {".", "analysis_M", "analysis_M/fwe"}) {
        SCOPED_TRACE(folder);
        const kzm_test::RunResult r = kzm_test::run_without_writes(".", folder, [] { return kzm1_perm(5, "M"); });
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "wFolder '" + kzm_test::absolute_path(folder) +
                             "' is not writable (Permission denied)\nc\n");
        EXPECT_FALSE(kzm_test::file_exists("analysis_M/fwe/maxsMinsZ.asc"));
        EXPECT_FALSE(kzm_test::file_exists("analysis_M/corrp_voxel.nii.gz"));
    }
}

// The table of maxima and the four corrected maps are one set: a run that is
// interrupted during the null distributions (it removes its temporaries,
// prints its `w` and `c` lines and ends by the signal) or whose results
// cannot be put in place leaves the earlier table and maps as they were.
TEST_F(PermCommand, AnInterruptedOrFailedRunLeavesTheEarlierResults)
{
    PermModel mean;
    make(mean);
    std::string out;
    ASSERT_EQ(run(6, "M", &out), 0) << out;
    const auto before = kzm_test::folder_snapshot(".");

    // SIGTERM once the null distributions start.
    int lines[2];
    ASSERT_EQ(pipe(lines), 0);
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        close(lines[0]);
        dup2(lines[1], 1);
        Q_set_stop_lines(true);
        _exit(kzm1_perm(5000, "M") & 0xff);
    }
    close(lines[1]);
    FILE* from_child = fdopen(lines[0], "r");
    std::string said;
    char line[4096];
    while (fgets(line, sizeof line, from_child)) {
        said += line;
        if (strncmp(line, "aGetting Null distributions", 27) == 0) {
            kill(child, SIGTERM);
            break;
        }
    }
    while (fgets(line, sizeof line, from_child)) said += line;
    fclose(from_child);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << said;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    const auto said_lines = lines_of(said);
    ASSERT_GE(said_lines.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(said_lines.end() - 3, said_lines.end()),
              (std::vector<std::string>{"aGetting Null distributions with 2 threads",
                                        "wThe command was stopped by SIGTERM", "c"}));
    EXPECT_EQ(kzm_test::folder_snapshot("."), before);

    // A corrected map that cannot be replaced (a folder in its place).
    ASSERT_EQ(remove("analysis_M/corrp_tfce_neg.nii.gz"), 0);
    ASSERT_EQ(mkdir("analysis_M/corrp_tfce_neg.nii.gz", 0755), 0);
    const auto kept = kzm_test::folder_snapshot(".");
    EXPECT_EQ(run(5, "M", &out), 1);
    const auto tail = lines_of(out);
    ASSERT_GE(tail.size(), 2u);
    EXPECT_EQ(tail[tail.size() - 2], "wThe results of the permutation test in 'analysis_M' could not be put in "
                                     "place: the earlier ones are kept");
    EXPECT_EQ(tail.back(), "c");
    EXPECT_EQ(kzm_test::folder_snapshot("."), kept);
}

}  // namespace
