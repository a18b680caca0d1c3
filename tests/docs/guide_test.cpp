// The user's guide against the programs: the command lines of its worked
// example, and those of the README's steps for one's own data, run through
// the staged kzm_shell on a small generated data folder, each must complete,
// and every file of the data folder that they name must be there afterwards;
// every relative link of the README and the pages of docs/ leads to a file
// and a heading that exist. The synopses of fwemaps and unpackmap are
// their usage lines, skewprobe and ramgauge end with the statuses that it
// gives, and fwemaps keeps the statistic map that the guide names for each of
// its modes; the recipe of the multi section runs as a shell
// script on the maps that perm leaves.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "nifti_writer.h"
#include "study_folder.h"
#include "testkit.h"

namespace {

using kzm_test::TempDir;

// A file of the source tree.
std::string source_file(const std::string& name)
{
    const std::string here = __FILE__;  // .../tests/docs/guide_test.cpp
    return here.substr(0, here.rfind("/tests/")) + "/" + name;
}

// The text of the section that starts with the heading, up to the next
// heading of the same level.
std::string section(const std::string& text, const std::string& heading)
{
    const size_t start = text.find("\n" + heading + "\n");
    if (start == std::string::npos) return "";
    const size_t end = text.find("\n## ", start + heading.size() + 2);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The lines of the fenced sh blocks that start with the program's name,
// without the indentation of a block inside a list item.
std::vector<std::string> command_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    bool fenced = false;
    for (std::string line; std::getline(in, line);) {
        const size_t indent = line.find_first_not_of(' ');
        line.erase(0, indent == std::string::npos ? line.size() : indent);
        if (line.rfind("```", 0) == 0)
            fenced = !fenced && line == "```sh";
        else if (fenced && line.rfind("kzm_shell ", 0) == 0)
            lines.push_back(line);
    }
    return lines;
}

// The first fenced sh block of the text.
std::string sh_block(const std::string& text)
{
    const size_t start = text.find("\n```sh\n");
    if (start == std::string::npos) return "";
    const size_t body = start + 7, end = text.find("\n```", body);
    return text.substr(body, end == std::string::npos ? std::string::npos : end - body + 1);
}

// The words of a line as a shell splits one without quotes.
std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> w;
    std::istringstream in(line);
    for (std::string word; in >> word;) w.push_back(word);
    return w;
}

// Every `<folder>/...` path that the text names.
std::vector<std::string> named_files(const std::string& text, const std::string& folder = "demo")
{
    std::vector<std::string> files;
    const std::string start = "`" + folder + "/";
    for (size_t p = text.find(start); p != std::string::npos; p = text.find(start, p + 1)) {
        const size_t end = text.find('`', p + 1);
        files.push_back(text.substr(p + 1, end - p - 1));
    }
    return files;
}

// Runs the kzm_shell lines of the section in a folder that holds a small
// generated data folder of the name that they give with -d, each of which
// must complete; then every file of that folder that the section names must
// be there.
void run_section_on_small_folder(const std::string& section_text, const std::string& folder)
{
    const std::vector<std::string> lines = command_lines(section_text);
    ASSERT_FALSE(lines.empty()) << "no kzm_shell lines in the section";

    TempDir root, bin;
    kzm_test::write_small_data_folder(root.file(folder));
    // Reports open in a stand-in browser, thresholded maps in a stand-in
    // brain viewer (the default of the settings).
    for (const char* opener : {"xdg-open", "mricron"})
        ASSERT_EQ(symlink(kzm_test::test_helper("argv_recorder").c_str(), bin.file(opener).c_str()), 0);
    const std::string path = "PATH=" + bin.path() + ":" + getenv("PATH");

    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        std::vector<std::string> argv = words(line);
        argv[0] = kzm_test::staged_program("kzm_shell");
        const kzm_test::RunResult r = kzm_test::run_program(argv, root.path(), "", {path});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    for (const std::string& file : named_files(section_text, folder)) {
        EXPECT_TRUE(kzm_test::file_exists(root.file(file))) << file;
    }
}

TEST(Guide, WorkedExampleRunsOnAGeneratedFolder)
{
    run_section_on_small_folder(section(kzm_test::read_file(source_file("docs/guide.md")), "## Worked example"),
                                "demo");
}

