// Several commands in one data folder at once. Each case runs two real
// processes of the test build: the first is held at the step that matters
// (Q_hooks.h) while the second runs, or waits for the folder's lock, and is
// then let go on. Afterwards every set of results is whole, no model is lost
// and every model's settings match its files.
#include "Q_lock.h"
#include "perm_fixture.h"
#include "testkit.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sys/file.h>
#include <sys/mount.h>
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
    // M's analysis folder moved to a folder elsewhere and bind-mounted back
    // in its place, as a container mounts a folder: the two sides have one
    // device number, but rename does not cross the mount. "" when done,
    // else why it cannot be (the tests do not run as root, or mounts are
    // not allowed here). The mount goes with the object, whatever happens.
    std::string bind_mount_analysis_folder()
    {
        if (geteuid() != 0) return "the tests do not run as root, so mount --bind cannot be tried";
        elsewhere_.reset(new TempDir("/tmp"));
        const std::string moved = elsewhere_->file("analysis_M"), place = file("analysis_M");
        if (rename(place.c_str(), moved.c_str()) != 0 || mkdir(place.c_str(), 0755) != 0)
            return "the analysis folder cannot be moved";
        if (mount(moved.c_str(), place.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return std::string("mount --bind is not allowed here (") + strerror(errno) + ")";
        mounted_.reset(new Unmount{place});
        return "";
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
    // A mount undone as the folders go (before them: it is declared after
    // them), so that no mount outlives the test and their removal does not
    // go through it.
    struct Unmount {
        std::string place;
        ~Unmount() { umount2(place.c_str(), MNT_DETACH); }
    };
    const kzm_test::TempInstallRoot& root_;
    const kzm_test::PermGrid& grid_;
    TempDir above_;
    std::string data_;
    std::unique_ptr<TempDir> elsewhere_;
    std::unique_ptr<Unmount> mounted_;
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
    // What the fit writes itself is made anew by every run of pool; the
    // record of the data folder stays.
    const auto derived = [&]() {
        static const char* const POOLED[] = {"_g", "_var", "_z", "_tau2", "_h_h2", "_h_i2", "_h_Q", "_h_df1", "_h_Q_z"};
        std::vector<std::pair<std::string, std::string>> kept;
        for (const auto& entry : kzm_test::folder_snapshot(data.file("analysis_M"))) {
            bool own = entry.first == ".kzm.data_folder";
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

// mapmath run alone reads the maps of a model's analysis folder under the
// model's lock, shared, from before its first read to its results in place:
// a refit that comes while mapmath is held between its reads, or between its
// reads and its commit, waits for it, and then sets aside what mapmath put
// in the analysis folder from the earlier fit. A map that no model's lock
// guards (one of the data folder itself) and that another command replaces
// meanwhile makes mapmath put nothing in place, neither a report nor a map,
// and keep an earlier map of its output's name as it was.
TEST_F(ConcurrentCommands, AMapmathReportOfAnEarlierFitIsNotPutBesideANewFit)
{
    const struct {
        const char* name;
        std::vector<std::string> words;  // after the program
        const char* hold;
        const char* output;  // in the analysis folder: set aside by the refit; else kept
    } beside_a_refit[] = {
        {"a report of the threshold result", {"analysis_M/M_z_p_0.05000_1", "-blobs", "analysis_M/blobs_M"},
         "mapmath-maps-read", "blobs_M.htm"},
        {"a quotient held between its reads", {"analysis_M/M_g", "-div", "analysis_M/M_var", "analysis_M/ratio"},
         "mapmath-map-read:1", "ratio.nii.gz"},
        {"a difference into the data folder, held at its commit, in the status-line form",
         {"analysis_M/M_z", "-sub", "analysis_M/M_g", "diff", "KZM"}, "mapmath-maps-read", nullptr},
    };
    for (const auto& c : beside_a_refit) {
        SCOPED_TRACE(c.name);
        SharedFolder data(root_, grid_);
        write_passing_corrected_maps(data, grid_);
        ASSERT_EQ(data.run(data.engine("threshold", THRESHOLD)).status, 0);
        std::vector<std::string> run = {root_.program("mapmath")};
        run.insert(run.end(), c.words.begin(), c.words.end());
        const std::string earlier_fit = SharedFolder::fit_of(data.file("analysis_M/M_z.nii.gz"));
        run_pair(c.name, run, c.hold, data.shell(REFIT_M), true, nullptr, 0, 0, false, data.path());
        data.expect_whole({{"M", 0}});
        data.expect_one_fit("M");
        if (c.output) {
            EXPECT_FALSE(kzm_test::file_exists(data.file(std::string("analysis_M/") + c.output)));
            EXPECT_TRUE(kzm_test::file_exists(data.file(std::string("analysis_M/earlier_fit/") + c.output)));
        } else {
            EXPECT_EQ(SharedFolder::fit_of(data.file("diff.nii.gz")), earlier_fit);
        }
    }

    const struct {
        const char* name;
        std::vector<std::string> words;  // after the program
        const char* hold;
        const char* output;  // what is not put in place
        bool earlier;        // an earlier output of the run is there
    } replaced[] = {
        {"a report held at its commit", {"z", "-blobs", "blobs_z"}, "mapmath-maps-read", "blobs_z.htm", false},
        {"a masked map held between its reads, in the status-line form", {"z", "-mas", "g", "masked", "KZM"},
         "mapmath-map-read:1", "masked.nii.gz", false},
        {"a difference held at its commit over its earlier map", {"z", "-sub", "g", "diff"}, "mapmath-maps-read",
         "diff.nii.gz", true},
    };
    SharedFolder data(root_, grid_);
    for (const auto& c : replaced) {
        SCOPED_TRACE(c.name);
        const std::string mapmath = root_.program("mapmath");
        for (const char* map : {"z", "g"})
            ASSERT_EQ(kzm_test::run_program({mapmath, std::string("analysis_M/M_") + map, "-abs", map}, data.path())
                          .status,
                      0);
        std::vector<std::string> run = {mapmath};
        run.insert(run.end(), c.words.begin(), c.words.end());
        std::string earlier;
        if (c.earlier) {
            ASSERT_EQ(kzm_test::run_program(run, data.path()).status, 0);
            earlier = kzm_test::read_file(data.file(c.output));
        }
        const Pause held(c.hold);
        Started reading(run, data.path(), "", held.env());
        ASSERT_TRUE(held.reached()) << reading.out_so_far();
        ASSERT_EQ(kzm_test::run_program({mapmath, "analysis_M/M_var", "-abs", "z"}, data.path()).status, 0);
        held.release();
        const RunResult r = reading.wait();
        EXPECT_EQ(r.status, 1) << r.out;
        const bool lines = c.words.back() == "KZM";
        EXPECT_NE(r.out.find((lines ? "w" : "WARNING: ") + std::string("The map 'z' was replaced or removed while "
                                                                        "mapmath ran: the results made from it are "
                                                                        "not put in place, and the earlier ones are "
                                                                        "kept\n") +
                             (lines ? "c\n" : "")),
                  std::string::npos)
            << r.out;
        if (c.earlier) {
            EXPECT_EQ(kzm_test::read_file(data.file(c.output)), earlier);
        } else {
            EXPECT_FALSE(kzm_test::file_exists(data.file(c.output)));
        }
        EXPECT_EQ(staging_folders(data.path()), std::vector<std::string>());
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

// The ways into a model's analysis folder, each reader of the model, and the
// state of its last fit: a table run as processes. The analysis folder of M
// lies in store/ beside the data folder D and is linked back as
// D/analysis_M; D/ext is a second link to store/. Every way to the folder
// (from D through the link, the folder given as -d or entered, the second
// link, ".." after the link, the target's own path from D or from inside
// with no PWD, a bind mount of it) takes the same model lock and reads the
// same marker: a whole fit is read, an unfinished one is refused with its
// `w` and `c` lines and nothing written, and a held model lock is awaited. A
// reader that takes a model's name run in the analysis folder finds no
// settings there and names its data folder (found through the record by the
// target's own path). A copy of the folder (cp -a) is a folder of its own:
// kzm_shell refuses it as one whose data folder cannot be found, mapmath
// and fwemaps read it under its own locks, never waiting for M's.
enum FitState { WHOLE_FIT, HELD_MODEL, UNFINISHED_FIT };
const char* const STATE_NAMES[] = {"whole fit", "model lock held", "unfinished fit"};

// What a reader does by a way in, whatever the state (READS: what the state
// makes it do).
enum Outcome { READS, NO_SETTINGS, LOST };

struct ReaderRow {
    std::string name;
    std::vector<std::string> argv;
    std::string cwd;
    std::vector<std::string> env;
    Outcome outcome;
    bool own_locks;  // a copy: read under its own locks, never waiting for M's
};

// A bind mount, undone when it goes, whatever happened meanwhile.
class BindMount {
public:
    BindMount(const std::string& from, const std::string& to) : to_(to)
    {
        mkdir(to.c_str(), 0755);
        mounted_ = getuid() == 0 && kzm_test::run_program({"/bin/mount", "--bind", from, to}).status == 0;
    }
    ~BindMount()
    {
        if (mounted_) umount2(to_.c_str(), MNT_DETACH);
        rmdir(to_.c_str());
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::string to_;
    bool mounted_ = false;
};

class WaysToAModel : public ConcurrentCommands,
                     public ::testing::WithParamInterface<std::tuple<FitState, bool>> {};

TEST_P(WaysToAModel, EveryWayToAnAnalysisFolderTakesTheModelsLockAndReadsItsMarker)
{
    const FitState state = std::get<0>(GetParam());
    const bool bind_mount = std::get<1>(GetParam());
    SharedFolder data(root_, grid_);
    write_passing_corrected_maps(data, grid_);
    write_region_mask(data, grid_);
    ASSERT_EQ(data.run(data.shell("extract M, r")).status, 0);
    const std::string top = kzm_test::absolute_path(data.above()), D = kzm_test::absolute_path(data.path());
    const std::string store = top + "/store", analysis = store + "/analysis_M", copy = top + "/archive";
    ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
    ASSERT_EQ(rename((D + "/analysis_M").c_str(), analysis.c_str()), 0);
    ASSERT_EQ(symlink("../store/analysis_M", (D + "/analysis_M").c_str()), 0);
    ASSERT_EQ(symlink("../store", (D + "/ext").c_str()), 0);
    std::unique_ptr<BindMount> bound;
    if (bind_mount) {
        bound.reset(new BindMount(analysis, D + "/bound"));
        if (!bound->mounted()) GTEST_SKIP() << "mount --bind is not available here (it needs root and a kernel "
                                               "that lets this process mount)";
    }
    if (state == UNFINISHED_FIT) {
        const Pause held("fit-step:2");
        Started refit(data.shell(REFIT_M), "", "", held.env());
        ASSERT_TRUE(held.reached()) << refit.out_so_far();
        ASSERT_EQ(kill(refit.pid(), SIGKILL), 0);
        held.release();
        ASSERT_EQ(refit.wait().status, 128 + SIGKILL);
    }
    ASSERT_EQ(kzm_test::run_program({"/bin/cp", "-a", analysis, copy}).status, 0);
    const TempDir out;

    // The rows: for each way, the path readers (threshold, fwemaps, mapmath
    // -blobs in its console form, mapmath -div in its status-line form) by
    // the way's prefix from where they run, and the readers that take a
    // model's name (perm, extract, funnel) given the folder as -d.
    const std::string shell = root_.program("kzm_shell"), mapmath = root_.program("mapmath");
    const std::string fwemaps = root_.program("fwemaps");
    const struct {
        const char* name;
        std::string cwd;
        std::vector<std::string> env;
        std::string prefix;  // the analysis folder from cwd ("" inside it)
        std::string d;       // kzm_shell's -d for the path readers and those of a model's name
        Outcome by_d;        // what a reader of a model's name does with that -d
        bool bind;           // a row of the bind mount
    } ways[] = {
        {"from the data folder", D, {"PWD=" + D}, "analysis_M/", D, READS, false},
        {"-d the analysis folder, or inside it by its way", D + "/analysis_M", {"PWD=" + D + "/analysis_M"}, "",
         D + "/analysis_M", NO_SETTINGS, false},
        {"a second link to its parent", D, {"PWD=" + D}, "ext/analysis_M/", D + "/ext/analysis_M", NO_SETTINGS, false},
        {"'..' after the link", D, {"PWD=" + D}, "analysis_M/../analysis_M/", D + "/analysis_M/../analysis_M",
         NO_SETTINGS, false},
        {"the target's own path", D, {"PWD=" + D}, analysis + "/", analysis, NO_SETTINGS, false},
        {"inside the target with no PWD", analysis, {"PWD"}, "", analysis, NO_SETTINGS, false},
        {"a bind mount", D, {"PWD=" + D}, "bound/", D + "/bound", NO_SETTINGS, true},
        {"a copy", copy, {"PWD"}, "", copy, LOST, false},
    };
    std::vector<ReaderRow> rows;
    int n = 0;
    for (const auto& w : ways) {
        if (w.bind != bind_mount) continue;
        const bool is_copy = w.by_d == LOST;
        const std::string p = w.prefix, tag = std::to_string(n++);
        // The path readers run by kzm_shell name the maps from the -d folder.
        const std::string dp = w.d == D ? p : "";
        rows.push_back({std::string(w.name) + ": threshold",
                        {shell, "-d", w.d, "threshold " + dp + "corrp_tfce, " + dp + "M_z, 0.05, 1, quiet"},
                        top,
                        {"PWD"},
                        is_copy ? LOST : READS,
                        false});
        rows.push_back({std::string(w.name) + ": fwemaps",
                        {fwemaps, p + "M_z.nii.gz", p + "fwe/maxsMinsZ.asc", "3", "4", out.file("pos" + tag),
                         out.file("neg" + tag + ".nii.gz"), "1", "2", "0.5", "6"},
                        w.cwd, w.env, READS, is_copy});
        rows.push_back({std::string(w.name) + ": mapmath -blobs",
                        {mapmath, p + "M_z", "-blobs", p + "blobs" + tag}, w.cwd, w.env, READS, is_copy});
        rows.push_back({std::string(w.name) + ": mapmath -div",
                        {mapmath, p + "M_g", "-div", p + "M_var", p + "ratio" + tag, "KZM"}, w.cwd, w.env, READS,
                        is_copy});
        // A model's name, given the way's folder as -d.
        for (const char* line : {"perm 3, M", "extract M, r", "funnel M, r"})
            rows.push_back({std::string(w.name) + ": " + line, {shell, "-d", w.d, line}, top, {"PWD"}, w.by_d,
                            false});
    }

    const auto before = std::make_pair(kzm_test::folder_snapshot(D), kzm_test::folder_snapshot(store));
    const auto copy_before = kzm_test::folder_snapshot(copy);
    int lock = -1;
    if (state == HELD_MODEL) {
        lock = open((analysis + "/" + Q_MODEL_LOCK_FILE).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(flock(lock, LOCK_EX), 0);
    }
    // Every row at once: those that must wait for the model's lock say so
    // while the test holds it; the others end meanwhile.
    std::vector<std::unique_ptr<Started>> runs;
    for (const ReaderRow& row : rows) runs.emplace_back(new Started(row.argv, row.cwd, "", row.env));
    const std::string waiting = "iAnother command is using the model 'M': waiting for it";
    std::vector<RunResult> results(rows.size());
    std::vector<bool> ended(rows.size(), false);
    for (size_t i = 0; i < rows.size(); i++) {
        const bool waits = state == HELD_MODEL && rows[i].outcome == READS && !rows[i].own_locks;
        if (!waits) {
            results[i] = runs[i]->wait();
            ended[i] = true;
        } else {
            EXPECT_TRUE(runs[i]->wait_for_output(waiting, 120)) << rows[i].name << "\n" << runs[i]->out_so_far();
        }
    }
    if (lock >= 0) close(lock);
    for (size_t i = 0; i < rows.size(); i++)
        if (!ended[i]) results[i] = runs[i]->wait();

    const std::string lost = "wThe folder '" + copy +
                             "' is an analysis folder, and its data folder cannot be found (it is a copy, or its data "
                             "folder moved, or it was reached by a way that is not known here): run the command from "
                             "the data folder, or with -d naming it\nc\n";
    const std::string no_settings = no_settings_here(D);
    for (size_t i = 0; i < rows.size(); i++) {
        const ReaderRow& row = rows[i];
        const RunResult& r = results[i];
        SCOPED_TRACE(std::string(STATE_NAMES[state]) + ", " + row.name);
        const std::string& said = r.out;
        if (row.outcome == LOST) {
            EXPECT_EQ(r.status, 1) << said;
            EXPECT_EQ(said.size() >= lost.size() ? said.substr(said.size() - lost.size()) : said, lost);
        } else if (row.outcome == NO_SETTINGS) {
            EXPECT_EQ(r.status, 1) << said;
            EXPECT_EQ(said.size() >= no_settings.size() ? said.substr(said.size() - no_settings.size()) : said,
                      no_settings);
        } else if (state == UNFINISHED_FIT) {
            EXPECT_EQ(r.status, 1) << said;
            const bool console = row.argv[2] == "-blobs";
            const size_t at = said.find(console ? "WARNING: The last fit of the model 'M' (kzm fit " : NOT_ENDED);
            EXPECT_NE(at, std::string::npos) << said;
            EXPECT_NE(said.find(std::string("done through its mle step) did not end: its results are not read; fit "
                                            "the model again (mi or mi_lm)\n") +
                                    (console ? "" : "c\n"),
                                at),
                      std::string::npos)
                << said;
        } else if (row.argv.back() == "funnel M, r") {
            // This folder's extraction holds no imputation rows: the funnel
            // plot stops in its computation, once it read the model.
            EXPECT_NE(said.find("\naComputing Egger test\n"), std::string::npos) << said;
        } else {
            EXPECT_EQ(r.status, 0) << said;
        }
        EXPECT_EQ(said.find(waiting) != std::string::npos,
                  state == HELD_MODEL && row.outcome == READS && !row.own_locks)
            << said;
    }
    if (state == UNFINISHED_FIT) {
        EXPECT_EQ(changed_paths(kzm_test::folder_snapshot(D), before.first), std::vector<std::string>());
        EXPECT_EQ(changed_paths(kzm_test::folder_snapshot(store), before.second), std::vector<std::string>());
        EXPECT_EQ(changed_paths(kzm_test::folder_snapshot(copy), copy_before), std::vector<std::string>());
    }
    // No lock of the data folder is made in the analysis folder, which its
    // data folder guards; the copy guards itself.
    EXPECT_FALSE(kzm_test::file_exists(analysis + "/" + LOCK_FILE));
}

using WaysParam = std::tuple<FitState, bool>;
std::string ways_case_name(const ::testing::TestParamInfo<WaysParam>& info)
{
    static const char* const NAMES[] = {"WholeFit", "HeldModelLock", "UnfinishedFit"};
    return std::string(NAMES[std::get<0>(info.param)]) + (std::get<1>(info.param) ? "ThroughABindMount" : "");
}
INSTANTIATE_TEST_SUITE_P(States, WaysToAModel,
                         ::testing::Combine(::testing::Values(WHOLE_FIT, HELD_MODEL, UNFINISHED_FIT),
                                            ::testing::Bool()),
                         ways_case_name);

// Where no data folder is found (a copy of an analysis folder), only the
// programs that need one refuse at their start, with the line that says so
// and nothing written: kzm_shell and kzm_engine, skewprobe, ramgauge and
// unpackmap. A relative -d given there is followed to a folder that holds
// the settings (named plainly), and refused where it would make a folder of
// no settings a data folder of its own; so it is inside the linked folder
// reached with no PWD, whose data folder only its record finds (its ".."
// is the folder above the link's target).
TEST_F(ConcurrentCommands, WhereNoWayLeadsToTheDataFolderOnlyTheCommandsThatNeedItRefuse)
{
    SharedFolder data(root_, grid_);
    write_passing_corrected_maps(data, grid_);
    const std::string top = kzm_test::absolute_path(data.above()), D = kzm_test::absolute_path(data.path());
    const std::string store = top + "/store", analysis = store + "/analysis_M", copy = top + "/archive";
    ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
    ASSERT_EQ(rename((D + "/analysis_M").c_str(), analysis.c_str()), 0);
    ASSERT_EQ(symlink("../store/analysis_M", (D + "/analysis_M").c_str()), 0);
    ASSERT_EQ(kzm_test::run_program({"/bin/cp", "-a", analysis, copy}).status, 0);
    const std::string shell = root_.program("kzm_shell"), engine = root_.program("kzm_engine");
    const std::string threshold = "threshold analysis_M/corrp_tfce, analysis_M/M_z, 0.05, 1, quiet";
    const std::string refusal_of_copy = "The folder '" + copy + "' is an analysis folder, and its data folder "
                                        "cannot be found (it is a copy, or its data folder moved, or it was reached "
                                        "by a way that is not known here): run the command from the data folder, "
                                        "or with -d naming it";
    const std::string refusal_of_target = "The folder '" + analysis + refusal_of_copy.substr(refusal_of_copy.find("' is"));
    const struct {
        const char* name;
        std::string cwd;
        std::vector<std::string> argv;
        const std::string* refusal;  // nullptr: it works
    } cases[] = {
        {"kzm_shell in the copy", copy, {shell, "threshold corrp_tfce, M_z, 0.05, 1, quiet"}, &refusal_of_copy},
        {"kzm_engine in the copy", copy, {engine, "get_ncol", ""}, &refusal_of_copy},
        {"skewprobe in the copy", copy, {kzm_test::staged_program("skewprobe"), "M"}, &refusal_of_copy},
        {"ramgauge in the copy", copy, {kzm_test::staged_program("ramgauge"), "M"}, &refusal_of_copy},
        {"unpackmap in the copy", copy,
         {kzm_test::staged_program("unpackmap"), "mi/i00000/s1_I00000.kzmimage.bin", "s1.nii.gz", "10"},
         &refusal_of_copy},
        {"mapmath in the copy", copy, {root_.program("mapmath"), "M_z", "-abs", "absz"}, nullptr},
        {"-d .. from the copy", copy, {shell, "-d", "..", threshold}, &refusal_of_copy},
        {"-d of the data folder from the copy", copy, {shell, "-d", "../data", threshold}, nullptr},
        {"kzm_engine -d of the data folder from the copy", copy,
         {engine, "threshold", "analysis_M/corrp_tfce,analysis_M/M_z,0.05,1,1", "-d", "../data"}, nullptr},
        {"-d .. from the link's target, no PWD", analysis, {shell, "-d", "..", threshold}, &refusal_of_target},
        {"-d ../.. from the target's mi, no PWD", analysis + "/mi", {engine, "get_ncol", "", "-d", "../.."},
         &refusal_of_target},
        {"-d .. from the target's mi, no PWD: the analysis folder", analysis + "/mi",
         {shell, "-d", "..", "threshold corrp_tfce, M_z, 0.05, 1, quiet"}, nullptr},
        {"-d of the data folder from the link's target, no PWD", analysis, {shell, "-d", "../../data", threshold},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = std::make_pair(kzm_test::folder_snapshot(top), kzm_test::list_folder(top));
        const RunResult r = kzm_test::run_program(c.argv, c.cwd, "", {"PWD"});
        if (c.refusal == nullptr) {
            EXPECT_EQ(r.status, 0) << r.out;
            continue;
        }
        EXPECT_EQ(r.status, 1) << r.out;
        const bool lines = c.argv[0] == shell || c.argv[0] == engine;
        EXPECT_NE(r.out.find(lines ? "w" + *c.refusal + "\nc\n" : "WARNING: " + *c.refusal + ".\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(changed_paths(kzm_test::folder_snapshot(top), before.first), std::vector<std::string>());
        EXPECT_EQ(kzm_test::list_folder(top), before.second);
        EXPECT_FALSE(kzm_test::file_exists(top + "/" + LOCK_FILE));
    }
}

// A refit whose analysis folder is a bind mount (one device number on both
// sides, but no rename crosses the mount) ends whole: its setting aside
// moves the earlier results and the marker through an annex on the mount,
// no annex or staging folder is left, and every reader reads the new fit.
TEST_F(ConcurrentCommands, ARefitOfABindMountedAnalysisFolderEndsWhole)
{
    SharedFolder data(root_, grid_);
    const std::string why_not = data.bind_mount_analysis_folder();
    if (!why_not.empty()) GTEST_SKIP() << why_not;
    const std::string earlier = SharedFolder::fit_of(data.file("analysis_M/M_z.nii.gz"));
    const RunResult refit = data.run(data.shell(REFIT_M));
    ASSERT_EQ(refit.status, 0) << refit.out;
    EXPECT_TRUE(has_line(refit.out, "aSetting aside the results of the earlier fit in analysis_M/earlier_fit"))
        << refit.out;
    EXPECT_NE(SharedFolder::fit_of(data.file("analysis_M/M_z.nii.gz")), earlier);
    for (const char* aside : {"fwe/maxsMinsZ.asc", "corrp_tfce.nii.gz"})
        EXPECT_TRUE(kzm_test::file_exists(data.file("analysis_M/earlier_fit/") + aside)) << aside;
    data.expect_whole({{"M", 0}});
    data.expect_one_fit("M");
    const Readers r = read_model(data, grid_);
    for (const RunResult* reader : {&r.perm, &r.threshold, &r.extract}) EXPECT_EQ(reader->status, 0) << reader->out;
    data.expect_whole({{"M", 3}});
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
        // The data folder's lock is not made in the link's target; the
        // model's lock is there, in its analysis folder.
        EXPECT_FALSE(kzm_test::file_exists(data.elsewhere() + "/analysis_M/" + LOCK_FILE));
        EXPECT_TRUE(kzm_test::file_exists(data.elsewhere() + "/analysis_M/" + Q_MODEL_LOCK_FILE));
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
    const std::string model_lock =
        "wThe lock of the model 'M' cannot be taken ('" + folder + "/analysis_M/.kzm.model.lock': ";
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
        {"ENOLCK:model", data.shell(FIT_M2), "wThe lock of the model 'M2' cannot be taken ('" + folder +
                                                 "/analysis_M2/.kzm.model.lock': ",
         "No locks available)"},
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
        // A fit makes its analysis folder to take the lock in it: nothing
        // else.
        const std::vector<std::string> made = {"analysis_M2/"};
        EXPECT_EQ(changed_paths(kzm_test::folder_snapshot(data.path()), before),
                  c.argv.back() == FIT_M2 ? made : std::vector<std::string>());
        unlink(data.file("analysis_M2/.kzm.model.lock").c_str());
        rmdir(data.file("analysis_M2").c_str());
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
// their locks in one order (that of the folders' identities), whatever the
// order of its arguments: while a
// commit holds the first folder of that order, two runs in opposite orders
// both wait for it holding nothing, so a commit in the second folder goes
// through at once; once the first is free, both end.
TEST_F(ConcurrentCommands, FwemapsTakesTheLocksOfTwoDataFoldersInOneOrder)
{
    SharedFolder one(root_, grid_), two(root_, grid_);
    // The order of the folders' identities.
    struct stat a, b;
    ASSERT_EQ(stat(one.path().c_str(), &a), 0);
    ASSERT_EQ(stat(two.path().c_str(), &b), 0);
    const bool one_first = std::make_pair(a.st_dev, a.st_ino) < std::make_pair(b.st_dev, b.st_ino);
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

// The kinds of sync that a refit or a perm makes, each with the words that
// the `w` line of a run whose sync of that kind failed holds.
enum SyncKind {
    RECORD,           // the analysis folder's record of its data folder, written before the first marker
    RECORD_FOLDER,    // its folder, after its rename
    MARKER,           // the new content of the marker of the fit under way
    MARKER_FOLDER,    // its folder, after its rename
    SETTINGS,         // the settings that a fit step saves
    SETTINGS_FOLDER,  // their folder
    STEP_FILE,        // a file that a fit step wrote
    STEP_FOLDER,      // a folder of those files
    STAGED_SETTINGS,  // the settings staged for a set, or their folder
    SET_STAGED,       // a staged file of a set or a folder of it, before the journal
    SET_JOURNAL,      // the journal, or the staging folder after it
    SET_MOVED,        // a folder after the set's moves
    SET_COMMITTED,    // the staging folder after the journal's removal: the set is in place
};
const struct {
    SyncKind kind;
    const char* what;
    const char* words;
} SYNC_KINDS[] = {
    {RECORD, "the record of the data folder", "the record of its data folder"},
    {RECORD_FOLDER, "the record's folder", "the record of its data folder"},
    {MARKER, "the marker", "marker"},
    {MARKER_FOLDER, "the marker's folder", "marker"},
    {SETTINGS, "the settings of a step", "Couldn't save the model configuration of 'M': '"},
    {SETTINGS_FOLDER, "the settings' folder", "Couldn't save the model configuration of 'M': '"},
    {STEP_FILE, "a file of a step", "step of model 'M' could not be put on the disk: '"},
    {STEP_FOLDER, "a folder of a step", "step of model 'M' could not be put on the disk: '"},
    {STAGED_SETTINGS, "the settings of a set", "Couldn't stage the settings 'kzmqov_params.xml' ('"},
    {SET_STAGED, "a staged file of a set", "could not be put on the disk: '"},
    {SET_JOURNAL, "a set's journal", "; the earlier ones are put back by the next command in that folder"},
    {SET_MOVED, "a folder after a set's moves", "; the earlier ones are put back by the next command in that folder"},
    {SET_COMMITTED, "a set's staging folder after its commit", "are in place, but '"},
};

// Tells the kinds of a run's syncs, in their order (paths with the staging
// folder as "S"), by each path and what came before it: the folder synced
// after a file that was replaced is that file's; a fit step's files come
// before their folders, the first of which is "."; a set's syncs begin with
// its staging folder's, and its last is the one after its commit.
struct SyncKinds {
    explicit SyncKinds(size_t syncs) : count(syncs) {}
    size_t count;  // syncs of the run
    size_t n = 0;
    std::string before;
    bool step_folders = false, in_set = false, journal = false, moved = false;
    SyncKind next(const std::string& path)
    {
        const std::regex marker(".*analysis_M/mi/\\.fit_incomplete\\.[0-9]+\\.[0-9]+\\.tmp"),
            settings(".*kzmqov_params\\.xml\\.[0-9]+\\.[0-9]+\\.tmp"), staged("S/kzmqov_params\\.xml\\..*");
        const std::string previous = before;
        before = path;
        n++;
        const std::regex record(".*analysis_M/\\.kzm\\.data_folder\\.[0-9]+\\.[0-9]+\\.tmp");
        if (std::regex_match(path, record)) return RECORD;
        if (std::regex_match(previous, record)) return RECORD_FOLDER;
        if (std::regex_match(path, marker)) {
            step_folders = false;
            return MARKER;
        }
        if (std::regex_match(previous, marker)) return MARKER_FOLDER;
        if (std::regex_match(path, staged) || std::regex_match(previous, staged)) return STAGED_SETTINGS;
        if (std::regex_match(path, settings)) return SETTINGS;
        if (std::regex_match(previous, settings)) return SETTINGS_FOLDER;
        in_set = in_set || path[0] == 'S';
        if (!in_set) {
            step_folders = step_folders || path == ".";
            return step_folders ? STEP_FOLDER : STEP_FILE;
        }
        if (n == count) return SET_COMMITTED;
        if (path == "S/.journal" || (journal && !moved)) {
            // The journal, then the staging folder that holds it.
            moved = journal;
            journal = true;
            return SET_JOURNAL;
        }
        return moved ? SET_MOVED : SET_STAGED;
    }
};

// The last `w` line of a run's output ("" when there is none).
std::string last_warning(const std::string& out)
{
    std::string found;
    for (const std::string& line : kzm_test::lines_of(out))
        if (!line.empty() && line[0] == 'w') found = line;
    return found;
}

// An EIO at a sync of a refit or of a perm (KZM_TEST_SYNC_ERROR=N, the N-th
// sync of a run that succeeds, counted first with KZM_TEST_SYNC_LOG) ends
// the command with status 1 and a `w` line that names the file or folder
// and the error, in the words of the kind of sync. A refit whose first
// marker was not on the disk yet leaves the earlier fit usable (a perm reads
// it); once it was, the model is refused as a fit that did not end, until
// the setting aside is in place (its last sync: the new fit is read). A
// perm's failures leave the model read. Every sync of a run, each failed in
// a run of its own, would take minutes (a refit makes over a hundred): each
// distinct kind of sync is failed once in each step of the run (the stretch
// between two writes of the marker: the fit's start, a step's end, the next
// step's start), at its first sync there, on a copy of one data folder.
TEST_F(ConcurrentCommands, AnErrorAtAnySyncIsNamedAndTheEarlierFitStaysUsableUntilTheFitBegan)
{
    SharedFolder reference(root_, grid_);
    const std::regex staging("\\.staging\\.[0-9]+\\.[0-9]+\\.tmp");
    const struct {
        const char* line;
        bool fit;
    } commands[] = {{REFIT_M, true}, {"perm 3, M", false}};
    for (const auto& c : commands) {
        // The syncs of a run that succeeds, on a copy.
        std::vector<std::string> synced;
        {
            TempDir copy, logs;
            ASSERT_EQ(kzm_test::run_program({"/bin/cp", "-a", reference.path(), copy.file("data")}).status, 0);
            const RunResult r = reference.run({root_.program("kzm_shell"), "-d", copy.file("data"), c.line},
                                              {"KZM_TEST_SYNC_LOG=" + logs.file("synced")});
            ASSERT_EQ(r.status, 0) << r.out;
            for (const std::string& line : kzm_test::lines_of(kzm_test::read_file(logs.file("synced"))))
                synced.push_back(std::regex_replace(line.substr(line.find(' ') + 1), staging, "S"));
        }
        SyncKinds kinds(synced.size());
        size_t marker_on_disk = 0;  // the sync of the first marker's folder
        int step = 0, unnamed = 0, wrongly_refused = 0;
        std::set<std::pair<int, SyncKind>> tried;
        for (size_t n = 1; n <= synced.size(); n++) {
            const std::string& path = synced[n - 1];
            const SyncKind kind = kinds.next(path);
            if (kind == MARKER) step++;
            if (kind == MARKER_FOLDER && marker_on_disk == 0) marker_on_disk = n;
            if (!tried.insert({step, kind}).second) continue;
            SCOPED_TRACE(std::string(c.line) + ": sync " + std::to_string(n) + " of " +
                         std::to_string(synced.size()) + ", '" + path + "', " + SYNC_KINDS[kind].what);
            TempDir copy;
            const std::string data = copy.file("data");
            ASSERT_EQ(kzm_test::run_program({"/bin/cp", "-a", reference.path(), data}).status, 0);
            const RunResult failed = reference.run({root_.program("kzm_shell"), "-d", data, c.line},
                                                   {"KZM_TEST_SYNC_ERROR=" + std::to_string(n)});
            EXPECT_EQ(failed.status, 1) << failed.out;
            const std::string w = last_warning(failed.out);
            const bool named = std::regex_search(w, std::regex("'[^']+'.*\\(Input/output error\\)")) &&
                               w.find("not writable") == std::string::npos;
            unnamed += named ? 0 : 1;
            EXPECT_TRUE(named) << failed.out;
            EXPECT_NE(w.find(SYNC_KINDS[kind].words), std::string::npos) << failed.out;

            const RunResult reader = reference.run({root_.program("kzm_engine"), "perm", "3,M", "-d", data});
            const bool begun = c.fit && marker_on_disk != 0 && n > marker_on_disk;
            if (!begun || kind == SET_COMMITTED) {
                EXPECT_EQ(reader.status, 0) << reader.out;
                wrongly_refused += reader.status == 0 ? 0 : 1;
            } else {
                EXPECT_EQ(reader.status, 1) << reader.out;
                EXPECT_NE(reader.out.find(NOT_ENDED), std::string::npos) << reader.out;
            }
        }
        printf("[ %s: %zu of its %zu syncs failed in turn; %d named no file and error, %d left a model refused that "
               "should be read ]\n",
               c.line, tried.size(), synced.size(), unnamed, wrongly_refused);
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


