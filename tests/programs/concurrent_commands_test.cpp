// Several commands in one data folder at once. Each case runs two real
// processes of the test build: the first is held at the step that matters
// (Q_hooks.h) while the second runs, or waits for the folder's lock, and is
// then let go on. Afterwards every set of results is whole, no model is lost
// and every model's settings match its files.
#include "perm_fixture.h"
#include "testkit.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sys/file.h>
#include <unistd.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

#include "nifti_writer.h"

namespace {

using kzm_test::Pause;
using kzm_test::RunResult;
using kzm_test::Started;
using kzm_test::TempDir;

// The first line of a command that waits for the folder's lock or a model's.
const char WAITING[] = "iAnother command is using the ";
const char LOCK_FILE[] = ".kzm.lock";
const char UNDONE[] = "iA run that ended while it put its results in place in '";

bool has_line(const std::string& out, const std::string& line)
{
    for (const std::string& l : kzm_test::lines_of(out))
        if (l == line) return true;
    return false;
}

// Whether a process runs: one that ended and that nobody reaped yet (a
// zombie) does not.
bool runs(pid_t pid)
{
    const std::string stat = kzm_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t end_of_name = stat.rfind(')');
    return end_of_name != std::string::npos && end_of_name + 2 < stat.size() &&
           std::string("ZX").find(stat[end_of_name + 2]) == std::string::npos;
}

// Whether a process ends within a deadline far beyond any load.
bool ends(pid_t pid)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (runs(pid) && std::chrono::steady_clock::now() < deadline) usleep(5000);
    return !runs(pid);
}

// The program that a process started and waits for (0 when it has none).
pid_t program_of(pid_t caller)
{
    return static_cast<pid_t>(atoi(kzm_test::read_file("/proc/" + std::to_string(caller) + "/task/" +
                                                       std::to_string(caller) + "/children")
                                       .c_str()));
}

// What a command that a signal stopped during its commit said of the
// commit: "in place" or "kept" from its one line that says so (an `i` line,
// or mapmath's line of its console form), "none" without such a line,
// "more than one" with several.
std::string stop_outcome(const std::string& out)
{
    const std::string said = "SIGTERM came while the results were put in place: ";
    std::string outcome = "none";
    for (std::string line : kzm_test::lines_of(out)) {
        if (line.rfind("i" + said, 0) == 0) line = line.substr(1);
        if (line.rfind(said, 0) != 0) continue;
        if (outcome != "none") return "more than one";
        const std::string rest = line.substr(said.size());
        outcome = rest == "they are in place"
                      ? "in place"
                      : rest == "they were not put in place, and the earlier ones are kept" ? "kept" : rest;
    }
    return outcome;
}

// What a command said it waited for, the folder's lock or a model's, and
// for how long ("" when it did not wait).
std::string waited(const std::string& out)
{
    std::string said;
    for (const std::string& line : kzm_test::lines_of(out))
        if (line.rfind("iThe ", 0) == 0 && line.find("' is free: waited ") != std::string::npos)
            said += (said.empty() ? "" : "; ") + line.substr(5);
    return said;
}

// Two commands at once: the first held at the point `hold` (Q_hooks.h), run
// in first_cwd when given, then, after `meanwhile` when given, the second. A
// second command that must wait for the folder's lock or the model's (the
// first holds it) is let through by the first's going on once it says it
// waits, or, with kill_first, by the first's being killed there; one that
// need not ends by itself. Both must end with their status (0 unless given;
// the first's is SIGKILL's when killed); what the second waited for, and how
// long, is printed under the case's name.
struct Pair {
    RunResult first, second;
};
Pair run_pair(const std::string& name, const std::vector<std::string>& first, const std::string& hold,
              const std::vector<std::string>& second, bool second_waits,
              const std::function<void()>& meanwhile = nullptr, int first_status = 0, int second_status = 0,
              bool kill_first = false, const std::string& first_cwd = "")
{
    Pair done;
    const Pause held(hold);
    Started a(first, first_cwd, "", held.env());
    EXPECT_TRUE(held.reached()) << a.out_so_far();
    if (meanwhile) meanwhile();
    Started b(second);
    const bool waits = second_waits && b.wait_for_output(WAITING, 30);
    EXPECT_EQ(waits, second_waits) << b.out_so_far();
    if (waits && kill_first) kill(a.pid(), SIGKILL);
    if (waits && !kill_first) held.release();
    done.second = b.wait();
    // A hold of two points ("a,b") holds the first command again at the
    // second while the second command ends.
    if (waits && !kill_first && hold.find(',') != std::string::npos) {
        EXPECT_TRUE(held.reached()) << a.out_so_far();
    }
    held.release();
    done.first = a.wait();
    EXPECT_EQ(done.first.status, kill_first ? 128 + SIGKILL : first_status) << done.first.out;
    EXPECT_EQ(done.second.status, second_status) << done.second.out;
    EXPECT_EQ(done.second.out.find(WAITING) != std::string::npos, second_waits) << done.second.out;
    if (second_waits) printf("[ %s: the second command waited: %s ]\n", name.c_str(), waited(done.second.out).c_str());
    return done;
}

// A map's values (empty when it cannot be read).
std::vector<float> map_values(const std::string& path)
{
    kzm_test::NiftiImage image;
    if (!kzm_test::read_nifti(path, &image)) return {};
    return image.values;
}

// The staging folders, and their annexes on other file systems, anywhere
// below a folder.
std::vector<std::string> staging_folders(const std::string& folder)
{
    std::vector<std::string> found;
    for (const auto& entry : kzm_test::folder_snapshot(folder)) {
        const std::string& path = entry.first;
        const size_t name = path.rfind('/', path.size() - 2) + 1;
        if (path.back() == '/' && (path.compare(name, 9, ".staging.") == 0 || path.compare(name, 7, ".annex.") == 0))
            found.push_back(path);
    }
    return found;
}

// The paths whose content differs between two snapshots of a folder (or
// that only one has).
std::vector<std::string> changed_paths(const std::vector<std::pair<std::string, std::string>>& a,
                                       const std::vector<std::pair<std::string, std::string>>& b)
{
    std::map<std::string, std::string> files(a.begin(), a.end());
    std::vector<std::string> changed;
    for (const auto& entry : b) {
        const auto found = files.find(entry.first);
        if (found == files.end() || found->second != entry.second) changed.push_back(entry.first);
        if (found != files.end()) files.erase(found);
    }
    for (const auto& left : files) changed.push_back(left.first);
    return changed;
}

// The model entries of a folder's settings: name, permutation count and
// number of imputations.
struct ModelEntry {
    int permutations = -1, imputations = -1;
};
std::map<std::string, ModelEntry> model_entries(const std::string& folder)
{
    std::map<std::string, ModelEntry> models;
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile((folder + "/kzmqov_params.xml").c_str()) != tinyxml2::XML_SUCCESS) return models;
    for (const tinyxml2::XMLElement* m = doc.RootElement()->FirstChildElement("Model"); m;
         m = m->NextSiblingElement("Model")) {
        ModelEntry& e = models[m->Attribute("Name")];
        m->FirstChildElement("nPermutations")->QueryIntText(&e.permutations);
        m->FirstChildElement("nImputs")->QueryIntText(&e.imputations);
    }
    return models;
}

// One data folder of the grid with model M (three imputations, its pooled
// maps, a permutation test of 4), in an install root of the test build. It
// is the folder "data" of a folder of its own (above()).
class SharedFolder {
public:
    SharedFolder(const kzm_test::TempInstallRoot& root, const kzm_test::PermGrid& grid)
        : root_(root), grid_(grid), data_(above_.file("data"))
    {
        mkdir(data_.c_str(), 0755);
        kzm_test::write_perm_model(path(), grid, kzm_test::PermModel());
        for (int j = 1; j <= 5; j++) kzm_test::write_file(file("s" + std::to_string(j) + ".other_mni.txt"), "");
        for (const char* step : {"meta", "pool"}) EXPECT_EQ(run(engine(step, "M")).status, 0) << step;
        EXPECT_EQ(run(engine("perm", "4,M")).status, 0);
    }
    const std::string& path() const { return data_; }
    std::string file(const std::string& name) const { return data_ + "/" + name; }
    // Where M's analysis folder lies: in the data folder, or moved to a
    // folder elsewhere (on another file system where there is one) and
    // reached through a link of its name, as an analysis folder kept on
    // another disk. False when there is no other file system to put it on.
    enum Layout { IN_PLACE, LINKED, LINKED_ON_ANOTHER_DISK };
    bool place_analysis_folder(Layout layout)
    {
        if (layout == IN_PLACE) return true;
        const std::string other = kzm_test::other_file_system();
        if (layout == LINKED_ON_ANOTHER_DISK && other.empty()) {
            printf("[ no other file system than /tmp's: the analysis folder is not put on one ]\n");
            return false;
        }
        elsewhere_.reset(new TempDir(layout == LINKED ? "/tmp" : other));
        const std::string moved = elsewhere_->file("analysis_M");
        EXPECT_EQ(kzm_test::run_program({"/bin/mv", file("analysis_M"), moved}).status, 0);
        EXPECT_EQ(symlink(moved.c_str(), file("analysis_M").c_str()), 0);
        return true;
    }
    // The folder that holds the moved analysis folder ("" for none).
    std::string elsewhere() const { return elsewhere_ ? elsewhere_->path() : ""; }
    const std::string& above() const { return above_.path(); }
    std::vector<std::string> engine(const std::string& command, const std::string& fields) const
    {
        return {root_.program("kzm_engine"), command, fields, "-d", path()};
    }
    std::vector<std::string> shell(const std::string& line) const
    {
        return {root_.program("kzm_shell"), "-d", path(), line};
    }
    RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) const
    {
        return kzm_test::run_program(argv, "", "", env);
    }
    // Every set is whole: no staging folder is left, the settings hold each
    // model named with its permutation count, and a tested model's table has
    // that many rows and its four corrected maps are fractions of that count
    // (a map of another run, of another count, is not, unless it holds only
    // 0 and 1).
    void expect_whole(const std::map<std::string, int>& permutations) const
    {
        EXPECT_EQ(staging_folders(path()), std::vector<std::string>());
        if (elsewhere_) {
            EXPECT_EQ(staging_folders(elsewhere()), std::vector<std::string>());
        }
        const std::map<std::string, ModelEntry> models = model_entries(path());
        for (const auto& expected : permutations) {
            SCOPED_TRACE(expected.first);
            const auto entry = models.find(expected.first);
            ASSERT_NE(entry, models.end()) << "the model is no longer in the settings";
            const int count = expected.second;
            EXPECT_EQ(entry->second.permutations, count);
            const std::string folder = file("analysis_" + expected.first + "/");
            if (count == 0) {
                EXPECT_FALSE(kzm_test::file_exists(folder + "fwe/maxsMinsZ.asc")) << "a table beside a count of 0";
                continue;
            }
            EXPECT_EQ(kzm_test::lines_of(kzm_test::read_file(folder + "fwe/maxsMinsZ.asc")).size(), (size_t)count);
            // The permutations are drawn at random: a run's maps may hold
            // only 0 and 1, which every count allows, but the table (moved
            // first) and the settings (moved last) of two runs always differ.
            for (const char* map : {"corrp_voxel", "corrp_voxel_neg", "corrp_tfce", "corrp_tfce_neg"}) {
                const std::vector<float> values = map_values(folder + map + ".nii.gz");
                ASSERT_EQ(values.size(), (size_t)grid_.voxels()) << map;
                for (const float v : values) {
                    const float n = std::fabs(v) * (float)count;
                    ASSERT_NEAR(n, std::round(n), 1e-3) << map << " holds " << v;
                }
            }
        }
    }

    // Every result in the model's analysis folder (its maps, corrected maps,
    // threshold results and region masks, not what was set aside) comes from
    // the fit of its z map, and no fit of it is under way.
    void expect_one_fit(const std::string& model) const
    {
        const std::string folder = file("analysis_" + model + "/");
        const std::string fit = fit_of(folder + model + "_z.nii.gz");
        EXPECT_EQ(fit.rfind("kzm fit ", 0), 0u) << "the z map carries no fit identity";
        for (const auto& entry : kzm_test::folder_snapshot(folder)) {
            const std::string& path = entry.first;
            if (path.rfind(std::string("earlier_fit/"), 0) == 0 || path.size() < 7 ||
                path.compare(path.size() - 7, 7, ".nii.gz") != 0)
                continue;
            const std::string identity = fit_of(folder + path);
            if (!identity.empty()) {
                EXPECT_EQ(identity, fit) << path << " comes from another fit";
            }
        }
        EXPECT_FALSE(kzm_test::file_exists(folder + "mi/.fit_incomplete")) << "a fit of the model is under way";
    }
    // The fit identity that a map carries ("" for none).
    static std::string fit_of(const std::string& map)
    {
        kzm_test::NiftiImage image;
        if (!kzm_test::read_nifti(map, &image)) return "";
        const std::string text = image.descrip.substr(0, image.descrip.find('\0'));
        return text.rfind("kzm fit ", 0) == 0 ? text : "";
    }