// The README's steps from one's own data folder to a thresholded map work as
// written, and the files they point to are where they say.
TEST(Guide, ReadmeOwnDataStepsRunOnAGeneratedFolder)
{
    run_section_on_small_folder(section(kzm_test::read_file(source_file("README.md")), "## Your own data"),
                                "mydata");
}

// The first line of the plain fenced block of the text that starts with the
// program's name and a blank.
std::string synopsis(const std::string& text, const std::string& program)
{
    const std::string start = "\n```\n" + program + " ";
    const size_t p = text.find(start);
    if (p == std::string::npos) return "";
    const size_t begin = p + 5;
    return text.substr(begin, text.find('\n', begin) - begin);
}

TEST(Guide, SynopsesAreTheProgramsUsageLines)
{
    const std::string guide = kzm_test::read_file(source_file("docs/guide.md"));
    for (const char* program : {"fwemaps", "unpackmap"}) {
        SCOPED_TRACE(program);
        const std::string path = kzm_test::staged_program(program);
        const kzm_test::RunResult r = kzm_test::run_program({path});
        const std::string prefix = "Error. Usage: " + path;
        ASSERT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
        const std::string usage = r.err.substr(prefix.size(), r.err.find('\n') - prefix.size());
        EXPECT_EQ(synopsis(guide, program), program + usage);
    }
}

// The status that the guide's table of skewprobe's and ramgauge's exit
// statuses gives a case: the row whose column of the program (1 skewprobe, 2
// ramgauge) starts with the text; -1 for none.
int front_end_status(const std::string& guide, int column, const std::string& text)
{
    std::istringstream in(section(guide, "## skewprobe and ramgauge"));
    for (std::string line; std::getline(in, line);) {
        // The cells between the bars, without their blanks.
        std::vector<std::string> cells;
        for (size_t at = 1, bar; (bar = line.find('|', at)) != std::string::npos; at = bar + 1) {
            const size_t first = line.find_first_not_of(' ', at), last = line.find_last_not_of(' ', bar - 1);
            cells.push_back(first < bar && last >= first ? line.substr(first, last - first + 1) : "");
        }
        if (line.rfind("| ", 0) == 0 && cells.size() == 3 && isdigit((unsigned char)cells[0][0]) &&
            cells[column].rfind(text, 0) == 0)
            return std::stoi(cells[0]);
    }
    return -1;
}

