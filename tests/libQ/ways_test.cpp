#include "Q_ways.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using kzm_test::ScopedEnv;
using kzm_test::TempDir;
using kzm_test::write_file;

// The folder that holds a path is taken from its text: a last step "." or
// ".." names a folder above it, so its folder lies above that.
TEST(Files, TheFolderOfAPathIsTakenFromItsText)
{
    const struct {
        const char* path;
        const char* folder;
    } cases[] = {
        {"a/b", "a"},      {"a/b/", "a"},       {"a", "."},           {"/a", "/"},        {"/", "/"},
        {"//", "/"},       {"/a/b/c", "/a/b"},  {".", "./.."},        {"..", "../.."},    {"", "./.."},
        {"a/.", "a/./.."}, {"a/..", "a/../.."}, {"./x", "."},         {"../x", ".."},     {"a//b", "a/"},
    };
    for (const auto& c : cases) EXPECT_EQ(Q_folder_of(c.path), c.folder) << "'" << c.path << "'";
}

// A folder is entered by the way it is named, as a shell's cd enters it: a
// relative name is joined to the working folder as reached (PWD where it
// names the working folder), ".." takes the step before it away rather than
// leading above a link's target, and PWD keeps the way; a name whose way
// cannot be entered is entered as it leads, with its resolved name. A name
// that is no folder, or a step that does not exist, enters nothing.
TEST(Files, AFolderIsEnteredByTheWayItIsNamed)
{
    TempDir dir;
    const std::string top = kzm_test::absolute_path(dir.path());
    for (const char* folder : {"data", "elsewhere", "elsewhere/kept", "elsewhere/sibling"})
        mkdir(dir.file(folder).c_str(), 0755);
    write_file(dir.file("data/file"), "");
    ASSERT_EQ(symlink("../elsewhere/kept", dir.file("data/analysis_m").c_str()), 0);
    const char* NO_PWD = nullptr;
    const struct {
        const char* name;
        std::string start;  // entered as it leads
        const char* pwd;    // PWD at the start (NO_PWD: none)
        std::string folder;
        std::string way, resolved;  // PWD and the working folder after it ("" refused)
    } cases[] = {
        {"a relative name through a link", top + "/data", "", "analysis_m", top + "/data/analysis_m",
         top + "/elsewhere/kept"},
        {"an absolute name", "/", "", top + "/data/analysis_m/.", top + "/data/analysis_m", top + "/elsewhere/kept"},
        {"up from the link's way", top + "/elsewhere/kept", "data/analysis_m", "..", top + "/data",
         top + "/data"},
        {"up and down again", top, "", "./data/../data/analysis_m/", top + "/data/analysis_m",
         top + "/elsewhere/kept"},
        {"from a PWD that names another folder", top + "/data", "elsewhere", "analysis_m",
         top + "/data/analysis_m", top + "/elsewhere/kept"},
        {"with no PWD", top + "/data", NO_PWD, "analysis_m", top + "/data/analysis_m", top + "/elsewhere/kept"},
        {"a way that cannot be entered", top + "/elsewhere/kept", "data/analysis_m", "../sibling",
         top + "/elsewhere/sibling", top + "/elsewhere/sibling"},
        {"a step that does not exist", top, "", "missing/../data", "", ""},
        {"a file", top, "", "data/file", "", ""},
    };
    char back[PATH_MAX];
    ASSERT_NE(getcwd(back, sizeof back), nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv pwd("PWD", "");
        ASSERT_EQ(chdir(c.start.c_str()), 0);
        if (c.pwd == NO_PWD)
            unsetenv("PWD");
        else
            setenv("PWD", (top + (*c.pwd ? "/" : "") + c.pwd).c_str(), 1);
        const std::string way_before = Q_working_folder_as_reached();
        const int entered = Q_enter_folder(c.folder);
        char here[PATH_MAX];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        if (c.way.empty()) {
            EXPECT_EQ(entered, -1);
            EXPECT_EQ(here, kzm_test::absolute_path(c.start));
            EXPECT_EQ(Q_working_folder_as_reached(), way_before);
        } else {
            EXPECT_EQ(entered, 0);
            EXPECT_STREQ(getenv("PWD"), c.way.c_str());
            EXPECT_EQ(Q_working_folder_as_reached(), c.way);
            EXPECT_EQ(here, c.resolved);
        }
    }
    ASSERT_EQ(chdir(back), 0);
}

// A folder that a message names, given by its name or as a prefix that paths
// in it are joined to, is named without its final "/"; the working folder
// is ".", the root "/".
TEST(Ways, AFolderIsShownByItsNameWithoutItsFinalSlash)
{
    const struct {
        const char* folder;
        const char* shown;
    } cases[] = {
        {"", "."},       {".", "."},     {"./", "."},           {"/", "/"},         {"a", "a"},
        {"a/", "a"},     {"a/b/", "a/b"}, {"/x/y/", "/x/y"},     {"../", ".."},      {"a/file.txt", "a/file.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(Q_folder_shown(c.folder), c.shown) << "'" << c.folder << "'";
}
