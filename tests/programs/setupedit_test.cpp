// setupedit as a process: the staged program in a temporary data folder with
// its own older configuration file ruvokzm_params.xml.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "testkit.h"

using kzm_test::read_file;
using kzm_test::TempDir;
using kzm_test::write_file;

namespace {

const char* const CONF = "ruvokzm_params.xml";

const char* const LOAD_FAILED =
    "Couldn't load configuration file.\nPlease check that you've already run preprocessing\n"
    "and that you're on the correct folder.\nAborting...\n";

kzm_test::RunResult setupedit(const TempDir& dir, const std::vector<std::string>& args,
                              const std::vector<std::string>& env = {})
{
    // The test build reads the fault-injection variables (Q_hooks.h).
    std::vector<std::string> argv = {env.empty() ? kzm_test::staged_program("setupedit")
                                                 : kzm_test::hooked_program("setupedit")};
    argv.insert(argv.end(), args.begin(), args.end());
    return kzm_test::run_program(argv, dir.path(), "", env);
}

// A model entry with every child the older classes require, as the current
// configuration writes it (with its region-mask list).
std::string model_entry(const std::string& name, const std::string& maps,
                        const std::string& omit = "")
{
    const std::vector<std::pair<std::string, std::string>> children = {
        {"Folder", "analysis_" + name}, {"nImputs", "20"}, {"nPermutations", "0"},
        {"VoxelMM", "2"}, {"CorrelationTemplate", "cor_2mm"}, {"VoxelsMask", "1234"},
        {"nThreads", "4"}, {"nStudies", "12"}, {"PermOnlyMeta", "false"},
        {"AccurateHeterogeneity", "1"}, {"MleCoefSmooth", "1"}, {"MleTau2Smooth", "1"},
        {"MleTau2Scale", "1"}, {"MleNLeaveOneOut", "1"}, {"VartMaxIterations", "30"},
        {"VartTol", "0.0099999998"}, {"VartLearningScale", "2"}, {"Var1", "age"}, {"Var2", ""},
        {"Var3", ""}, {"Var4", ""}, {"Filter", ""}, {"Hypothesis1", "1"}, {"Hypothesis2", "0"},
        {"Hypothesis3", "0"}, {"Hypothesis4", "0"}, {"Hypothesis5", "0"}};
    std::string s = "<Model Name=\"" + name + "\">";
    for (const auto& c : children)
        if (c.first != omit) s += "<" + c.first + ">" + c.second + "</" + c.first + ">";
    if (omit != "Maps") s += "<Maps>" + maps + "</Maps>";
    return s + "<Masks><Mask>roi</Mask></Masks></Model>";
}

std::string conf_with(const std::string& models)
{
    return "<RuvoKzm_parameters><Global_parameters><CorrelationTemplate>cor_4mm"
           "</CorrelationTemplate><VoxelMM>4</VoxelMM><nThreads>6</nThreads>"
           "</Global_parameters>" +
           models + "</RuvoKzm_parameters>";
}

// The texts of the "Map" children of the named model, in file order.
std::vector<std::string> maps_of(const std::string& path, const char* model)
{
    tinyxml2::XMLDocument doc;
    EXPECT_EQ(doc.LoadFile(path.c_str()), tinyxml2::XML_SUCCESS);
    std::vector<std::string> maps;
    for (tinyxml2::XMLElement* m = doc.RootElement()->FirstChildElement("Model"); m;
         m = m->NextSiblingElement("Model")) {
        if (std::string(m->Attribute("Name")) != model) continue;
        for (tinyxml2::XMLElement* e = m->FirstChildElement("Maps")->FirstChildElement("Map"); e;
             e = e->NextSiblingElement("Map"))
            maps.push_back(e->GetText());
    }
    return maps;
}

TEST(Setupedit, WithoutAReadableConfigurationNothingIsWritten)
{
    struct Case {
        const char* name;
        const char* file;  // nullptr: no file
    };
    const Case cases[] = {
        {"no file", nullptr},
        {"not well-formed", "<RuvoKzm_parameters><Model>"},
        {"the newer root element", "<RuvoKzmConf_parameters></RuvoKzmConf_parameters>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.file) write_file(dir.file(CONF), c.file);
        const kzm_test::RunResult r = setupedit(dir, {"MyModel"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, LOAD_FAILED);
        if (c.file)
            EXPECT_EQ(read_file(dir.file(CONF)), c.file);
        else
            EXPECT_FALSE(kzm_test::file_exists(dir.file(CONF)));
    }
}

// Without a name the model "test" is made with the older defaults (folder
// subgroup_test, one thread) and the set's voxel size and template.
TEST(Setupedit, CreatesTheModelTestInAFileWithoutModels)
{
    TempDir dir;
    write_file(dir.file(CONF), conf_with(""));
    const kzm_test::RunResult r = setupedit(dir, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");  // no lookup message on success
    EXPECT_EQ(read_file(dir.file(CONF)),
              "<RuvoKzm_parameters>\n"
              "    <Global_parameters>\n"
              "        <CorrelationTemplate>cor_4mm</CorrelationTemplate>\n"
              "        <VoxelMM>4</VoxelMM>\n"
              "        <nThreads>6</nThreads>\n"
              "    </Global_parameters>\n"
              "    <Model Name=\"test\">\n"
              "        <Folder>subgroup_test</Folder>\n"
              "        <nImputs>0</nImputs>\n"
              "        <nPermutations>0</nPermutations>\n"
              "        <VoxelMM>4</VoxelMM>\n"
              "        <CorrelationTemplate>cor_4mm</CorrelationTemplate>\n"
              "        <VoxelsMask>0</VoxelsMask>\n"
              "        <nThreads>1</nThreads>\n"
              "        <nStudies>2</nStudies>\n"
              "        <PermOnlyMeta>false</PermOnlyMeta>\n"
              "        <AccurateHeterogeneity>false</AccurateHeterogeneity>\n"
              "        <MleCoefSmooth>1</MleCoefSmooth>\n"
              "        <MleTau2Smooth>1</MleTau2Smooth>\n"
              "        <MleTau2Scale>1</MleTau2Scale>\n"
              "        <MleNLeaveOneOut>1</MleNLeaveOneOut>\n"
              "        <VartMaxIterations>30</VartMaxIterations>\n"
              "        <VartTol>0.0099999998</VartTol>\n"
              "        <VartLearningScale>2</VartLearningScale>\n"
              "        <Var1/>\n"
              "        <Var2/>\n"
              "        <Var3/>\n"
              "        <Var4/>\n"
              "        <Filter/>\n"
              "        <Hypothesis1>0</Hypothesis1>\n"
              "        <Hypothesis2>0</Hypothesis2>\n"
              "        <Hypothesis3>0</Hypothesis3>\n"
              "        <Hypothesis4>0</Hypothesis4>\n"
              "        <Hypothesis5>0</Hypothesis5>\n"
              "        <Maps>\n"
              "            <Map>mi/coeff.nii.gz</Map>\n"
              "            <Map>mi/tau2.nii.gz</Map>\n"
              "        </Maps>\n"
              "    </Model>\n"
              "</RuvoKzm_parameters>\n");
}

// A name that kzm_shell would not have made (one file-name component in the
// safe form of the command language, at most 64 characters) is refused with
// the check that kzm_shell applies to its own, and the file stays as it was,
// also when it holds an entry of that name; the longest name is taken.
TEST(Setupedit, NamesThatKzmShellWouldNotMakeAreRefused)
{
    struct Case {
        std::string name;
        const char* reason;  // nullptr: taken
    };
    const Case cases[] = {
        {"", "it is empty"},
        {"..", "it names a folder itself"},
        {".", "it names a folder itself"},
        {"-x", "it begins with '-'"},
        {"../x", "it holds '/' or a control character"},
        {"a/b", "it holds '/' or a control character"},
        {"tab\tname", "it holds '/' or a control character"},
        {"my model", "it holds a blank"},
        {"a*b", "it holds one of the characters \"/|<=>[\\]&'*+!?,:;"},
        {"a;b", "it holds one of the characters \"/|<=>[\\]&'*+!?,:;"},
        {std::string(300, 'm'), "it is longer than 64 characters"},
        {std::string(65, 'm'), "it is longer than 64 characters"},
        {std::string(64, 'm'), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string before = conf_with(model_entry("../x", "<Map>x</Map>"));
        write_file(dir.file(CONF), before);
        const kzm_test::RunResult r = setupedit(dir, {c.name});
        if (c.reason == nullptr) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(maps_of(dir.file(CONF), c.name.c_str()),
                      (std::vector<std::string>{"mi/coeff.nii.gz", "mi/tau2.nii.gz"}));
            continue;
        }
        EXPECT_EQ(r.status, 254);
        EXPECT_EQ(r.err, "Model name '" + c.name + "' cannot be used as a file name: " + c.reason +
                             ". Aborting...\n");
        EXPECT_EQ(read_file(dir.file(CONF)), before);
    }
}

// An existing entry (here one written by the current classes) keeps its
// settings and its maps in place; a second run adds no second copy.
TEST(Setupedit, AnExistingModelKeepsOneCopyOfEachMap)
{
    TempDir dir;
    write_file(dir.file(CONF), conf_with(model_entry("B", "<Map>b_z</Map>") +
                                         model_entry("MyModel", "<Map>mi/tau2.nii.gz</Map>"
                                                                "<Map>MyModel_z</Map>")));
    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE(run);
        const kzm_test::RunResult r = setupedit(dir, {"MyModel"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err,
                  "There's already an existing model with name 'MyModel'. Data will be overwritten.\n");
        EXPECT_EQ(maps_of(dir.file(CONF), "MyModel"),
                  (std::vector<std::string>{"mi/tau2.nii.gz", "MyModel_z", "mi/coeff.nii.gz"}));
        EXPECT_EQ(maps_of(dir.file(CONF), "B"), std::vector<std::string>{"b_z"});
    }
    const std::string text = read_file(dir.file(CONF));
    for (const char* kept : {"<Folder>analysis_MyModel</Folder>", "<nImputs>20</nImputs>",
                             "<VoxelsMask>1234</VoxelsMask>", "<nThreads>4</nThreads>",
                             "<AccurateHeterogeneity>true</AccurateHeterogeneity>",
                             "<Var1>age</Var1>", "<Hypothesis1>1</Hypothesis1>"})
        EXPECT_NE(text.find(kept), std::string::npos) << kept;
}

// The rewrite would drop an entry that cannot be read, so the file stays as
// it was and the run fails.
TEST(Setupedit, AFileWithAnEntryThatCannotBeReadIsNotSavedOver)
{
    struct Case {
        const char* name;
        std::string entry;
        const char* message;
    };
    std::string unreadable = model_entry("Bad", "", "nImputs");
    unreadable.replace(unreadable.find("<nPermutations>"), 0, "<nImputs>many</nImputs>");
    const Case cases[] = {
        {"no Maps", model_entry("Bad", "", "Maps"),
         "Model 'Bad' (line 1): element 'Maps' is missing; the entry is left out\n"},
        {"no Folder", model_entry("Bad", "", "Folder"),
         "Model 'Bad' (line 1): element 'Folder' is missing; the entry is left out\n"},
        {"a number that is none", unreadable,
         "Model 'Bad' (line 1): element 'nImputs' does not hold a value of its kind; the entry "
         "is left out\n"},
        {"a name given twice", model_entry("Good", "<Map>x</Map>"),
         "Model 'Good' (line 1): a second entry of that name; the entry is left out\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string before = conf_with(c.entry + model_entry("Good", ""));
        write_file(dir.file(CONF), before);
        const kzm_test::RunResult r = setupedit(dir, {"Good"});
        EXPECT_EQ(r.status, 253);
        EXPECT_EQ(r.err, std::string(c.message) +
                             "There's already an existing model with name 'Good'. Data will be "
                             "overwritten.\nCouldn't save configuration file "
                             "'ruvokzm_params.xml'; it is left as it was.\n");
        EXPECT_EQ(read_file(dir.file(CONF)), before);
    }
}

// The new file is synced before its rename, and its folder after it, by
// the library's syncs: an EIO injected at either (the test build) ends the
// edit with status -3 and a message that names the file or the folder and
// the error. A file whose own sync failed is left as it was; when the
// folder's failed the new file is in place, and the message says it may not
// be on the disk.
TEST(Setupedit, AnErrorAtASyncIsNamedAndTheFileKeptUntilItsRename)
{
    const struct {
        int failing;  // 1: the new file; 2: its folder
        const char* said;
        bool replaced;
    } cases[] = {
        {1, "Couldn't save configuration file 'ruvokzm_params.xml': 'ruvokzm_params.xml' (Input/output error) "
            "cannot be synced; it is left as it was.\n",
         false},
        {2, "Couldn't save configuration file 'ruvokzm_params.xml': '.' (Input/output error) cannot be synced: the "
            "new 'ruvokzm_params.xml' is in place, but may not be on the disk.\n",
         true},
    };
    const std::string before = conf_with(model_entry("Old", ""));
    {
        // Without a fault the edit syncs the file, then the folder.
        TempDir dir, logs;
        write_file(dir.file(CONF), before);
        ASSERT_EQ(setupedit(dir, {"New"}, {"KZM_TEST_SYNC_LOG=" + logs.file("synced")}).status, 0);
        const std::vector<std::string> synced = kzm_test::lines_of(read_file(logs.file("synced")));
        ASSERT_EQ(synced.size(), 2u);
        EXPECT_NE(synced[0].find(" ruvokzm_params.xml."), std::string::npos) << synced[0];
        EXPECT_EQ(synced[1].substr(synced[1].find(' ')), " .");
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        TempDir dir;
        write_file(dir.file(CONF), before);
        const kzm_test::RunResult r = setupedit(dir, {"New"}, {"KZM_TEST_SYNC_ERROR=" + std::to_string(c.failing)});
        EXPECT_EQ(r.status, 253);
        EXPECT_EQ(r.err, c.said);
        EXPECT_EQ(read_file(dir.file(CONF)) != before, c.replaced);
        EXPECT_EQ(kzm_test::list_folder(dir.path()), std::vector<std::string>{CONF});
    }
}

}  // namespace