// The exit statuses that the guide gives skewprobe and ramgauge, as a shell
// sees them, are those the programs end with.
TEST(Guide, FrontEndStatusesAreThoseOfThePrograms)
{
    const std::string guide = kzm_test::read_file(source_file("docs/guide.md"));
    TempDir empty;
    const struct {
        const char* program;
        int column;
        std::vector<std::string> args;
        const char* row;
    } cases[] = {
        {"skewprobe", 1, {}, "usage"},
        {"skewprobe", 1, {"M"}, "`kzmqov_params.xml` cannot be loaded"},
        {"ramgauge", 2, {}, "usage"},
        {"ramgauge", 2, {"M", "0"}, "usage"},
        {"ramgauge", 2, {"M"}, "`kzmqov_params.xml` cannot be loaded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + (c.args.empty() ? "" : c.args[0]) + ": " + c.row);
        std::vector<std::string> argv = {kzm_test::staged_program(c.program)};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const int status = front_end_status(guide, c.column, c.row);
        ASSERT_NE(status, -1);
        EXPECT_EQ(kzm_test::run_program(argv, empty.path()).status, status);
    }
}

// The rows "| <mode> | <statistic> | `<file>` |" of the guide's table of
// fwemaps modes: each mode with the statistic map it keeps.
std::vector<std::pair<int, std::string>> fwemaps_modes(const std::string& guide)
{
    std::vector<std::pair<int, std::string>> modes;
    std::istringstream in(section(guide, "### fwemaps"));
    for (std::string line; std::getline(in, line);) {
        if (line.size() < 4 || line[0] != '|' || !isdigit((unsigned char)line[2])) continue;
        const size_t file = line.rfind("| `");
        if (file == std::string::npos) continue;
        modes.push_back({std::stoi(line.substr(2)), line.substr(file + 3, line.rfind('`') - file - 3)});
    }
    return modes;
}

// fwemaps runs each mode that the guide lists and keeps the statistic map it
// names beside the positive output; the mode after the last listed is refused.
TEST(Guide, FwemapsModesAndTheirStatisticMaps)
{
    const std::vector<std::pair<int, std::string>> modes =
        fwemaps_modes(kzm_test::read_file(source_file("docs/guide.md")));
    ASSERT_FALSE(modes.empty());
    TempDir d;
    kzm_test::NiftiFixture z;
    const float size[3] = {-2, 2, 2}, origin[3] = {4, -4, -4};
    z.set_grid(5, 5, 5, size, origin);
    z.intent_code = 5;
    z.values.assign(125, 0.0f);
    z.values[62] = 3.0f;
    z.values[10] = -3.0f;
    kzm_test::write_nifti(d.file("z.nii.gz"), z);
    kzm_test::write_file(d.file("maxs.asc"), "1 1\n5 5\n");
    ASSERT_EQ(mkdir(d.file("out").c_str(), 0755), 0);

    int last = 0;
    for (const auto& [mode, file] : modes) {
        SCOPED_TRACE(file);
        std::vector<std::string> argv = {kzm_test::staged_program("fwemaps"), "z.nii.gz", "maxs.asc",
                                         "1", "2", "out/pos", "out/neg", std::to_string(mode)};
        // TFCE takes its exponents and neighbour count, the cluster modes a
        // threshold and the word that the guide says must follow it.
        for (const char* word : mode == 1 ? std::vector<const char*>{"2", "0.5", "6"}
                                          : std::vector<const char*>{"1", "unused"})
            argv.push_back(word);
        const kzm_test::RunResult r = kzm_test::run_program(argv, d.path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(kzm_test::file_exists(d.file("out/" + file)));
        last = std::max(last, mode);
    }
    const kzm_test::RunResult r =
        kzm_test::run_program({kzm_test::staged_program("fwemaps"), "z.nii.gz", "maxs.asc", "1", "2",
                               "out/pos", "out/neg", std::to_string(last + 1), "1", "1", "1"},
                              d.path());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "wmode '" + std::to_string(last + 1) + "' is not a whole number from 1 to " +
                         std::to_string(last) + "\nc\n");
}

// The README shows the demo's lines, which are the guide's.
TEST(Guide, ReadmeShowsTheWorkedExample)
{
    const std::string example = section(kzm_test::read_file(source_file("docs/guide.md")), "## Worked example");
    std::vector<std::string> shown;
    std::istringstream in(kzm_test::read_file(source_file("README.md")));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("    kzm_shell ", 0) == 0) shown.push_back(line.substr(4));
    EXPECT_EQ(shown, command_lines(example));
}