private:
    const kzm_test::TempInstallRoot& root_;
    const kzm_test::PermGrid& grid_;
    TempDir above_;
    std::string data_;
    std::unique_ptr<TempDir> elsewhere_;
};

const char* const LAYOUT_NAMES[] = {"analysis folder in place", "analysis folder linked",
                                    "analysis folder linked on another file system"};

class ConcurrentCommands : public ::testing::Test {
protected:
    ConcurrentCommands()
        : root_({"kzm_engine", "mapmath", "kzm_shell", "fwemaps"}), grid_(kzm_test::PermGrid::box(10, 10, 10, 2))
    {
        kzm_test::write_perm_share(root_.path(), "tpl", grid_, kzm_test::face_neighbour_records(grid_),
                                   kzm_test::face_correlations(0.8f, 0.7f, 0.6f));
        kzm_test::write_perm_atlas(root_.path(), grid_);
        kzm_test::write_perm_kernels(root_.path(), grid_);
    }
    const kzm_test::TempInstallRoot root_;
    const kzm_test::PermGrid grid_;
};

const char FIT_M2[] = "M2 = mi_lm , 1, 2";

// Two commands of models and their permutation tests. The first is held
// where the case says: after it read its inputs (it computes without the
// lock), before a fit saves the settings it read at its start, or halfway
// through a commit (it holds the lock exclusive, the second waits for it).
// Each command then puts its own model's entry into the settings as they
// are: a model registered meanwhile stays, and each count is that of its
// table.
TEST_F(ConcurrentCommands, ModelsAndPermutationTestsKeepEveryModelAndItsCount)
{
    const struct {
        const char* name;
        bool fit_m2_first;
        std::vector<std::string> first;
        const char* hold;
        std::vector<std::string> second;
        bool second_waits;
        std::map<std::string, int> permutations;
    } cases[] = {
        {"perm while another model is fitted", false, {"perm", "7,M"}, "perm-inputs-read", {FIT_M2}, false,
         {{"M", 7}, {"M2", 0}}},
        {"perm while a fit of another model saves its settings", false, {FIT_M2}, "conf-change:1",
         {"perm", "7,M"}, false, {{"M", 7}, {"M2", 0}}},
        {"a fit of another model while perm commits", false, {"perm", "7,M"}, "rename:3", {FIT_M2}, true,
         {{"M", 7}, {"M2", 0}}},
        {"perm beside perm of another model", true, {"perm", "7,M"}, "perm-inputs-read", {"perm", "5,M2"}, false,
         {{"M", 7}, {"M2", 5}}},
        {"perm of another model while perm commits", true, {"perm", "7,M"}, "rename:3", {"perm", "5,M2"}, true,
         {{"M", 7}, {"M2", 5}}},
        {"perm beside perm of the same model", false, {"perm", "7,M"}, "perm-inputs-read", {"perm", "5,M"}, false,
         {{"M", 7}}},
        {"perm of the same model while perm commits", false, {"perm", "7,M"}, "rename:3", {"perm", "5,M"}, true,
         {{"M", 5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SharedFolder data(root_, grid_);
        if (c.fit_m2_first) ASSERT_EQ(data.run(data.shell(FIT_M2)).status, 0);
        const auto argv = [&](const std::vector<std::string>& words) {
            return words.size() == 1 ? data.shell(words[0]) : data.engine(words[0], words[1]);
        };
        run_pair(c.name, argv(c.first), c.hold, argv(c.second), c.second_waits);
        data.expect_whole(c.permutations);
        if (c.permutations.count("M2")) EXPECT_EQ(model_entries(data.path())["M2"].imputations, 2);
    }
}

// The threshold of M's TFCE-corrected maps at p < 0.05, and its result maps.
const char THRESHOLD[] = "analysis_M/corrp_tfce,analysis_M/M_z,0.05,1,1";
const char* const RESULT_MAPS[] = {"analysis_M/M_z_p_0.05000_1.nii.gz", "analysis_M/M_z_p_0.05000_1_neg.nii.gz"};

// The maps that a threshold wrote: its two result maps and its region masks.
std::map<std::string, std::vector<float>> threshold_maps(const SharedFolder& data)
{
    std::map<std::string, std::vector<float>> maps;
    for (const char* map : RESULT_MAPS) maps[map] = map_values(data.file(map));
    for (const std::string& mask : kzm_test::list_folder(data.file("analysis_M/masks")))
        maps[mask] = map_values(data.file("analysis_M/masks/" + mask));
    return maps;
}

// Corrected maps of an earlier run that pass every voxel of either sign.
void write_passing_corrected_maps(const SharedFolder& data, const kzm_test::PermGrid& grid)
{
    for (const char* map : {"analysis_M/corrp_tfce.nii.gz", "analysis_M/corrp_tfce_neg.nii.gz"})
        kzm_test::write_perm_map(data.file(map), grid, std::vector<float>((size_t)grid.voxels(), 0.99f), 22);
}

// A threshold reads both sides of one permutation run. Held between its two
// sides (it holds the folder's lock shared), a permutation test that
// finishes meanwhile waits for it to put its results in place; the
// threshold's maps are those of the earlier run on both sides.
TEST_F(ConcurrentCommands, AThresholdBesideAPermutationTestReadsOneRun)
{
    SharedFolder data(root_, grid_);
    write_passing_corrected_maps(data, grid_);
    ASSERT_EQ(data.run(data.engine("threshold", THRESHOLD)).status, 0);
    const auto earlier = threshold_maps(data);

    run_pair("perm beside a threshold held between its sides", data.engine("threshold", THRESHOLD),
             "mapmath-step:6", data.engine("perm", "7,M"), true);
    EXPECT_EQ(threshold_maps(data), earlier);
    data.expect_whole({{"M", 7}});

    // The new run thresholds otherwise on the negative side, so a threshold
    // that read that side after the commit would have shown it.
    ASSERT_EQ(data.run(data.engine("threshold", THRESHOLD)).status, 0);
    EXPECT_NE(map_values(data.file(RESULT_MAPS[1])), earlier.at(RESULT_MAPS[1]));
}

// Two thresholds of the same result: the second waits while the first puts
// its set in place (held halfway through its moves, the lock exclusive),
// then puts its own in place whole.
TEST_F(ConcurrentCommands, TwoThresholdsOfOneResultPutTheirSetsInPlaceOneAfterTheOther)
{
    SharedFolder data(root_, grid_);
    write_passing_corrected_maps(data, grid_);
    // The second run reads other corrected maps: no positive voxel passes.
    run_pair("a threshold beside a threshold in its commit", data.engine("threshold", THRESHOLD), "rename:2",
             data.engine("threshold", THRESHOLD), true, [&] {
                 kzm_test::write_perm_map(data.file("analysis_M/corrp_tfce.nii.gz"), grid_,
                                          std::vector<float>((size_t)grid_.voxels(), 0.0f), 22);
             });
    const auto second_set = threshold_maps(data);
    EXPECT_EQ(staging_folders(data.path()), std::vector<std::string>());
    EXPECT_EQ(second_set.at(RESULT_MAPS[0]), std::vector<float>((size_t)grid_.voxels(), 0.0f));
    ASSERT_EQ(data.run(data.engine("threshold", THRESHOLD)).status, 0);
    EXPECT_EQ(second_set, threshold_maps(data));
}

// A permutation test of 7 killed before the third rename of its commit: its
// staging folder is left with its journal, the table and one map moved.
void kill_perm_in_its_commit(const SharedFolder& data)
{
    ASSERT_EQ(data.run(data.engine("perm", "7,M"), {"KZM_TEST_KILL_AT_RENAME=3"}).status, 128 + SIGKILL);
    ASSERT_EQ(staging_folders(data.path()).size(), 1u);
}

// The one staging folder of the data folder (its name, relative to it).
std::string the_staging_folder(const SharedFolder& data)
{
    for (const std::string& entry : kzm_test::list_folder(data.path()))
        if (entry.rfind(".staging.", 0) == 0) return entry;
    return "";
}

// A command that finds a killed commit undoes it under the folder's
// exclusive lock; a threshold started meanwhile waits for the lock to read,
// and reads the earlier set whole, with nothing left for it to undo.
TEST_F(ConcurrentCommands, AThresholdBesideARecoveryReadsTheEarlierSetWhole)
{
    SharedFolder data(root_, grid_);
    ASSERT_EQ(data.run(data.engine("threshold", THRESHOLD)).status, 0);
    const auto earlier = threshold_maps(data);
    kill_perm_in_its_commit(data);
    const Pair pair = run_pair("a threshold beside a recovery", data.engine("get_ncol", ""), "recover",
                               data.engine("threshold", THRESHOLD), true);
    EXPECT_NE(pair.first.out.find(UNDONE), std::string::npos) << pair.first.out;
    EXPECT_EQ(pair.second.out.find(UNDONE), std::string::npos) << pair.second.out;
    EXPECT_EQ(threshold_maps(data), earlier);
    data.expect_whole({{"M", 4}});
}

// A command that waits for the folder's lock while the permutation test
// that holds it is killed after its last move, before its journal goes:
// once it has the lock it undoes the killed set before it reads or changes
// anything, so its own result (a model registered, a threshold of the
// earlier run) is in place whole beside the earlier test.
TEST_F(ConcurrentCommands, ACommandThatWaitedWhileACommitWasKilledUndoesItFirst)
{
    const struct {
        const char* name;
        bool fit;
    } cases[] = {{"a fit of another model", true}, {"a threshold", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SharedFolder data(root_, grid_);
        // Earlier corrected maps that pass every voxel, a fraction of any
        // count: a threshold of the killed run's maps would differ.
        const std::vector<float> passing((size_t)grid_.voxels(), 1.0f);
        for (const char* map : {"analysis_M/corrp_tfce.nii.gz", "analysis_M/corrp_tfce_neg.nii.gz"})
            kzm_test::write_perm_map(data.file(map), grid_, passing, 22);
        ASSERT_EQ(data.run(data.engine("threshold", THRESHOLD)).status, 0);
        const auto earlier = threshold_maps(data);
        const Pair pair = run_pair(std::string(c.name) + " waiting while perm is killed after its last move",
                                   data.engine("perm", "7,M"), "commit-moved",
                                   c.fit ? data.shell(FIT_M2) : data.engine("threshold", THRESHOLD), true, nullptr,
                                   0, 0, true);
        EXPECT_NE(pair.second.out.find(UNDONE), std::string::npos) << pair.second.out;
        // The next command finds nothing left to undo that could take the
        // waiting command's result away.
        const RunResult next = data.run(data.engine("get_ncol", ""));
        EXPECT_EQ(next.out.find(UNDONE), std::string::npos) << next.out;
        EXPECT_EQ(map_values(data.file("analysis_M/corrp_tfce.nii.gz")), passing);
        EXPECT_EQ(threshold_maps(data), earlier);
        data.expect_whole(c.fit ? std::map<std::string, int>{{"M", 4}, {"M2", 0}} : std::map<std::string, int>{{"M", 4}});
        if (c.fit) {
            EXPECT_EQ(model_entries(data.path())["M2"].imputations, 2);
        }
    }
}

// mapmath puts a report in place under its data folder's lock wherever it
// runs: from the folder above the data folder, and through an analysis
// folder that is a link to another disk; a commit in the data folder waits
// for it. Maps in no data folder take no lock: no lock file is made there,
// and nothing waits.
TEST_F(ConcurrentCommands, MapmathTakesTheLockOfItsMapsDataFolderWhereverItRuns)
{
    const struct {
        const char* name;
        bool from_above;
        std::string folder;  // of the map and its report, from the working folder
        bool perm_waits;
    } cases[] = {
        {"from the folder above", true, "data/analysis_M", true},
        {"through a linked analysis folder", false, "linked", true},
        {"maps in no data folder", true, "loose", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SharedFolder data(root_, grid_);
        TempDir other_disk;
        ASSERT_EQ(symlink(other_disk.path().c_str(), data.file("linked").c_str()), 0);
        mkdir((data.above() + "/loose").c_str(), 0755);
        const std::string working = c.from_above ? data.above() : data.path();
        const std::string z = working + "/" + c.folder + "/M_z.nii.gz";
        if (!kzm_test::file_exists(z)) kzm_test::write_file(z, kzm_test::read_file(data.file("analysis_M/M_z.nii.gz")));
        run_pair(c.name, {root_.program("mapmath"), c.folder + "/M_z", "-blobs", c.folder + "/r"}, "rename:1",
                 data.engine("perm", "7,M"), c.perm_waits, nullptr, 0, 0, false, working);
        EXPECT_TRUE(kzm_test::file_exists(working + "/" + c.folder + "/r.htm"));
        for (const std::string& folder :
             {data.above(), data.file("analysis_M"), other_disk.path(), data.above() + "/loose"})
            EXPECT_FALSE(kzm_test::file_exists(folder + "/" + LOCK_FILE)) << folder;
        EXPECT_TRUE(kzm_test::file_exists(data.file(LOCK_FILE)));
        data.expect_whole({{"M", 7}});
    }
}

// fwemaps reads its map and its table of maxima under one shared hold: a
// permutation test that finishes between the two reads waits for it, and
// the corrected maps are those of the table of 4 that it read.
TEST_F(ConcurrentCommands, FwemapsReadsItsMapAndTableUnderOneHold)
{
    SharedFolder data(root_, grid_);
    run_pair("perm beside fwemaps between its two reads",
             {root_.program("fwemaps"), data.file("analysis_M/M_z.nii.gz"), data.file("analysis_M/fwe/maxsMinsZ.asc"),
              "3", "4", data.file("pos.nii.gz"), data.file("neg.nii.gz"), "1", "2", "0.5", "6"},
             "fwemaps-map-read", data.engine("perm", "7,M"), true);
    for (const char* map : {"pos.nii.gz", "neg.nii.gz"}) {
        const std::vector<float> values = map_values(data.file(map));
        ASSERT_EQ(values.size(), (size_t)grid_.voxels()) << map;
        for (const float v : values) ASSERT_NEAR(v * 4, std::round(v * 4), 1e-3) << map << " holds " << v;
    }
    data.expect_whole({{"M", 7}});
}

// Whether a staging folder is abandoned is told by its owner lock alone: a
// killed commit's folder renamed after a running process (this test's) is
// undone all the same; and kzm_engine undoes it before it reads, so its
// threshold is that of the earlier set.
TEST_F(ConcurrentCommands, AKilledCommitIsUndoneWhateverItsStagingFolderIsNamedBeforeKzmEngineReads)
{
    SharedFolder data(root_, grid_);
    ASSERT_EQ(data.run(data.engine("threshold", THRESHOLD)).status, 0);
    const auto earlier = threshold_maps(data);
    const auto before = kzm_test::folder_snapshot(data.path());
    const std::string report = "analysis_M/M_z_p_0.05000_1.htm";  // made anew, with its date
    kill_perm_in_its_commit(data);
    // The staging folder and its journal renamed after this running process.
    const std::string killed = the_staging_folder(data), running = ".staging." + std::to_string(getpid()) + ".0.tmp";
    std::string journal = kzm_test::read_file(data.file(killed + "/.journal"));
    for (size_t at; (at = journal.find(killed)) != std::string::npos;) journal.replace(at, killed.size(), running);
    kzm_test::write_file(data.file(killed + "/.journal"), journal);
    ASSERT_EQ(rename(data.file(killed).c_str(), data.file(running).c_str()), 0);

    const RunResult r = data.run(data.engine("threshold", THRESHOLD));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.rfind(UNDONE, 0), 0u) << r.out;
    EXPECT_EQ(threshold_maps(data), earlier);
    EXPECT_EQ(changed_paths(kzm_test::folder_snapshot(data.path()), before), std::vector<std::string>{report});
}

// Every program that reads a data folder's results undoes a killed commit
// before it reads: the programs of the suite in the data folder as they
// start, mapmath and fwemaps in the folders of their maps.
TEST_F(ConcurrentCommands, EveryProgramUndoesAKilledCommitBeforeItReads)
{
    const std::vector<std::vector<std::string>> runs = {
        {root_.program("mapmath"), "analysis_M/corrp_tfce", "-abs", "copy"},
        {kzm_test::staged_program("fwemaps"), "analysis_M/M_z.nii.gz", "analysis_M/fwe/maxsMinsZ.asc", "3", "4",
         "pos", "neg.nii.gz", "1", "2", "0.5", "6"},
        {kzm_test::staged_program("ramgauge"), "M"},
        {kzm_test::staged_program("skewprobe"), "M"},
        {root_.program("kzm_shell"), "threshold analysis_M/corrp_tfce, analysis_M/M_z, 0.05, 1, quiet"},
    };
    for (const auto& argv : runs) {
        SCOPED_TRACE(argv[0]);
        SharedFolder data(root_, grid_);
        kill_perm_in_its_commit(data);
        const RunResult r = kzm_test::run_program(argv, data.path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(UNDONE), std::string::npos) << r.out;
        data.expect_whole({{"M", 4}});
    }
}

// A journal that exists but cannot be read (here a link that loops) stops
// every command that would recover it, with a `w` line that names it, and
// nothing is removed; once it can be read, the next command undoes the set.
TEST_F(ConcurrentCommands, AJournalThatCannotBeReadStopsTheCommandAndRemovesNothing)
{
    SharedFolder data(root_, grid_);
    const auto before = kzm_test::folder_snapshot(data.path());
    kill_perm_in_its_commit(data);
    const std::string journal = data.file(the_staging_folder(data) + "/.journal");
    ASSERT_EQ(rename(journal.c_str(), (journal + ".kept").c_str()), 0);
    ASSERT_EQ(symlink(".journal", journal.c_str()), 0);
    const auto unreadable = kzm_test::folder_snapshot(data.path());
    for (const auto& argv : {data.engine("get_ncol", ""), data.shell("perm 3, M")}) {
        SCOPED_TRACE(argv[1]);
        const RunResult r = data.run(argv);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("wThe journal '" + the_staging_folder(data) +
                             "/.journal' of an unfinished set of results in '.' cannot be read (Too many levels of "
                             "symbolic links): nothing there was changed\nc\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(changed_paths(kzm_test::folder_snapshot(data.path()), unreadable), std::vector<std::string>());
    }
    ASSERT_EQ(rename((journal + ".kept").c_str(), journal.c_str()), 0);
    const RunResult r = data.run(data.engine("get_ncol", ""));
    EXPECT_NE(r.out.find(UNDONE), std::string::npos) << r.out;
    EXPECT_EQ(changed_paths(kzm_test::folder_snapshot(data.path()), before), std::vector<std::string>());
}

// A refit sets what derives from the earlier fit aside as one journalled
// set: killed at any of its moves, the next command puts every entry back,
// and the folder "earlier_fit" of an earlier refit is as it was; past the
// last move the derived entries are all in the new "earlier_fit".
TEST_F(ConcurrentCommands, ARefitKilledWhileItSetsAsideLeavesTheEarlierResultsWhole)
{
    SharedFolder data(root_, grid_);
    // An earlier refit's "earlier_fit", then results of the fit now in place.
    ASSERT_EQ(data.run(data.engine("pool", "M")).status, 0);
    ASSERT_EQ(data.run(data.engine("perm", "5,M")).status, 0);
    ASSERT_EQ(data.run(data.engine("threshold", THRESHOLD)).status, 0);
    // What the fit writes itself is made anew by every run of pool.
    const auto derived = [&]() {
        static const char* const POOLED[] = {"_g", "_var", "_z", "_tau2", "_h_h2", "_h_i2", "_h_Q", "_h_df1", "_h_Q_z"};
        std::vector<std::pair<std::string, std::string>> kept;
        for (const auto& entry : kzm_test::folder_snapshot(data.file("analysis_M"))) {
            bool own = false;
            for (const char* sub : {"mi/", "meta/", "betaMaps/"}) own = own || entry.first.rfind(sub, 0) == 0;
            for (const char* map : POOLED) own = own || entry.first == std::string("M") + map + ".nii.gz";
            if (!own) kept.push_back(entry);
        }
        return kept;
    };
    const auto before = derived();
    ASSERT_FALSE(kzm_test::list_folder(data.file("analysis_M/earlier_fit")).empty());
    int kills = 0;
    for (int rename = 1; rename <= 40; rename++) {
        SCOPED_TRACE("pool killed at rename " + std::to_string(rename));
        const RunResult killed =
            data.run(data.engine("pool", "M"), {"KZM_TEST_KILL_AT_RENAME=" + std::to_string(rename)});
        if (killed.status == 0) break;
        kills++;
        ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out;
        const RunResult next = data.run(data.engine("get_ncol", ""));
        // Killed before its first move, it left nothing to undo.
        EXPECT_EQ(next.out.find(UNDONE + std::string(".' was undone")) != std::string::npos, rename > 1)
            << next.out;
        ASSERT_EQ(changed_paths(derived(), before), std::vector<std::string>());
    }
    // The earlier "earlier_fit" goes, and each derived entry moves.
    EXPECT_GE(kills, 8);
    EXPECT_EQ(staging_folders(data.path()), std::vector<std::string>());
    for (const auto& entry : derived())
        EXPECT_EQ(entry.first.rfind("earlier_fit/", 0), 0u) << entry.first << " was not set aside";
}

// The setting aside moves results of earlier fits only, by their identity: a
// pool that ends the fit already in place (its marker names that fit, as
// after a pool killed in its setting aside) keeps the corrected maps, the
// table beside them and a threshold result of that fit, with the count, and
// moves a map that no fit wrote.
TEST_F(ConcurrentCommands, TheSettingAsideMovesResultsOfEarlierFitsOnly)
{
    SharedFolder data(root_, grid_);
    ASSERT_EQ(data.run(data.engine("perm", "5,M")).status, 0);
    ASSERT_EQ(data.run(data.engine("threshold", THRESHOLD)).status, 0);
    kzm_test::write_perm_map(data.file("analysis_M/other.nii.gz"), grid_,
                             std::vector<float>((size_t)grid_.voxels(), 1.0f));
    const std::string fit = SharedFolder::fit_of(data.file("analysis_M/M_z.nii.gz"));
    ASSERT_FALSE(fit.empty());
    kzm_test::write_file(data.file("analysis_M/mi/.fit_incomplete"), "fit " + fit + "\nbegun pool\ndone meta\n");
    const RunResult pooled = data.run(data.engine("pool", "M"));
    ASSERT_EQ(pooled.status, 0) << pooled.out;
    EXPECT_EQ(SharedFolder::fit_of(data.file("analysis_M/M_z.nii.gz")), fit);
    for (const char* kept : {"corrp_tfce.nii.gz", "corrp_voxel_neg.nii.gz", "fwe/maxsMinsZ.asc",
                             "M_z_p_0.05000_1.nii.gz", "M_z_p_0.05000_1.htm"})
        EXPECT_TRUE(kzm_test::file_exists(data.file(std::string("analysis_M/") + kept))) << kept;
    EXPECT_TRUE(kzm_test::file_exists(data.file("analysis_M/earlier_fit/other.nii.gz")));
    data.expect_whole({{"M", 5}});
    data.expect_one_fit("M");
}

// A refit of M: its four steps in one kzm_shell, with two imputations
// where the fixture's fit has three.
const char REFIT_M[] = "M = mi_lm , 1, 2";
const char REFIT_M_THREE[] = "M = mi_lm , 1, 3";
// The line that refuses a model whose last fit did not end.
const char NOT_ENDED[] = "wThe last fit of the model 'M' (kzm fit ";
// The refusal of a command that reads the settings, run in the analysis
// folder of model M of a data folder, which holds none.
std::string no_settings_here(const std::string& data_folder)
{
    return "wCouldn't load configuration file kzmqov_params.xml: this folder is the analysis folder of model 'M' in "
           "the data folder '" +
           kzm_test::absolute_path(data_folder) +
           "', which holds it; run the command with -d naming the data folder\nc\n";
}

// A region mask of the whole grid for extract M, r.
void write_region_mask(const SharedFolder& data, const kzm_test::PermGrid& grid)
{
    mkdir(data.file("analysis_M/masks").c_str(), 0755);
    kzm_test::write_perm_map(data.file("analysis_M/masks/mask_r.nii.gz"), grid,
                             std::vector<float>((size_t)grid.voxels(), 1.0f));
}

// A fit of M and a command that reads M (or a second fit of it) never meet:
// the one that comes second waits for the model's lock while the first is
// held where it matters, then works on one whole fit. A perm that read the
// earlier fit puts nothing in place beside the new one; a fit step run alone
// leaves a fit that no command reads until its pool step ends it.
TEST_F(ConcurrentCommands, AFitOfAModelAndTheCommandsThatReadItNeverInterleave)
{
    const struct {
        const char* name;
        std::vector<std::string> first;
        const char* hold;
        std::vector<std::string> second;
        int first_status, second_status;
        int permutations, imputations;
        const char* refused;  // a line of the command that refused M ("" none)
    } cases[] = {
        // The perm is held again once it has read, so that the refit ends
        // before the perm comes to put its results in place.
        {"a refit while perm reads the model", {"perm", "7,M"}, "perm-model-held,perm-inputs-read", {REFIT_M}, 1, 0,
         0, 2,
         "wModel 'M' was fitted again while its permutation test ran"},
        {"a refit while a threshold runs its steps", {"threshold", THRESHOLD}, "mapmath-step:1", {REFIT_M}, 0, 0,
         0, 2, ""},
        {"a refit while extract reads the model", {"extract", "M,r"}, "extract-reading", {REFIT_M}, 0, 0, 0, 2, ""},
        {"two refits of the model", {REFIT_M}, "fit-step:2", {REFIT_M_THREE}, 0, 0, 0, 3, ""},
        {"perm while pool is held before its settings", {"pool", "M"}, "fit-settings-save", {"perm", "5,M"}, 0, 0,
         5, 3, ""},
        {"perm while a lone meta is held before its settings", {"meta", "M"}, "fit-settings-save", {"perm", "5,M"},
         0, 1, 4, 3, NOT_ENDED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SharedFolder data(root_, grid_);
        if (c.first[0] == "threshold") write_passing_corrected_maps(data, grid_);
        write_region_mask(data, grid_);
        const auto argv = [&](const std::vector<std::string>& words) {
            return words.size() == 1 ? data.shell(words[0]) : data.engine(words[0], words[1]);
        };
        const Pair pair = run_pair(c.name, argv(c.first), c.hold, argv(c.second), true, nullptr, c.first_status,
                                   c.second_status);
        data.expect_whole({{"M", c.permutations}});
        EXPECT_EQ(model_entries(data.path())["M"].imputations, c.imputations);
        if (*c.refused != 0) {
            EXPECT_NE((pair.first.out + pair.second.out).find(c.refused), std::string::npos)
                << pair.first.out << pair.second.out;
        }
        // A fit that ended leaves one fit in place; what was read of the
        // earlier one was set aside with it. The lone meta's fit awaits its
        // pool step.
        if (c.first[0] != "meta") data.expect_one_fit("M");
        std::vector<std::string> imputations;
        for (const std::string& entry : kzm_test::list_folder(data.file("analysis_M/mi")))
            if (entry.rfind("i0", 0) == 0) imputations.push_back(entry);
        EXPECT_EQ(imputations.size(), (size_t)c.imputations) << "imputation folders of another fit";
        if (c.first[0] == "threshold")
            for (const char* map : RESULT_MAPS) {
                EXPECT_FALSE(kzm_test::file_exists(data.file(map))) << map << " beside the new fit";
                EXPECT_TRUE(kzm_test::file_exists(data.file(std::string("analysis_M/earlier_fit/") + (map + 11))))
                    << map;
            }
    }
}

// A perm that read the earlier fit reaches its commit while the refit is
// between its new maps and its setting aside: it waits for the model's lock
// and then puts nothing in place, so the setting aside never moves results
// of the fit now in place and no table is left beside a count of 0.
TEST_F(ConcurrentCommands, APermCommittingDuringARefitPutsNothingBesideTheNewFit)
{
    SharedFolder data(root_, grid_);
    const Pause perm_read("perm-inputs-read");
    Started perm(data.engine("perm", "7,M"), "", "", perm_read.env());
    ASSERT_TRUE(perm_read.reached()) << perm.out_so_far();
    const Pause setting_aside("set-aside");
    Started refit(data.shell(REFIT_M), "", "", setting_aside.env());
    ASSERT_TRUE(setting_aside.reached()) << refit.out_so_far();
    perm_read.release();
    EXPECT_TRUE(perm.wait_for_output("iAnother command is using the model 'M': waiting for it\n", 60))
        << perm.out_so_far();
    setting_aside.release();
    const RunResult refitted = refit.wait(), tested = perm.wait();
    EXPECT_EQ(refitted.status, 0) << refitted.out;
    EXPECT_EQ(tested.status, 1) << tested.out;
    EXPECT_NE(tested.out.find("wModel 'M' was fitted again while its permutation test ran"), std::string::npos)
        << tested.out;
    printf("[ perm committing during a refit's setting aside: it waited: %s ]\n", waited(tested.out).c_str());
    data.expect_whole({{"M", 0}});
    data.expect_one_fit("M");
    EXPECT_EQ(kzm_test::lines_of(kzm_test::read_file(data.file("analysis_M/earlier_fit/fwe/maxsMinsZ.asc"))).size(),
              4u);
}

// mapmath run alone reads its maps without a lock: a refit of the model that
// runs whole while mapmath is held between its reads, or between its reads
// and its commit, replaces the maps it read, or sets the threshold result
// aside. mapmath then puts nothing in place, neither a report nor a map, and
// keeps an earlier map of its output's name as it was, so nothing made of
// the earlier fit, or of both fits, lies beside the new fit's maps.
TEST_F(ConcurrentCommands, AMapmathReportOfAnEarlierFitIsNotPutBesideANewFit)
{
    const struct {
        const char* name;
        std::vector<std::string> words;  // after the program
        const char* hold;
        const char* changed;  // the map that the refusal names
        const char* output;   // what is not put in place
        bool earlier;         // an earlier output of the run is there, from the earlier fit
    } cases[] = {
        {"a report of the threshold result", {"analysis_M/M_z_p_0.05000_1", "-blobs", "analysis_M/blobs_M"},
         "mapmath-maps-read", "analysis_M/M_z_p_0.05000_1", "analysis_M/blobs_M.htm", false},
        {"a report of the z map", {"analysis_M/M_z", "-blobs", "analysis_M/blobs_M"}, "mapmath-maps-read",
         "analysis_M/M_z", "analysis_M/blobs_M.htm", false},
        {"a quotient held between its reads", {"analysis_M/M_g", "-div", "analysis_M/M_var", "analysis_M/ratio"},
         "mapmath-map-read:1", "analysis_M/M_g", "analysis_M/ratio.nii.gz", false},
        {"a masked map held between its reads, in the status-line form",
         {"analysis_M/M_g", "-mas", "analysis_M/M_z", "analysis_M/masked", "KZM"}, "mapmath-map-read:1",
         "analysis_M/M_g", "analysis_M/masked.nii.gz", false},
        {"a difference held at its commit over its earlier map", {"analysis_M/M_z", "-sub", "analysis_M/M_g", "diff"},
         "mapmath-maps-read", "analysis_M/M_z", "diff.nii.gz", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SharedFolder data(root_, grid_);
        write_passing_corrected_maps(data, grid_);
        ASSERT_EQ(data.run(data.engine("threshold", THRESHOLD)).status, 0);
        std::vector<std::string> run = {root_.program("mapmath")};
        run.insert(run.end(), c.words.begin(), c.words.end());
        std::string earlier;
        if (c.earlier) {
            ASSERT_EQ(kzm_test::run_program(run, data.path()).status, 0);
            earlier = kzm_test::read_file(data.file(c.output));
        }
        const Pause held(c.hold);
        Started mapmath(run, data.path(), "", held.env());
        ASSERT_TRUE(held.reached()) << mapmath.out_so_far();
        const RunResult refit = data.run(data.shell(REFIT_M));
        ASSERT_EQ(refit.status, 0) << refit.out;
        held.release();
        const RunResult r = mapmath.wait();
        EXPECT_EQ(r.status, 1) << r.out;
        const bool lines = c.words.back() == "KZM";
        EXPECT_NE(r.out.find((lines ? "w" : "WARNING: ") + std::string("The map '") + c.changed +
                             "' was replaced or removed while mapmath ran: the results made from it are not put in "
                             "place, and the earlier ones are kept\n" + (lines ? "c\n" : "")),
                  std::string::npos)
            << r.out;
        if (c.earlier) {
            EXPECT_EQ(kzm_test::read_file(data.file(c.output)), earlier);
        } else {
            EXPECT_FALSE(kzm_test::file_exists(data.file(c.output)));
        }
        data.expect_whole({{"M", 0}});
        data.expect_one_fit("M");
    }
}

// The commands that read M after a refit was stopped: perm, threshold and
// extract of the model.
struct Readers {
    RunResult perm, threshold, extract;
};
Readers read_model(const SharedFolder& data, const kzm_test::PermGrid& grid)
{
    write_region_mask(data, grid);
    Readers r;
    r.perm = data.run(data.engine("perm", "3,M"));
    r.threshold = data.run(data.engine("threshold", THRESHOLD));
    r.extract = data.run(data.engine("extract", "M,r"));
    return r;
}

// A refit killed anywhere (before its first write, in each step, inside the
// imputations, before and during its setting aside) leaves the earlier fit
// whole, which every command reads, or a fit that every command refuses with
// a `w` line that names it and a `c` line; then a new fit works. A lone
// pool starts on it only when the steps before pool were done whole. SIGTERM
// during the setting aside's moves lets them end, says so, and ends the
// command as stopped.
TEST_F(ConcurrentCommands, ARefitStoppedAnywhereLeavesTheEarlierFitOrARefusal)
{
    const SharedFolder::Layout IN_PLACE = SharedFolder::IN_PLACE, LINKED = SharedFolder::LINKED,
                               ELSEWHERE = SharedFolder::LINKED_ON_ANOTHER_DISK;
    const struct {
        const char* hold;
        int signal;
        bool refused;  // else the readers work
        bool pool_starts;  // a lone pool may end the fit
        SharedFolder::Layout layout;
    } cases[] = {
        {"fit-step:1", SIGKILL, false, true, IN_PLACE},         {"fit-settings-save:1", SIGKILL, true, false, IN_PLACE},
        {"fit-step:2", SIGKILL, true, false, IN_PLACE},         {"mi-study:2", SIGKILL, true, false, IN_PLACE},
        {"fit-settings-save:2", SIGKILL, true, false, IN_PLACE}, {"fit-step:3", SIGKILL, true, false, IN_PLACE},
        {"fit-step:4", SIGKILL, true, true, IN_PLACE},          {"set-aside", SIGKILL, true, true, IN_PLACE},
        {"rename:1", SIGKILL, true, true, IN_PLACE},            {"rename:3", SIGKILL, true, true, IN_PLACE},
        {"rename:2", SIGTERM, false, true, IN_PLACE},
        // Through a link to the analysis folder, on this file system or
        // another (the setting aside's moves cross file systems).
        {"fit-step:2", SIGKILL, true, false, LINKED},           {"fit-step:1", SIGKILL, false, true, ELSEWHERE},
        {"set-aside", SIGKILL, true, true, ELSEWHERE},          {"rename:3", SIGKILL, true, true, ELSEWHERE},
        {"rename:2", SIGTERM, false, true, ELSEWHERE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.hold) + (c.signal == SIGKILL ? " SIGKILL, " : " SIGTERM, ") +
                     LAYOUT_NAMES[c.layout]);
        SharedFolder data(root_, grid_);
        if (!data.place_analysis_folder(c.layout)) continue;
        {
            const Pause held(c.hold);
            Started refit(data.shell(REFIT_M), "", "", held.env());
            ASSERT_TRUE(held.reached()) << refit.out_so_far();
            ASSERT_EQ(kill(refit.pid(), c.signal), 0);
            // SIGTERM waits for the commit that holds it.
            if (c.signal == SIGTERM) {
                ASSERT_TRUE(kzm_test::signal_taken(refit.pid(), SIGTERM));
            }
            held.release();
            const RunResult r = refit.wait();
            EXPECT_EQ(r.status, 128 + c.signal) << r.out;
            if (c.signal == SIGTERM) {
                EXPECT_EQ(stop_outcome(r.out), "in place") << r.out;
                EXPECT_FALSE(has_line(r.out, "dPool")) << r.out;
                const std::vector<std::string> lines = kzm_test::lines_of(r.out);
                ASSERT_GE(lines.size(), 2u) << r.out;
                EXPECT_EQ(lines[lines.size() - 2], "wThe command was stopped by SIGTERM") << r.out;
                EXPECT_EQ(lines.back(), "c") << r.out;
            }
        }
        const Readers r = read_model(data, grid_);
        for (const RunResult* reader : {&r.perm, &r.threshold, &r.extract}) {
            if (c.refused) {
                EXPECT_EQ(reader->status, 1) << reader->out;
                const size_t at = reader->out.find(NOT_ENDED);
                EXPECT_NE(at, std::string::npos) << reader->out;
                EXPECT_NE(reader->out.find("fit the model again (mi or mi_lm)\nc\n", at), std::string::npos)
                    << reader->out;
            } else {
                EXPECT_EQ(reader->status, 0) << reader->out;
            }
        }
        if (!c.refused) {
            data.expect_whole({{"M", 3}});
            data.expect_one_fit("M");
        } else {
            const RunResult pool = data.run(data.engine("pool", "M"));
            EXPECT_EQ(pool.status, c.pool_starts ? 0 : 1) << pool.out;
            if (c.pool_starts) {
                data.expect_one_fit("M");
            } else {
                EXPECT_NE(pool.out.find("step cannot start on it; fit the model again from its "), std::string::npos)
                    << pool.out;
            }
        }
        // Fitted again, the model is whole and read.
        const RunResult again = data.run(data.shell(REFIT_M));
        ASSERT_EQ(again.status, 0) << again.out;
        EXPECT_EQ(data.run(data.engine("perm", "3,M")).status, 0);
        data.expect_whole({{"M", 3}});
        data.expect_one_fit("M");
        EXPECT_EQ(model_entries(data.path())["M"].imputations, 2);
    }
}

// Every command that reads a model refuses one whose last fit did not end
// (here a refit killed as its mi step starts), before it reads or writes
// anything: a `w` line that names the fit, a `c` line, a failed status. So
// it does through an analysis folder reached through a link, on this file
// system or another, by every way in that names the data folder: a map
// named through the link from the data folder, the analysis folder given as
// -d (through its link; relative, with ".." steps), a working folder inside
// it reached as a shell's cd reaches it (PWD names the way): each does what
// it does in place. Where no way names the data folder (inside the linked
// folder with no PWD, or with one that names another folder), every program
// refuses with the line that says so. Nothing changes, and no lock file is
// made in the link's target.
TEST_F(ConcurrentCommands, EveryCommandThatReadsAModelRefusesAFitThatDidNotEnd)
{
    // The refusal where no way names the data folder: a `w` line and a `c`
    // line, or the WARNING block of a program without status lines.
    const std::string LOST = "' is an analysis folder, and its data folder cannot be found: it was reached through a "
                             "link whose way is not known here. Run the command from the data folder, or with -d "
                             "naming it";
    for (const SharedFolder::Layout layout :
         {SharedFolder::IN_PLACE, SharedFolder::LINKED, SharedFolder::LINKED_ON_ANOTHER_DISK}) {
        SCOPED_TRACE(LAYOUT_NAMES[layout]);
        SharedFolder data(root_, grid_);
        if (!data.place_analysis_folder(layout)) continue;
        write_region_mask(data, grid_);
        // Signed p maps of the model for multi.
        for (const char* map : {"analysis_M/a_p.nii.gz", "analysis_M/b_p.nii.gz"})
            kzm_test::write_perm_map(data.file(map), grid_, std::vector<float>((size_t)grid_.voxels(), 0.5f), 22);
        {
            const Pause held("fit-step:2");
            Started refit(data.shell(REFIT_M), "", "", held.env());
            ASSERT_TRUE(held.reached()) << refit.out_so_far();
            ASSERT_EQ(kill(refit.pid(), SIGKILL), 0);
            held.release();
            ASSERT_EQ(refit.wait().status, 128 + SIGKILL);
        }
        const auto before = kzm_test::folder_snapshot(data.file("analysis_M/"));
        const auto data_before = kzm_test::folder_snapshot(data.path());
        const std::string analysis = data.file("analysis_M"), shell = root_.program("kzm_shell");
        const std::string fwemaps = kzm_test::staged_program("fwemaps"), mapmath = root_.program("mapmath");
        const std::vector<std::string> fwemaps_inside = {fwemaps, "M_z.nii.gz", "fwe/maxsMinsZ.asc", "3", "4",
                                                         "pos", "neg.nii.gz", "1", "2", "0.5", "6"};
        // The ways into the analysis folder: where the program runs and the
        // PWD it is given ("PWD" alone: none).
        const struct {
            const char* name;
            std::string cwd;
            std::vector<std::string> env;
            bool way_known;  // else, through a link, the data folder cannot be found
        } ways[] = {
            {"from the data folder", data.path(), {}, true},
            {"-d the analysis folder", data.above(), {"PWD"}, true},
            {"inside, PWD names the way", analysis, {"PWD=" + analysis}, true},
            {"inside, no PWD", analysis, {"PWD"}, false},
            {"inside, PWD names another folder", analysis, {"PWD=" + data.above()}, false},
        };
        // What a reader does where the way is known: it refuses the fit that
        // did not end, or, run from the analysis folder, a command that
        // reads the data folder's settings finds none there and names the
        // data folder that holds them (as in place);
        // mapmath takes no model's lock (it is run only where the way is
        // lost).
        const std::string fit = NOT_ENDED, none = no_settings_here(data.path()), runs = "";
        const struct {
            int way;
            std::vector<std::string> argv;
            const std::string& known;
        } readers[] = {
            {0, data.shell("perm 3, M"), fit},
            {0, data.shell("threshold analysis_M/corrp_tfce, analysis_M/M_z, 0.05, 1, quiet"), fit},
            {0, data.engine("multi", "analysis_M/a,analysis_M/b,0.05,0.05,1,1,0,0.05"), fit},
            {0, data.shell("extract M, r"), fit},
            {0, data.shell("funnel M, r"), fit},
            {0, data.shell("r2 = mask M, label, 1"), fit},
            {0, {kzm_test::staged_program("skewprobe"), "M"}, fit},
            {0,
             {fwemaps, "analysis_M/M_z.nii.gz", "analysis_M/fwe/maxsMinsZ.asc", "3", "4", "pos", "neg.nii.gz", "1",
              "2", "0.5", "6"},
             fit},
            {1, {shell, "-d", analysis, "threshold corrp_tfce, M_z, 0.05, 1, quiet"}, fit},
            {1, {shell, "-d", "./data/../data/analysis_M", "threshold corrp_tfce, M_z, 0.05, 1, quiet"}, fit},
            {1, {root_.program("kzm_engine"), "threshold", "corrp_tfce,M_z,0.05,1,1", "-d", analysis}, fit},
            {1, {shell, "-d", analysis, "perm 3, M"}, none},
            {1, {shell, "-d", analysis, "extract M, r"}, none},
            {1, {shell, "-d", analysis, "funnel M, r"}, none},
            {2, {shell, "threshold corrp_tfce, M_z, 0.05, 1, quiet"}, fit},
            {2, fwemaps_inside, fit},
            {3, {shell, "threshold corrp_tfce, M_z, 0.05, 1, quiet"}, fit},
            {3, {root_.program("kzm_engine"), "threshold", "corrp_tfce,M_z,0.05,1,1"}, fit},
            {3, fwemaps_inside, fit},
            {3, {mapmath, "M_z", "-blobs", "r"}, runs},
            {3, {shell, "-d", "..", "threshold analysis_M/corrp_tfce, analysis_M/M_z, 0.05, 1, quiet"}, fit},
            {3, {root_.program("kzm_engine"), "threshold", "analysis_M/corrp_tfce,analysis_M/M_z,0.05,1,1", "-d", ".."},
             fit},
            {3, {shell, "perm 3, M"}, none},
            {3, {shell, "extract M, r"}, none},
            {3, {shell, "funnel M, r"}, none},
            {3, {kzm_test::staged_program("skewprobe"), "M"}, runs},
            {4, {shell, "threshold corrp_tfce, M_z, 0.05, 1, quiet"}, fit},
            {4, fwemaps_inside, fit},
            {4, {mapmath, "M_z", "-blobs", "r"}, runs},
        };
        for (const auto& reader : readers) {
            const auto& way = ways[reader.way];
            SCOPED_TRACE(std::string(way.name) + ": " + reader.argv.back());
            const bool lost = !way.way_known && layout != SharedFolder::IN_PLACE;
            if (!lost && reader.known.empty()) continue;
            const RunResult r = kzm_test::run_program(reader.argv, way.cwd, "", way.env);
            EXPECT_NE(r.status, 0) << r.out;
            if (lost) {
                const std::string text = "The folder '" + kzm_test::absolute_path(analysis) + LOST;
                EXPECT_EQ(r.status, 1) << r.out;
                const std::string lines = "w" + text + "\n" + "c\n";
                EXPECT_TRUE((r.out.size() >= lines.size() && r.out.rfind(lines) == r.out.size() - lines.size()) ||
                            r.out.find("WARNING: " + text + ".\n") != std::string::npos)
                    << r.out;
            } else if (reader.known == none) {
                EXPECT_EQ(r.out.rfind(none), r.out.size() - none.size()) << r.out;
            } else {
                const size_t at = r.out.find(NOT_ENDED);
                EXPECT_NE(at, std::string::npos) << r.out;
                EXPECT_NE(r.out.find("done through its mle step) did not end: its results are not read; fit the "
                                     "model again (mi or mi_lm)\nc\n",
                                     at),
                          std::string::npos)
                    << r.out;
            }
        }
        EXPECT_EQ(changed_paths(kzm_test::folder_snapshot(data.file("analysis_M/")), before),
                  std::vector<std::string>());
        EXPECT_EQ(changed_paths(kzm_test::folder_snapshot(data.path()), data_before), std::vector<std::string>());
        EXPECT_FALSE(kzm_test::file_exists(analysis + "/" + LOCK_FILE));
    }
}

// An analysis folder given as -d through its link (with no PWD: the way is
// the one -d names) works under its data folder's locks, as in place: a
// threshold waits for the data folder's lock while another command holds
// it, and the mapmath runs that it starts, which know the way by their PWD,
// put its results in the analysis folder. No lock file is made in the
// link's target.
TEST_F(ConcurrentCommands, AnAnalysisFolderGivenThroughItsLinkWorksUnderItsDataFoldersLocks)
{
    for (const SharedFolder::Layout layout : {SharedFolder::LINKED, SharedFolder::LINKED_ON_ANOTHER_DISK}) {
        SCOPED_TRACE(LAYOUT_NAMES[layout]);
        SharedFolder data(root_, grid_);
        if (!data.place_analysis_folder(layout)) continue;
        const int held = open(data.file(LOCK_FILE).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_EQ(flock(held, LOCK_EX), 0);
        Started threshold({root_.program("kzm_shell"), "-d", "data/analysis_M",
                           "threshold corrp_tfce, M_z, 0.05, 1, quiet"},
                          data.above(), "", {"PWD"});
        EXPECT_TRUE(threshold.wait_for_output(
            std::string(WAITING) + "folder '" + kzm_test::absolute_path(data.path()) + "'", 30))
            << threshold.out_so_far();
        close(held);
        const RunResult r = threshold.wait();
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(kzm_test::file_exists(data.file("analysis_M/M_z_p_0.05000_1.nii.gz"))) << r.out;
        for (const std::string& lock : {std::string(LOCK_FILE), std::string(".kzm.model.M.lock")})
            EXPECT_FALSE(kzm_test::file_exists(data.elsewhere() + "/analysis_M/" + lock)) << lock;
    }
}

// A lock that cannot be had (every flock failing as on a network disk whose
// lock service is down, or only those of one kind) is never taken for one
// held: a reader and a writer refuse with a `w` line that names the lock,
// its file and the cause, and a `c` line, and change nothing. An owner lock
// of a set that cannot be taken is named as such. A set that a killed run
// left is neither undone nor passed over while its owner lock cannot be
// tried; once the failure goes, the next command undoes it.
TEST_F(ConcurrentCommands, ALockThatCannotBeHadRefusesTheCommandAndChangesNothing)
{
    SharedFolder data(root_, grid_);
    write_region_mask(data, grid_);
    const std::string folder = kzm_test::absolute_path(data.path());
    const std::string model_lock = "wThe lock of the model 'M' cannot be taken ('" + folder + "/.kzm.model.M.lock': ";
    const std::string folder_lock = "wThe lock of the folder '" + folder + "' cannot be taken ('" + folder +
                                    "/.kzm.lock': ";
    const std::string owner_lock = "wThe owner lock '.staging.";
    const struct {
        const char* error;
        std::vector<std::string> argv;
        std::string line;  // the start of the `w` line
        std::string cause;
    } cases[] = {
        {"ENOLCK", data.shell("extract M, r"), model_lock, "No locks available)"},
        {"EBADF", data.shell("perm 3, M"), model_lock, "Bad file descriptor)"},
        {"ENOLCK", data.shell(FIT_M2), "wThe lock of the model 'M2' cannot be taken ('", "No locks available)"},
        {"ENOLCK:folder", data.shell("extract M, r"), folder_lock, "No locks available)"},
        {"EBADF:folder", data.shell("perm 3, M"), folder_lock, "Bad file descriptor)"},
        {"ENOLCK:owner", data.shell("perm 3, M"), owner_lock,
         "/.owner' of a new set of results in '.' cannot be taken (No locks available)"},
    };
    const auto before = kzm_test::folder_snapshot(data.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.error) + ": " + c.argv.back());
        const RunResult r = data.run(c.argv, {std::string("KZM_TEST_FLOCK_ERROR=") + c.error});
        EXPECT_EQ(r.status, 1) << r.out;
        const size_t at = r.out.find(c.line);
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(c.cause + "\nc\n", at), r.out.size() - c.cause.size() - 3) << r.out;
        EXPECT_EQ(changed_paths(kzm_test::folder_snapshot(data.path()), before), std::vector<std::string>());
    }

    kill_perm_in_its_commit(data);
    const auto killed = kzm_test::folder_snapshot(data.path());
    for (const char* error : {"ENOLCK", "ENOLCK:owner"}) {
        SCOPED_TRACE(error);
        const RunResult r = data.run(data.engine("get_ncol", ""), {std::string("KZM_TEST_FLOCK_ERROR=") + error});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(error[6] == ':' ? "' cannot be tried (No locks available): whether the run that writes "
                                                "it ended is not known, and nothing there was changed\nc\n"
                                              : folder_lock.c_str()),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(changed_paths(kzm_test::folder_snapshot(data.path()), killed), std::vector<std::string>());
    }
    const RunResult r = data.run(data.engine("get_ncol", ""));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(UNDONE), std::string::npos) << r.out;
    data.expect_whole({{"M", 4}});
}

// A data folder inside another one is its own: its commands take its lock,
// and the outer folder's first hold leaves the sets that killed runs left in
// it to them.
TEST_F(ConcurrentCommands, ADataFolderInsideAnotherKeepsItsOwnLockAndSets)
{
    SharedFolder data(root_, grid_);
    const std::string inner = data.file("inner");
    mkdir(inner.c_str(), 0755);
    kzm_test::write_perm_model(inner, grid_, kzm_test::PermModel());
    for (const char* step : {"meta", "pool"})
        ASSERT_EQ(data.run({root_.program("kzm_engine"), step, "M", "-d", inner}).status, 0) << step;
    // The outer folder's lock held: the inner folder's commands do not wait.
    const int outer = open(data.file(LOCK_FILE).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(flock(outer, LOCK_EX), 0);
    const RunResult perm = data.run({root_.program("kzm_engine"), "perm", "4,M", "-d", inner});
    EXPECT_EQ(perm.status, 0) << perm.out;
    EXPECT_EQ(perm.out.find(WAITING), std::string::npos) << perm.out;
    EXPECT_TRUE(kzm_test::file_exists(inner + "/" + LOCK_FILE));
    close(outer);
    // A perm of the inner folder killed in its commit: a threshold of the
    // outer folder leaves its set, the next command of the inner folder
    // undoes it.
    ASSERT_EQ(data.run({root_.program("kzm_engine"), "perm", "7,M", "-d", inner}, {"KZM_TEST_KILL_AT_RENAME=3"}).status,
              128 + SIGKILL);
    const RunResult threshold = data.run(data.engine("threshold", THRESHOLD));
    EXPECT_EQ(threshold.status, 0) << threshold.out;
    EXPECT_EQ(threshold.out.find(UNDONE), std::string::npos) << threshold.out;
    EXPECT_EQ(staging_folders(inner).size(), 1u);
    const RunResult next = data.run({root_.program("kzm_engine"), "get_ncol", "", "-d", inner});
    EXPECT_NE(next.out.find(UNDONE), std::string::npos) << next.out;
    EXPECT_EQ(staging_folders(data.path()), std::vector<std::string>());
    EXPECT_EQ(model_entries(inner)["M"].permutations, 4);
}

// fwemaps with its map in one data folder and its table in another takes
// their locks in one order, whatever the order of its arguments: while a
// commit holds the first folder of that order, two runs in opposite orders
// both wait for it holding nothing, so a commit in the second folder goes
// through at once; once the first is free, both end.
TEST_F(ConcurrentCommands, FwemapsTakesTheLocksOfTwoDataFoldersInOneOrder)
{
    SharedFolder one(root_, grid_), two(root_, grid_);
    const bool one_first = kzm_test::absolute_path(one.path()) < kzm_test::absolute_path(two.path());
    const SharedFolder& first = one_first ? one : two;
    const SharedFolder& second = one_first ? two : one;
    TempDir out;
    const auto fwemaps = [&](const SharedFolder& map, const SharedFolder& table, const std::string& name) {
        return std::vector<std::string>{root_.program("fwemaps"), map.file("analysis_M/M_z.nii.gz"),
                                        table.file("analysis_M/fwe/maxsMinsZ.asc"), "3", "4",
                                        out.file(name + "_pos.nii.gz"), out.file(name + "_neg.nii.gz"),
                                        "1", "2", "0.5", "6"};
    };
    const Pause committing("rename:1");
    Started holder(first.engine("perm", "5,M"), "", "", committing.env());
    ASSERT_TRUE(committing.reached()) << holder.out_so_far();
    Started forward(fwemaps(first, second, "forward")), backward(fwemaps(second, first, "backward"));
    EXPECT_TRUE(forward.wait_for_output(WAITING, 30)) << forward.out_so_far();
    EXPECT_TRUE(backward.wait_for_output(WAITING, 30)) << backward.out_so_far();
    Started other(second.engine("perm", "6,M"));
    const bool ended = other.wait_for_output("\nd\n", 30);
    EXPECT_TRUE(ended) << "a run of fwemaps holds the second folder while it waits for the first";
    if (!ended) committing.release();
    const RunResult committed = other.wait();
    EXPECT_EQ(committed.status, 0) << committed.out;
    EXPECT_EQ(committed.out.find(WAITING), std::string::npos) << committed.out;
    committing.release();
    EXPECT_EQ(holder.wait().status, 0);
    for (Started* run : {&forward, &backward}) {
        const RunResult r = run->wait();
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("iAnother command is using the folder '" + kzm_test::absolute_path(first.path()) +
                             "': waiting for it"),
                  std::string::npos)
            << r.out;
    }
    first.expect_whole({{"M", 5}});
    second.expect_whole({{"M", 6}});
}

// SIGTERM to kzm_shell and to the kzm_engine that runs its command (as
// Ctrl-C sends it to both) while kzm_engine puts the results in place:
// kzm_engine finishes its commit, says that the results are in place and
// ends by the signal with the stop lines, and kzm_shell ends by the signal
// too, without lines of its own.
TEST_F(ConcurrentCommands, SigtermToKzmShellDuringItsEnginesCommitEndsTheCommandAfterTheCommit)
{
    SharedFolder data(root_, grid_);
    std::vector<float> signed_p((size_t)grid_.voxels(), 0.0f);
    for (int v : {grid_.index(4, 4, 4), grid_.index(4, 5, 4)}) signed_p[(size_t)v] = 0.99f;
    for (const char* map : {"a_p.nii.gz", "b_p.nii.gz"}) kzm_test::write_perm_map(data.file(map), grid_, signed_p, 22);
    const Pause in_commit("rename:1");
    Started shell(data.shell("multi a, b, 0.05, 0.05, 1, 1, 0, 0.05"), "", "", in_commit.env());
    ASSERT_TRUE(in_commit.reached());
    const pid_t engine = program_of(shell.pid());
    ASSERT_NE(engine, 0);
    ASSERT_EQ(kill(shell.pid(), SIGTERM), 0);
    ASSERT_EQ(kill(engine, SIGTERM), 0);
    // kzm_engine holds the signal until its commit ends.
    ASSERT_TRUE(kzm_test::signal_taken(engine, SIGTERM));
    in_commit.release();
    const RunResult r = shell.wait();
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.out;
    EXPECT_EQ(kzm_test::lines_of(r.out).back(), "c") << r.out;
    EXPECT_EQ(stop_outcome(r.out), "in place") << r.out;
    EXPECT_TRUE(kzm_test::file_exists(data.file("a_pos_b_pos_p.nii.gz")));
}

// kzm_shell killed outright while the kzm_engine that runs its multi is
// held (before a mapmath step, or in the middle of putting its results in
// place): kzm_engine ends with it and puts nothing in place. kzm_engine
// killed outright: kzm_shell ends the command with a line that names it and
// its signal, and `c`, status 1. Either way the next command undoes what
// the killed kzm_engine left, and the folder is as it was.
TEST_F(ConcurrentCommands, AKilledKzmShellOrKzmEngineLeavesNoProgramRunningAndNothingNewInPlace)
{
    SharedFolder data(root_, grid_);
    std::vector<float> signed_p((size_t)grid_.voxels(), 0.0f);
    for (int v : {grid_.index(4, 4, 4), grid_.index(4, 5, 4)}) signed_p[(size_t)v] = 0.99f;
    for (const char* map : {"a_p.nii.gz", "b_p.nii.gz"}) kzm_test::write_perm_map(data.file(map), grid_, signed_p, 22);
    const auto before = kzm_test::folder_snapshot(data.path());
    const struct {
        const char* hold;
        bool kill_the_shell;
    } cases[] = {{"mapmath-step:2", true}, {"rename:1", true}, {"mapmath-step:2", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.hold) + (c.kill_the_shell ? ", kzm_shell killed" : ", kzm_engine killed"));
        const Pause held(c.hold);
        Started shell(data.shell("multi a, b, 0.05, 0.05, 1, 1, 0, 0.05"), "", "", held.env());
        ASSERT_TRUE(held.reached());
        const pid_t engine = program_of(shell.pid());
        ASSERT_NE(engine, 0);
        ASSERT_EQ(kill(c.kill_the_shell ? shell.pid() : engine, SIGKILL), 0);
        const RunResult r = shell.wait();
        if (c.kill_the_shell) {
            EXPECT_EQ(r.status, 128 + SIGKILL);
            EXPECT_TRUE(ends(engine)) << "kzm_engine runs on";
        } else {
            EXPECT_EQ(r.status, 1) << r.out;
            const std::vector<std::string> lines = kzm_test::lines_of(r.out);
            ASSERT_GE(lines.size(), 2u) << r.out;
            EXPECT_EQ(lines[lines.size() - 2], "wThe program 'kzm_engine' was ended by signal SIGKILL") << r.out;
            EXPECT_EQ(lines.back(), "c");
        }
        held.release();
        EXPECT_FALSE(kzm_test::file_exists(data.file("a_pos_b_pos_p.nii.gz")));
        EXPECT_EQ(data.run(data.engine("get_ncol", "")).status, 0);
        EXPECT_EQ(changed_paths(kzm_test::folder_snapshot(data.path()), before), std::vector<std::string>());
    }
}

// A fatal error in a worker thread of a permutation test while the other
// threads compute (injected as the first worker begins, Q_hooks.h) ends the
// command with its `w` and `c` lines and status 1, never by a crash, and
// leaves the folder as it was.
TEST_F(ConcurrentCommands, AFatalErrorInAWorkerEndsTheCommandWithItsLines)
{
    SharedFolder data(root_, grid_);
    const auto before = kzm_test::folder_snapshot(data.path());
    const RunResult r = data.run(data.engine("perm", "6,M"), {"KZM_TEST_ERROR_AT=worker:1"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::vector<std::string> lines = kzm_test::lines_of(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[lines.size() - 2], "wA fault was injected at worker") << r.out;
    EXPECT_EQ(lines.back(), "c");
    EXPECT_EQ(changed_paths(kzm_test::folder_snapshot(data.path()), before), std::vector<std::string>());
}

// The fault-injection hooks are in the test build only: no staged program
// holds the names of their variables, and the test build's programs do.
TEST(TestHooks, OnlyTheTestBuildOfTheProgramsReadsThem)
{
    static const char* const STAGED[] = {"kzm_shell", "kzm_engine", "mapmath",  "fwemaps",
                                         "unpackmap", "skewprobe",  "ramgauge"};
    for (const char* program : STAGED) {
        SCOPED_TRACE(program);
        EXPECT_EQ(kzm_test::read_file(kzm_test::staged_program(program)).find("KZM_TEST_"), std::string::npos);
    }
    for (const char* program : {"kzm_shell", "kzm_engine", "mapmath"})
        EXPECT_NE(kzm_test::read_file(kzm_test::hooked_program(program)).find("KZM_TEST_KILL_AT_RENAME"),
                  std::string::npos)
            << program;
}

// A step of the road that its own memory check refuses after the road's
// check let it start (memory taken meanwhile: here the data limit lowered
// while the refit is held as its mi step starts) names the commands that
// finish the fit from that step, and they do: the model is whole again and
// read.
TEST_F(ConcurrentCommands, ARoadStepRefusedOnItsWaySaysHowToFinishTheFit)
{
    if (kzm_test::address_sanitizer()) GTEST_SKIP() << "the sanitizer's shadow memory is beyond any such limit";
    SharedFolder data(root_, grid_);
    RunResult refused;
    {
        const Pause held("fit-step:2");
        Started refit(data.shell(REFIT_M), "", "", held.env());
        ASSERT_TRUE(held.reached()) << refit.out_so_far();
        long long data_kb = -1;
        std::ifstream status("/proc/" + std::to_string(refit.pid()) + "/status");
        for (std::string word; status >> word && data_kb < 0;)
            if (word == "VmData:") status >> data_kb;
        ASSERT_GT(data_kb, 0);
        struct rlimit lowered;
        lowered.rlim_cur = lowered.rlim_max = (rlim_t)(data_kb + 1024) * 1024;
        ASSERT_EQ(prlimit(refit.pid(), RLIMIT_DATA, &lowered, nullptr), 0);
        held.release();
        refused = refit.wait();
    }
    EXPECT_EQ(refused.status, 1) << refused.out;
    const std::string folder = " -d " + data.path();
    const std::string finish = "; the fit's steps before it are done, and these commands finish it: kzm_engine mi M,2" +
                               folder + ", kzm_engine meta M" + folder + " and kzm_engine pool M" + folder + "\nc\n";
    EXPECT_NE(refused.out.find("\nwImputing model 'M' with 2 imputations on "), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find(finish), std::string::npos) << refused.out;
    EXPECT_EQ(data.run(data.shell("perm 3, M")).status, 1);
    for (const auto& step : std::vector<std::pair<std::string, std::string>>{{"mi", "M,2"}, {"meta", "M"}, {"pool", "M"}})
        ASSERT_EQ(data.run(data.engine(step.first, step.second)).status, 0) << step.first;
    data.expect_one_fit("M");
    EXPECT_EQ(data.run(data.engine("perm", "3,M")).status, 0);
    data.expect_whole({{"M", 3}});
}

// A sync that fails while a command puts its results in place (a disk that
// reports an error) ends the command with a `w` line that names the file or
// folder and the error, and `c`, status 1; the next command makes the set
// whole. Failed before the journal's removal, the earlier results are in
// place again (after a refit's setting aside the model is then refused until
// it is fitted again, as after a kill); failed after it, the new ones are.
// Each case fails one sync of the commit: the n-th of its path ("S" the
// staging folder, 0 the last) among the syncs of a run that succeeds.
TEST_F(ConcurrentCommands, ACommitWhoseSyncFailsEndsTheCommandAndTheNextMakesTheSetWhole)
{
    const struct {
        const char* name;
        const char* line;
        const char* synced;
        int nth;
        bool moved;     // the moves were made: the next command undoes them
        bool in_place;  // the journal was removed: the new set is in place
    } cases[] = {
        {"perm: a staged map", "perm 3, M", "S/analysis_M/corrp_tfce.nii.gz", 1, false, false},
        {"perm: the staged folder of its table", "perm 3, M", "S/analysis_M/fwe", 1, false, false},
        {"perm: the journal", "perm 3, M", "S/.journal", 1, false, false},
        {"perm: the analysis folder after the moves", "perm 3, M", "analysis_M", 1, true, false},
        {"perm: the staging folder after the journal's removal", "perm 3, M", "S/", 0, true, true},
        {"a refit's setting aside: the journal", REFIT_M, "S/.journal", 1, false, false},
        {"a refit's setting aside: the data folder after the moves", REFIT_M, ".", 0, true, false},
        {"a refit's setting aside: the staging folder after the journal's removal", REFIT_M, "S/", 0, true, true},
    };
    const std::regex staging("\\.staging\\.[0-9]+\\.[0-9]+\\.tmp");
    std::map<std::string, std::vector<std::string>> synced;  // by a run that succeeds, per command line
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool refit = c.line == std::string(REFIT_M);
        if (synced.count(c.line) == 0) {
            SharedFolder reference(root_, grid_);
            TempDir logs;
            ASSERT_EQ(reference.run(reference.shell(c.line), {"KZM_TEST_SYNC_LOG=" + logs.file("synced")}).status, 0);
            for (const std::string& line : kzm_test::lines_of(kzm_test::read_file(logs.file("synced"))))
                synced[c.line].push_back(std::regex_replace(line.substr(line.find(' ') + 1), staging, "S"));
        }
        const std::vector<std::string>& paths = synced[c.line];
        size_t n = 0;
        for (size_t i = 0, seen = 0; i < paths.size(); i++)
            if (paths[i] == c.synced && (++seen == (size_t)c.nth || c.nth == 0)) {
                n = i + 1;
                if (c.nth != 0) break;
            }
        ASSERT_NE(n, 0u) << "no sync of " << c.synced;

        SharedFolder data(root_, grid_);
        const RunResult failed = data.run(data.shell(c.line), {"KZM_TEST_SYNC_ERROR=" + std::to_string(n)});
        EXPECT_EQ(failed.status, 1) << failed.out;
        const std::string out = std::regex_replace(failed.out, staging, "S");
        std::string named = c.synced;
        if (named.back() == '/') named.pop_back();
        const size_t w = out.rfind("\nw");
        ASSERT_NE(w, std::string::npos) << out;
        EXPECT_NE(out.find("'" + named + "' (Input/output error) cannot be synced", w), std::string::npos) << out;
        EXPECT_EQ(out.find('\n', w + 1), out.size() - 3) << out;
        EXPECT_EQ(out.substr(out.size() - 2), "c\n") << out;

        const RunResult next = data.run(data.engine("get_ncol", ""));
        EXPECT_EQ(next.status, 0) << next.out;
        EXPECT_EQ(next.out.find(UNDONE) != std::string::npos, c.moved && !c.in_place) << next.out;
        data.expect_whole({{"M", c.in_place ? (refit ? 0 : 3) : 4}});
        if (refit && !c.in_place) {
            const RunResult refused = data.run(data.shell("perm 3, M"));
            EXPECT_EQ(refused.status, 1) << refused.out;
            EXPECT_NE(refused.out.find("did not end: its results are not read"), std::string::npos) << refused.out;
        } else {
            data.expect_one_fit("M");
        }
    }
}

// SIGTERM while a command waits for the data folder's lock at its start
// (another process, here the test, holds it, and a killed commit waits there
// to be undone) ends the command at once, not once the lock is free: with
// its stop lines where it speaks for a command, by the signal, and with
// nothing in the folder changed (the killed set is still there to undo).
TEST_F(ConcurrentCommands, SigtermWhileACommandWaitsForTheFolderLockAtItsStartEndsItAtOnce)
{
    SharedFolder data(root_, grid_);
    kill_perm_in_its_commit(data);
    const auto before = kzm_test::folder_snapshot(data.path());
    const struct {
        std::vector<std::string> argv;
        bool stop_lines;  // the program speaks for a command
    } cases[] = {
        {data.engine("get_ncol", ""), true},
        {data.shell("perm 3, M"), true},
        {{root_.program("mapmath"), "analysis_M/corrp_tfce", "-abs", "copy"}, false},
        {{kzm_test::staged_program("fwemaps"), "analysis_M/M_z.nii.gz", "analysis_M/fwe/maxsMinsZ.asc", "3", "4",
          "pos", "neg.nii.gz", "1", "2", "0.5", "6"},
         false},
        {{kzm_test::staged_program("ramgauge"), "M"}, false},
        {{kzm_test::staged_program("skewprobe"), "M"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv[0] + " " + c.argv[1]);
        const int lock = open(data.file(LOCK_FILE).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(flock(lock, LOCK_EX), 0);
        Started program(c.argv, data.path());
        EXPECT_TRUE(program.wait_for_output(WAITING, 30)) << program.out_so_far();
        ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
        // A command that waited on until the lock was free would not end
        // while the test holds it.
        const bool ended = program.ends_within(120);
        close(lock);
        EXPECT_TRUE(ended) << "the command waits on for the lock";
        const RunResult r = program.wait();
        EXPECT_EQ(r.status, 128 + SIGTERM) << r.out;
        const std::vector<std::string> lines = kzm_test::lines_of(r.out);
        ASSERT_FALSE(lines.empty());
        if (c.stop_lines) {
            ASSERT_GE(lines.size(), 2u) << r.out;
            EXPECT_EQ(lines[lines.size() - 2], "wThe command was stopped by SIGTERM") << r.out;
            EXPECT_EQ(lines.back(), "c") << r.out;
        } else {
            EXPECT_EQ(lines.back().rfind(WAITING, 0), 0u) << r.out;
        }
        EXPECT_EQ(changed_paths(kzm_test::folder_snapshot(data.path()), before), std::vector<std::string>());
    }
    // The next command undoes the killed set.
    EXPECT_NE(data.run(data.engine("get_ncol", "")).out.find(UNDONE), std::string::npos);
    data.expect_whole({{"M", 4}});
}

// The temporaries anywhere below a folder: files "*.tmp", staging folders
// and what they hold.
std::vector<std::string> temporaries_below(const std::string& folder)
{
    std::vector<std::string> found;
    for (const auto& entry : kzm_test::folder_snapshot(folder)) {
        const std::string& path = entry.first;
        if (path.find(".tmp/") != std::string::npos ||
            (path.size() > 4 && path.compare(path.size() - 4, 4, ".tmp") == 0))
            found.push_back(path);
    }
    return found;
}

// A copy of a folder's files and folders (as folder_snapshot sees them).
void copy_folder(const std::string& from, const std::string& to)
{
    mkdir(to.c_str(), 0755);
    for (const auto& entry : kzm_test::folder_snapshot(from)) {
        if (entry.first.back() == '/')
            mkdir((to + "/" + entry.first).c_str(), 0755);
        else
            kzm_test::write_file(to + "/" + entry.first, entry.second);
    }
}

// Waits until a program that holds its ending signals from its start
// (Q_signals.h) has started: the process runs the program, and holds them
// or has its handler in place, or it has ended already (on a loaded
// machine a short run may end before it is seen).
bool started(pid_t pid, const std::string& program)
{
    const std::string exe = kzm_test::absolute_path(program), proc = "/proc/" + std::to_string(pid);
    const unsigned long long sigterm = 1ull << (SIGTERM - 1);
    char running[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (; std::chrono::steady_clock::now() < deadline; usleep(500)) {
        if (!runs(pid)) return true;
        const ssize_t n = readlink((proc + "/exe").c_str(), running, sizeof running - 1);
        if (n <= 0 || std::string(running, (size_t)n) != exe) continue;
        std::ifstream status(proc + "/status");
        for (std::string word; status >> word;)
            if (word == "SigBlk:" || word == "SigCgt:") {
                std::string mask;
                status >> mask;
                if (std::stoull(mask, nullptr, 16) & sigterm) return true;
            }
    }
    return false;
}

// A model M that reads as before a fit step was stopped: the command that
// read it (read) found one whole fit, whose identity every map of the model
// carries (the earlier fit, or the new one when the stop came after the
// pooling), or refused it as a fit that did not end.
void expect_the_model_reads_as_before(const RunResult& read, const std::string& folder)
{
    if (read.status == 0) {
        const std::string fit = SharedFolder::fit_of(folder + "/analysis_M/M_z.nii.gz");
        EXPECT_EQ(fit.rfind("kzm fit ", 0), 0u);
        for (const char* map : {"M_g", "M_var", "M_h_df1", "M_h_Q_z", "corrp_tfce"})
            EXPECT_EQ(SharedFolder::fit_of(folder + "/analysis_M/" + map + ".nii.gz"), fit) << map;
    } else {
        EXPECT_EQ(read.status, 1) << read.out;
        EXPECT_NE(read.out.find(NOT_ENDED), std::string::npos) << read.out;
    }
}

// A stop while a worker thread writes one of pool's maps (held there with
// its temporary half written, while the other worker writes on): the
// command ends with the stop lines, by the signal, without waiting for the
// held worker, and leaves no temporary; the fit it began is refused.
TEST_F(ConcurrentCommands, SigtermWhileAWorkerWritesAMapEndsTheCommandAsStopped)
{
    SharedFolder data(root_, grid_);
    const Pause held("map-write:3");
    Started pool(data.engine("pool", "M"), "", "", held.env());
    ASSERT_TRUE(held.reached()) << pool.out_so_far();
    EXPECT_FALSE(temporaries_below(data.path()).empty()) << "the held map's temporary";
    ASSERT_EQ(kill(pool.pid(), SIGTERM), 0);
    const bool ended = pool.ends_within(120);
    held.release();
    ASSERT_TRUE(ended) << "the stop waits for the held worker";
    const RunResult r = pool.wait();
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.out;
    const std::vector<std::string> lines = kzm_test::lines_of(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[lines.size() - 2], "wThe command was stopped by SIGTERM") << r.out;
    EXPECT_EQ(lines.back(), "c") << r.out;
    EXPECT_EQ(temporaries_below(data.path()), std::vector<std::string>());
    const RunResult read = data.run(data.engine("perm", "3,M"));
    EXPECT_EQ(read.status, 1) << read.out;
    EXPECT_NE(read.out.find(NOT_ENDED), std::string::npos) << read.out;
}

// SIGTERM at moments of the first 100 ms of a lone meta or pool (from the
// moment the program starts), a few times each, in copies of one data
// folder: each run ends with the stop lines, or with its success when it
// had finished, never as a file that could not be written, and leaves no
// temporary; the model reads as before (read in all the copies at once at
// the end).
TEST_F(ConcurrentCommands, SigtermEarlyInALoneMetaOrPoolIsAStop)
{
    SharedFolder data(root_, grid_);
    const int MOMENTS_MS[] = {0, 5, 10, 20, 30, 45, 60, 80, 100};
    const int RUNS_EACH = 2;
    struct Run {
        std::string name;
        std::unique_ptr<TempDir> copy;
        std::string folder;
    };
    std::vector<Run> runs;
    int stopped = 0, finished = 0;
    for (const std::string step : {"meta", "pool"})
        for (const int moment : MOMENTS_MS)
            for (int run = 0; run < RUNS_EACH; run++) {
                runs.push_back({step + " stopped after " + std::to_string(moment) + " ms",
                                std::unique_ptr<TempDir>(new TempDir), ""});
                Run& r = runs.back();
                SCOPED_TRACE(r.name);
                r.folder = r.copy->file("data");
                copy_folder(data.path(), r.folder);
                Started command({root_.program("kzm_engine"), step, "M", "-d", r.folder});
                ASSERT_TRUE(started(command.pid(), root_.program("kzm_engine"))) << command.out_so_far();
                usleep((useconds_t)moment * 1000);
                ASSERT_EQ(kill(command.pid(), SIGTERM), 0);
                const RunResult ended = command.wait();
                EXPECT_EQ(ended.out.find("not writable"), std::string::npos) << ended.out;
                if (ended.status == 0) {
                    finished++;
                    EXPECT_TRUE(has_line(ended.out, step == "meta" ? "dMeta" : "dPool")) << ended.out;
                } else {
                    stopped++;
                    EXPECT_EQ(ended.status, 128 + SIGTERM) << ended.out;
                    const std::vector<std::string> lines = kzm_test::lines_of(ended.out);
                    ASSERT_GE(lines.size(), 2u) << ended.out;
                    EXPECT_EQ(lines[lines.size() - 2], "wThe command was stopped by SIGTERM") << ended.out;
                    EXPECT_EQ(lines.back(), "c") << ended.out;
                }
                EXPECT_EQ(temporaries_below(r.folder), std::vector<std::string>());
            }
    printf("[ SIGTERM early in a lone meta or pool: %d runs stopped, %d had finished ]\n", stopped, finished);
    std::vector<std::unique_ptr<Started>> readers;
    for (const Run& r : runs)
        readers.emplace_back(new Started({root_.program("kzm_engine"), "perm", "3,M", "-d", r.folder}));
    for (size_t i = 0; i < runs.size(); i++) {
        SCOPED_TRACE(runs[i].name);
        expect_the_model_reads_as_before(readers[i]->wait(), runs[i].folder);
    }
}

// What a command that SIGTERM stopped before the N-th rename of a commit
// did (KZM_TEST_TERM_AT_RENAME=N, on a copy of a folder): how it ended,
// what it said of the commit (stop_outcome), the lines it printed from that
// line on (all, when there is none), how many of those say that a step or
// the command reached its end, how many stop lines it printed, whether the
// folder changed, and whether it left a staging folder or a temporary.
struct RenameStop {
    int rename = 0;
    RunResult result;
    std::string outcome;
    std::vector<std::string> after_commit;
    int successes = 0, stop_lines = 0;
    bool changed = false, leftovers = false;
};

// A line by which a command says that it or a step reached its end:
// kzm_engine's and kzm_shell's `d` lines ("d", "dPool"), perm's "Done!",
// mapmath's `o` line and its " OK".
bool says_success(const std::string& line)
{
    return line == "d" || (line.size() > 1 && line[0] == 'd' && isupper((unsigned char)line[1])) ||
           line == "Done!" || line == "o" || line.find(" OK") != std::string::npos;
}

// The lines from the one that tells of a stop during the commit on.
std::vector<std::string> lines_after_commit(const std::string& out)
{
    const std::vector<std::string> lines = kzm_test::lines_of(out);
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].find("came while the results were put in place: ") != std::string::npos)
            return std::vector<std::string>(lines.begin() + (long)i, lines.end());
    return lines;
}

// Runs a command on a copy of folder with SIGTERM at its N-th rename, for N
// = 1, 2, ... until a run passes the last rename and ends by itself (at
// most last runs); env adds to each run's environment. argv receives the
// copy's path.
std::vector<RenameStop> stop_at_each_rename(const std::string& name, const std::string& folder,
                                            const std::function<std::vector<std::string>(const std::string&)>& argv,
                                            const std::vector<std::string>& env = {}, int last = 60)
{
    std::vector<RenameStop> stops;
    const auto before = kzm_test::folder_snapshot(folder);
    for (int n = 1; n <= last; n++) {
        TempDir copy;
        const std::string run_in = copy.file("data");
        copy_folder(folder, run_in);
        std::vector<std::string> run_env = env;
        run_env.push_back("KZM_TEST_TERM_AT_RENAME=" + std::to_string(n));
        RenameStop stop;
        stop.rename = n;
        stop.result = kzm_test::run_program(argv(run_in), "", "", run_env);
        if (stop.result.status == 0) break;
        stop.outcome = stop_outcome(stop.result.out);
        stop.after_commit = lines_after_commit(stop.result.out);
        stop.successes = (int)std::count_if(stop.after_commit.begin(), stop.after_commit.end(), says_success);
        for (const std::string& line : kzm_test::lines_of(stop.result.out))
            if (line == "wThe command was stopped by SIGTERM") stop.stop_lines++;
        stop.changed = kzm_test::folder_snapshot(run_in) != before;
        stop.leftovers = !temporaries_below(run_in).empty() || !staging_folders(run_in).empty();
        printf("[ %s stopped at rename %d: status %d, the results: %s, %d lines of success after the commit, %d stop "
               "lines%s ]\n",
               name.c_str(), n, stop.result.status, stop.outcome.c_str(), stop.successes, stop.stop_lines,
               stop.changed ? "" : ", the folder as before");
        stops.push_back(stop);
    }
    return stops;
}

// A stop at each rename of a commit (SIGTERM raised before the N-th rename,
// for every N of the commit): the commit ends, and then the command, by the
// signal. One line says that the results are in place, and they are (the
// folder changed, whole: no staging folder, no temporary); after it no line
// of success comes (`d`, "Done!", mapmath's `o` or "OK"), only the stop
// lines, once, where the command speaks for itself (mapmath, which speaks
// for no command, gives its line in its own form, last: an `i` line with
// its status-line word, a plain line without). A commit that fails besides
// (its second rename) puts the earlier files back, and the line says they
// are kept.
TEST_F(ConcurrentCommands, AStopAtEveryRenameOfACommitEndsTheCommandAsStopped)
{
    SharedFolder data(root_, grid_);
    const std::string engine = root_.program("kzm_engine"), shell = root_.program("kzm_shell"),
                      mapmath = root_.program("mapmath");
    // The map that mapmath replaces.
    ASSERT_EQ(data.run({mapmath, data.file("analysis_M/M_z.nii.gz"), "-mul", "2", data.file("scaled")}).status, 0);
    const auto mapmath_run = [mapmath](bool protocol) {
        return [mapmath, protocol](const std::string& f) {
            std::vector<std::string> words = {mapmath, f + "/analysis_M/M_z.nii.gz", "-mul", "3", f + "/scaled"};
            if (protocol) words.push_back("KZM");
            return words;
        };
    };
    const std::string in_place = "SIGTERM came while the results were put in place: they are in place";
    const std::vector<std::string> stop_lines = {"wThe command was stopped by SIGTERM", "c"};
    const struct {
        const char* name;
        std::function<std::vector<std::string>(const std::string&)> argv;
        std::string line;  // the commit's line
        bool speaks;       // mapmath speaks for no command: no stop lines
    } commands[] = {
        {"perm", [&](const std::string& f) { return std::vector<std::string>{engine, "perm", "8,M", "-d", f}; },
         "i" + in_place, true},
        {"threshold",
         [&](const std::string& f) { return std::vector<std::string>{engine, "threshold", THRESHOLD, "-d", f}; },
         "i" + in_place, true},
        {"refit", [&](const std::string& f) { return std::vector<std::string>{shell, "-d", f, REFIT_M}; },
         "i" + in_place, true},
        {"mapmath with its status-line word", mapmath_run(true), "i" + in_place, false},
        {"mapmath", mapmath_run(false), in_place, false},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command.name);
        std::vector<std::string> ending = {command.line};
        if (command.speaks) ending.insert(ending.end(), stop_lines.begin(), stop_lines.end());
        const std::vector<RenameStop> stops = stop_at_each_rename(command.name, data.path(), command.argv);
        EXPECT_GE(stops.size(), 2u) << "the renames of the commit";
        for (const RenameStop& stop : stops) {
            SCOPED_TRACE("rename " + std::to_string(stop.rename));
            EXPECT_EQ(stop.result.status, 128 + SIGTERM) << stop.result.out;
            EXPECT_EQ(stop.outcome, "in place") << stop.result.out;
            EXPECT_EQ(stop.after_commit, ending) << stop.result.out;
            EXPECT_EQ(stop.stop_lines, command.speaks ? 1 : 0) << stop.result.out;
            EXPECT_TRUE(stop.changed);
            EXPECT_FALSE(stop.leftovers);
        }
        // The refit writes its fit's maps before its commit: only a command
        // whose commit is all it writes leaves the folder as it was.
        if (std::string(command.name) == "refit") continue;
        const std::vector<RenameStop> failed =
            stop_at_each_rename(command.name, data.path(), command.argv, {"KZM_TEST_FAIL_RENAMES=2"}, 1);
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].result.status, 128 + SIGTERM) << failed[0].result.out;
        EXPECT_EQ(failed[0].outcome, "kept") << failed[0].result.out;
        EXPECT_EQ(failed[0].successes, 0) << failed[0].result.out;
        EXPECT_EQ(failed[0].stop_lines, command.speaks ? 1 : 0) << failed[0].result.out;
        EXPECT_FALSE(failed[0].changed);
        EXPECT_FALSE(failed[0].leftovers);
    }
}

}  // namespace