// The multi section's recipe, run as the guide says (a shell in the folder
// that holds demo/, the staged programs on PATH), on two analyses of the
// worked example as perm leaves them: both have a block P of strong positive
// effects and a block N of strong negative ones. Each signed map must keep the
// sign of the effect, and the conjunction must report N as negative in both,
// never as positive in both.
TEST(Guide, MultiRecipeKeepsTheSignOfEveryMap)
{
    const std::string multi = section(kzm_test::read_file(source_file("docs/guide.md")), "### multi");
    const std::string recipe = sh_block(multi);
    ASSERT_FALSE(recipe.empty()) << "no sh block in the multi section";

    // The grid of the staged 8 mm atlas, whose reports the conjunction writes.
    kzm_test::NiftiImage atlas;
    const std::string stage = kzm_test::staged_program("kzm_shell");
    const std::string share = stage.substr(0, stage.rfind("/bin/")) + "/share/";
    ASSERT_TRUE(kzm_test::read_nifti(share + "atlas_aal_wmt_8mm.nii.gz", &atlas));
    const int nx = atlas.dim[1], ny = atlas.dim[2], nz = atlas.dim[3];
    kzm_test::NiftiFixture grid;
    const float size[3] = {atlas.srow_x[0], atlas.srow_y[1], atlas.srow_z[2]};
    const float origin[3] = {atlas.srow_x[3], atlas.srow_y[3], atlas.srow_z[3]};
    grid.set_grid(nx, ny, nz, size, origin);
    auto index = [&](int x, int y, int z) { return x + nx * (y + ny * z); };
    std::vector<int> pos, neg;
    for (int z = 10; z < 13; z++)
        for (int y = 12; y < 15; y++)
            for (int x = 0; x < 3; x++) {
                pos.push_back(index(6 + x, y, z));
                neg.push_back(index(15 + x, y, z));
            }
    const int p_voxel = pos[13], n_voxel = neg[13], zero_voxel = index(11, 5, 5);

    TempDir root, bin;
    ASSERT_EQ(mkdir(root.file("demo").c_str(), 0755), 0);
    for (const std::string m : {"MyModel", "age_model"}) {
        const std::string folder = root.file("demo/analysis_" + m);
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        auto write = [&](const std::string& name, short intent, double at_pos, double at_neg) {
            kzm_test::NiftiFixture f = grid;
            f.intent_code = intent;
            f.values.assign(f.samples(), 0.0);
            for (int v : pos) f.values[v] = at_pos;
            for (int v : neg) f.values[v] = at_neg;
            kzm_test::write_nifti(folder + "/" + name + ".nii.gz", f);
        };
        write(m + "_z", 1001, 5, -5);
        write("corrp_voxel", 22, 0.99, 0);
        write("corrp_voxel_neg", 22, 0, -0.99);
        write("corrp_tfce", 22, 0.99, 0);
        write("corrp_tfce_neg", 22, 0, 0.99);
    }
    kzm_test::write_file(root.file("recipe.sh"), "set -e\n" + recipe);
    ASSERT_EQ(symlink(kzm_test::test_helper("argv_recorder").c_str(), bin.file("xdg-open").c_str()), 0);
    const std::string path = "PATH=" + bin.path() + ":" + stage.substr(0, stage.rfind('/')) + ":" + getenv("PATH");
    const kzm_test::RunResult r =
        kzm_test::run_program({"/bin/bash", root.file("recipe.sh")}, root.path(), "", {path});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    auto value = [&](const std::string& map, int v) {
        kzm_test::NiftiImage image;
        EXPECT_TRUE(kzm_test::read_nifti(root.file("demo/" + map + ".nii.gz"), &image)) << map;
        return v < (int)image.values.size() ? image.values[v] * (image.scl_slope ? image.scl_slope : 1) +
                                                  image.scl_inter
                                            : NAN;
    };
    for (const std::string m : {"MyModel", "age_model"}) {
        SCOPED_TRACE(m);
        for (const std::string kind : {"_voxel_p", "_tfce_p"}) {
            EXPECT_FLOAT_EQ(value(m + kind, p_voxel), 0.99f) << kind;
            EXPECT_FLOAT_EQ(value(m + kind, n_voxel), -0.99f) << kind;
            EXPECT_EQ(value(m + kind, zero_voxel), 0.0f) << kind;
        }
        EXPECT_NEAR(value(m + "_unc_p", p_voxel), 1.0, 1e-6);   // 1 - p of z = 5
        EXPECT_NEAR(value(m + "_unc_p", n_voxel), -1.0, 1e-6);  // minus 1 - p of z = -5
        EXPECT_FLOAT_EQ(value(m + "_unc_p", zero_voxel), 0.5f);
    }

    // The conjunction of the TFCE maps: N is negative in both, never positive in both.
    auto result = [&](const std::string& pair) {
        const std::string start = "MyModel_tfce_" + pair + "_p_";
        for (const std::string& name : kzm_test::list_folder(root.file("demo")))
            if (name.rfind(start, 0) == 0 && name.find("_blob") == std::string::npos &&
                name.find("_peak") == std::string::npos && name.size() > 7 &&
                name.compare(name.size() - 7, 7, ".nii.gz") == 0)
                return name.substr(0, name.size() - 7);
        ADD_FAILURE() << "no result " << start;
        return std::string();
    };
    const std::string pos_pos = result("pos_age_model_tfce_pos"), neg_neg = result("neg_age_model_tfce_neg");
    EXPECT_GT(value(pos_pos, p_voxel), 0.9f);
    EXPECT_EQ(value(pos_pos, n_voxel), 0.0f);
    EXPECT_GT(value(neg_neg, n_voxel), 0.9f);
    EXPECT_EQ(value(neg_neg, p_voxel), 0.0f);
    // The files that the section names are there.
    for (const std::string& file : named_files(multi)) {
        if (file.find('<') != std::string::npos) continue;  // a pattern, not a file
        EXPECT_TRUE(kzm_test::file_exists(root.file(file))) << file;
    }
    // ... and it names every file that the recipe's own lines write, with
    // <m> for the model (the files of multi itself, named after the analyses
    // and their sides, are listed where the guide says what multi writes).
    for (const std::string& name : kzm_test::list_folder(root.file("demo"))) {
        if (name.rfind("analysis_", 0) == 0) continue;
        bool of_multi = false;
        for (const std::string x : {"MyModel_tfce_", "age_model_tfce_"})
            for (const std::string side : {"pos_", "neg_"}) of_multi = of_multi || name.rfind(x + side, 0) == 0;
        if (of_multi) continue;
        std::string pattern = name;
        for (const std::string m : {"MyModel_", "age_model_"})
            if (pattern.rfind(m, 0) == 0) pattern = "<m>_" + pattern.substr(m.size());
        EXPECT_NE(multi.find("`demo/" + pattern + "`"), std::string::npos) << name;
    }
}

// The anchor of a heading's text as the markdown renderer makes it: lower
// case, blanks become '-', and every ASCII character but letters, digits, '_'
// and '-' goes (so "The study table `kzm_table.txt`" is
// "the-study-table-kzm_tabletxt").
std::string heading_anchor(const std::string& heading)
{
    std::string anchor;
    for (const char c : heading) {
        const unsigned char u = (unsigned char)c;
        if (c == ' ')
            anchor += '-';
        else if (isalnum(u) || c == '_' || c == '-' || u >= 0x80)
            anchor += (char)tolower(u);
    }
    return anchor;
}

// The lines of a markdown file outside its fenced blocks (whose fences may be
// indented, in a list item).
std::vector<std::string> unfenced_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    bool fenced = false;
    for (std::string line; std::getline(in, line);) {
        const size_t first = line.find_first_not_of(' ');
        if (first != std::string::npos && line.compare(first, 3, "```") == 0)
            fenced = !fenced;
        else if (!fenced)
            lines.push_back(line);
    }
    return lines;
}

// The anchors of the headings of a markdown file.
std::vector<std::string> heading_anchors(const std::string& text)
{
    std::vector<std::string> anchors;
    for (const std::string& line : unfenced_lines(text))
        if (line.rfind('#', 0) == 0 && line.find("# ") != std::string::npos)
            anchors.push_back(heading_anchor(line.substr(line.find("# ") + 2)));
    return anchors;
}

// The targets of the links "[text](target)" of a markdown file.
std::vector<std::string> link_targets(const std::string& text)
{
    std::vector<std::string> targets;
    for (const std::string& line : unfenced_lines(text))
        for (size_t p = line.find("]("); p != std::string::npos; p = line.find("](", p + 2)) {
            const size_t end = line.find(')', p + 2);
            if (end != std::string::npos) targets.push_back(line.substr(p + 2, end - p - 2));
        }
    return targets;
}

// Every relative link of the README and of the pages of docs/ leads to a file
// or folder of the source tree and, when it has an anchor, to a heading of
// that file; pages moved between folders keep their links working.
TEST(Guide, LinksLeadToFilesAndHeadings)
{
    std::vector<std::string> pages = {"README.md"};
    for (const std::string& name : kzm_test::list_folder(source_file("docs")))
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".md") == 0) pages.push_back("docs/" + name);
    for (const std::string& page : pages) {
        const std::string folder = page.substr(0, page.rfind('/') + 1);  // "" for the README
        for (const std::string& target : link_targets(kzm_test::read_file(source_file(page)))) {
            SCOPED_TRACE(page + ": " + target);
            if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) continue;
            const size_t hash = target.find('#');
            const std::string file = target.substr(0, hash), linked = file.empty() ? page : folder + file;
            if (!kzm_test::file_exists(source_file(linked))) {
                ADD_FAILURE() << "no file " << linked;
                continue;
            }
            if (hash == std::string::npos) continue;
            const std::vector<std::string> anchors = heading_anchors(kzm_test::read_file(source_file(linked)));
            const std::string anchor = target.substr(hash + 1);
            EXPECT_TRUE(std::find(anchors.begin(), anchors.end(), anchor) != anchors.end())
                << "no heading of " << linked << " has the anchor " << anchor;
        }
    }
}

}  // namespace
