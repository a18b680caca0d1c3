/*
 * Tests the XML settings store behind RuvoKzmConf and RuvoKzmModelConf. Models are filled, saved
 * to kzmqov_params.xml, loaded into a fresh object and compared getter by getter. Hand-written
 * files then check several load cases: partial model entries, unreadable numbers, leading
 * declarations, and refused contents. Each refused case must give its own error code, keep no
 * models and block a later save so the bad file stays byte for byte. The ModelConf and Conf tests
 * at the end check defaults, degrees of freedom, map lists and name rules in memory only.
 */
#include "libkzm1_conf.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <thread>
#include <unistd.h>

using kzm_test::read_file;
using kzm_test::TempDir;
using kzm_test::write_file;

namespace {

// Runs the test body inside a fresh temporary data folder, because the
// configuration lives at the relative path kzmqov_params.xml.
class ConfFolder : public kzm_test::InTempFolder {
protected:
    // Lists the working folder's names, skipping every name that starts with a dot, which drops .
    // and .. along with hidden files. The order is whatever readdir gives, so comparing against a
    // vector is only order-proof when a single entry is expected.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        DIR* d = opendir(".");
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
        return names;
    }
};

// The default file that LoadConf and SaveConf use, relative to the working folder. The tests write
// it to prepare a case and read it to check bytes.
const char* const FILE_NAME = "kzmqov_params.xml";

// Fills every stored member of a model with values unlike the defaults.
void fill_model(RuvoKzmModelConf* m, int k)
{
    // Every value depends on k where it can, so pairing the wrong models after a reload shows up
    // as a mismatch.
    m->SetFolder(("folder_" + std::to_string(k)).c_str());
    m->SetNImputs(50 + k);
    m->SetNPermutations(1000 + k);
    m->SetVoxelMM(3);
    m->SetCorTemplate("cor_2mm");
    m->SetVoxelsMask(123456 + k);
    m->SetNThreads(6);
    m->SetNStudies(17 + k);
    m->SetPermOnlyMeta(true);
    // Alternates by k: models 0 and 2 get true and model 1 gets false, so both boolean values go
    // through the round trip.
    m->SetAccurateHeterogeneity(k % 2 == 0);
    m->SetMleCoefSmooth(0.5f);
    m->SetMleTau2Smooth(0.25f + k);
    m->SetMleTau2Scale(1.5f);
    m->SetMleNLeaveOneOut(4);
    m->SetPermTmpFolder("/tmp/perm");
    m->SetVartMaxIters(77);
    m->SetVartTol(0.001f);
    m->SetVartLearningScale(3.0f);
    m->SetVar1("age");
    // Var2 and Var4 stay empty to check that empty strings survive a save and load; the layout
    // test shows they are written as self-closing elements.
    m->SetVar2("");
    // Holds & and < >, which the XML writer must escape and the reader must unescape for the
    // strings to compare equal.
    m->SetVar3("dose & <mg>");
    m->SetVar4("");
    m->SetFilter("patients");
    // Five hypothesis weights including a negative, a fraction and a zero; expect_same compares
    // exactly these five slots.
    m->SetHyp(1.0f, -1.0f, 0.1f, 0.0f, 2.5f);
    m->AddMap("analysis_x/x_z", 0);
    m->AddMap("analysis_x/x", 0);
    m->AddMask(("mask_" + std::to_string(k)).c_str(), 0);
}

// Compares every getter the file stores, with GetPermTmpFolder as the one exception. Maps and
// masks are compared as whole lists, so their order must survive too.
void expect_same(RuvoKzmModelConf* a, RuvoKzmModelConf* b)
{
    EXPECT_STREQ(a->GetName(), b->GetName());
    EXPECT_STREQ(a->GetFolder(), b->GetFolder());
    EXPECT_EQ(a->GetNImputs(), b->GetNImputs());
    EXPECT_EQ(a->GetNPermutations(), b->GetNPermutations());
    EXPECT_EQ(a->GetVoxelMM(), b->GetVoxelMM());
    EXPECT_STREQ(a->GetCorTemplate(), b->GetCorTemplate());
    EXPECT_EQ(a->GetVoxelsMask(), b->GetVoxelsMask());
    EXPECT_EQ(a->GetNThreads(), b->GetNThreads());
    EXPECT_EQ(a->GetNStudies(), b->GetNStudies());
    EXPECT_EQ(a->PermOnlyMeta(), b->PermOnlyMeta());
    EXPECT_EQ(a->AccurateHeterogeneity(), b->AccurateHeterogeneity());
    EXPECT_EQ(a->GetMleCoefSmooth(), b->GetMleCoefSmooth());
    EXPECT_EQ(a->GetMleTau2Smooth(), b->GetMleTau2Smooth());
    EXPECT_EQ(a->GetMleTau2Scale(), b->GetMleTau2Scale());
    EXPECT_EQ(a->GetMleNLeaveOneOut(), b->GetMleNLeaveOneOut());
    EXPECT_EQ(a->GetVartMaxIters(), b->GetVartMaxIters());
    EXPECT_EQ(a->GetVartTol(), b->GetVartTol());
    EXPECT_EQ(a->GetVartLearningScale(), b->GetVartLearningScale());
    EXPECT_STREQ(a->GetVar1(), b->GetVar1());
    EXPECT_STREQ(a->GetVar2(), b->GetVar2());
    EXPECT_STREQ(a->GetVar3(), b->GetVar3());
    EXPECT_STREQ(a->GetVar4(), b->GetVar4());
    EXPECT_STREQ(a->GetFilter(), b->GetFilter());
    for (int i = 0; i < 5; i++) EXPECT_EQ(a->GetHyp()[i], b->GetHyp()[i]) << i;
    EXPECT_EQ(a->GetMaps(), b->GetMaps());
    EXPECT_EQ(a->GetMasks(), b->GetMasks());
}

// A model entry as a hand-edited file may hold it: only some children.
const char* const PARTIAL_MODEL =
    "<RuvoKzm_parameters>\n"
    "  <Global_parameters><CorrelationTemplate>cor</CorrelationTemplate>"
    "<VoxelMM>4</VoxelMM><nThreads>3</nThreads></Global_parameters>\n"
    "  <Model Name=\"short\">\n"
    "    <nImputs>20</nImputs>\n"
    "    <Var1>age</Var1>\n"
    "    <Maps><Map>analysis_short/short</Map></Maps>\n"
    "  </Model>\n"
    "</RuvoKzm_parameters>\n";

TEST_F(ConfFolder, RoundTripOfSeveralModelsKeepsEveryStoredMember)
{
    RuvoKzmConf conf;
    conf.SetVoxelMM(3);
    conf.SetCorTemplate("cor_3mm");
    ASSERT_TRUE(conf.SetNThreads(5));
    // The names are added out of byte order so that the sorted order after loading is visible.
    for (const char* name : {"zeta", "Alpha", "mid"}) ASSERT_EQ(conf.AddNewModel(name), 0);
    // Uses the in-memory index as k, so each model gets distinct values whatever order the set
    // keeps before saving.
    for (int i = 0; i < conf.GetNModels(); i++) fill_model(conf.GetModelConf(i), i);
    ASSERT_EQ(conf.SaveConf(), 0);

    RuvoKzmConf back;
    ASSERT_EQ(back.LoadConf(), 0);
    EXPECT_EQ(back.GetVoxelMM(), 3);
    EXPECT_EQ(back.GetNThreads(), 5);
    EXPECT_STREQ(back.GetCorTemplate(), "cor_3mm");
    ASSERT_EQ(back.GetNModels(), 3);
    // Byte-wise name order: upper case before lower case.
    const char* order[] = {"Alpha", "mid", "zeta"};
    for (int i = 0; i < 3; i++) {
        ASSERT_STREQ(back.GetModelConf(i)->GetName(), order[i]);
        // The original is looked up by name, because its index need not match the loaded, sorted
        // index.
        expect_same(conf.GetModelConf(order[i]), back.GetModelConf(i));
        EXPECT_STREQ(back.GetModelConf(i)->GetPermTmpFolder(), "");  // never stored
    }
    // Saving what was loaded gives the same file.
    std::string first = read_file(FILE_NAME);
    ASSERT_EQ(back.SaveConf(), 0);
    EXPECT_EQ(read_file(FILE_NAME), first);
    // No temporary file stays behind.
    EXPECT_EQ(entries(), std::vector<std::string>{FILE_NAME});
}

// Pins the exact bytes: four-space indent, globals first, then each model's children in a fixed
// order.
TEST_F(ConfFolder, FileLayoutIsTheDocumentedOne)
{
    RuvoKzmConf conf;
    conf.SetVoxelMM(2);
    conf.SetNThreads(8);
    // The model is added after the global settings are set, so its VoxelMM 2 and nThreads 8 are
    // copied from them. Its folder defaults to analysis_ plus the name.
    ASSERT_EQ(conf.AddNewModel("A"), 0);
    RuvoKzmModelConf* m = conf.GetModelConf("A");
    m->SetVar1("age");
    m->AddMap("m1", 0);
    ASSERT_EQ(conf.SaveConf(), 0);
    // VartTol 0.01f prints as 0.0099999998, enough digits to read back as the same float. The file
    // contains no PermTmpFolder element.
    EXPECT_EQ(read_file(FILE_NAME),
              "<RuvoKzm_parameters>\n"
              "    <Global_parameters>\n"
              "        <CorrelationTemplate/>\n"
              "        <VoxelMM>2</VoxelMM>\n"
              "        <nThreads>8</nThreads>\n"
              "    </Global_parameters>\n"
              "    <Model Name=\"A\">\n"
              "        <Folder>analysis_A</Folder>\n"
              "        <nImputs>0</nImputs>\n"
              "        <nPermutations>0</nPermutations>\n"
              "        <VoxelMM>2</VoxelMM>\n"
              "        <CorrelationTemplate/>\n"
              "        <VoxelsMask>0</VoxelsMask>\n"
              "        <nThreads>8</nThreads>\n"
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
              "        <Var1>age</Var1>\n"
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
              "            <Map>m1</Map>\n"
              "        </Maps>\n"
              "        <Masks/>\n"
              "    </Model>\n"
              "</RuvoKzm_parameters>\n");
}

TEST_F(ConfFolder, DeclarationAndCommentsBeforeTheRootAreSkipped)
{
    write_file(FILE_NAME, std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                      "<!-- written by hand -->\n") +
                              PARTIAL_MODEL);
    RuvoKzmConf conf;
    ASSERT_EQ(conf.LoadConf(), 0);
    // The values come from PARTIAL_MODEL's global block, showing parsing began at the root element
    // after the skipped lines.
    EXPECT_EQ(conf.GetNModels(), 1);
    EXPECT_EQ(conf.GetVoxelMM(), 4);
    EXPECT_EQ(conf.GetNThreads(), 3);
    EXPECT_STREQ(conf.GetCorTemplate(), "cor");
}

TEST_F(ConfFolder, MissingOptionalChildrenTakeDefaultsAndSurviveASave)
{
    write_file(FILE_NAME, PARTIAL_MODEL);
    RuvoKzmConf conf;
    ASSERT_EQ(conf.LoadConf(), 0);
    RuvoKzmModelConf* m = conf.GetModelConf("short");
    ASSERT_NE(m, nullptr);
    // The expected model is built standalone with only the three values the file gives. Every
    // other member must therefore equal the constructor default. This includes VoxelMM and
    // nThreads, so a loaded model does not take the file's global 4 and 3.
    RuvoKzmModelConf defaults("short");
    defaults.SetNImputs(20);
    defaults.SetVar1("age");
    defaults.AddMap("analysis_short/short", 0);
    expect_same(&defaults, m);

    // Saving writes the defaults out explicitly, and reloading must reproduce the same model.
    ASSERT_EQ(conf.SaveConf(), 0);
    RuvoKzmConf back;
    ASSERT_EQ(back.LoadConf(), 0);
    ASSERT_NE(back.GetModelConf("short"), nullptr);
    expect_same(&defaults, back.GetModelConf("short"));
}

TEST_F(ConfFolder, UnreadableNumbersKeepTheirDefaultAndWarn)
{
    write_file(FILE_NAME,
               "<RuvoKzm_parameters><Global_parameters><VoxelMM>two</VoxelMM></Global_parameters>"
               "<Model Name=\"m\"><nImputs>50</nImputs><nStudies>12x</nStudies>"
               "<VartTol>small</VartTol><MleTau2Scale> 0.5 </MleTau2Scale>"
               "<PermOnlyMeta>yes</PermOnlyMeta><AccurateHeterogeneity>1</AccurateHeterogeneity>"
               "</Model></RuvoKzm_parameters>");
    RuvoKzmConf conf;
    testing::internal::CaptureStderr();
    ASSERT_EQ(conf.LoadConf(), 0);
    std::string err = testing::internal::GetCapturedStderr();
    RuvoKzmModelConf* m = conf.GetModelConf("m");
    ASSERT_NE(m, nullptr);
    // 'two' is refused, so VoxelMM keeps its default of 2.
    EXPECT_EQ(conf.GetVoxelMM(), 2);
    EXPECT_EQ(m->GetNImputs(), 50);       // the element before keeps its own value
    EXPECT_EQ(m->GetNStudies(), 2);       // not 50, and not 12
    EXPECT_FLOAT_EQ(m->GetVartTol(), 0.01f);
    EXPECT_FLOAT_EQ(m->GetMleTau2Scale(), 0.5f);
    // "yes" is no boolean value and warns, keeping false, while "1" is read as true.
    EXPECT_FALSE(m->PermOnlyMeta());
    EXPECT_TRUE(m->AccurateHeterogeneity());
    // Each refused element is named in single quotes on standard error.
    for (const char* element : {"VoxelMM", "nStudies", "VartTol", "PermOnlyMeta"})
        EXPECT_NE(err.find(std::string("'") + element + "'"), std::string::npos) << err;
    EXPECT_EQ(err.find("MleTau2Scale"), std::string::npos) << err;

    // A number setting is read whole and must be finite; an empty element
    // is no value either, and keeps the default without a word.
    const struct {
        const char* text;
        bool warned;
    } cells[] = {{"3O", true}, {"nan", true}, {"inf", true}, {"1e999", true}, {"NA", true}, {"", false}};
    for (const auto& c : cells) {
        SCOPED_TRACE(c.text);
        write_file(FILE_NAME, std::string("<RuvoKzm_parameters><Global_parameters/><Model Name=\"m\"><VartTol>") +
                                  c.text + "</VartTol></Model></RuvoKzm_parameters>");
        RuvoKzmConf again;
        testing::internal::CaptureStderr();
        ASSERT_EQ(again.LoadConf(), 0);
        err = testing::internal::GetCapturedStderr();
        // 0.01f is the constructor default, so each case must leave VartTol untouched.
        EXPECT_FLOAT_EQ(again.GetModelConf("m")->GetVartTol(), 0.01f);
        EXPECT_EQ(err.find(std::string("element 'VartTol' holds '") + c.text + "'") != std::string::npos, c.warned)
            << err;
    }
}

// Files that must neither load nor be replaced by a save.
TEST_F(ConfFolder, FailedLoadsGiveTheirCodeAndLeaveTheFileUntouched)
{
    // good_model is placed first in most cases, so a valid model that was read before the faulty
    // part must still be dropped.
    const std::string good_model = "<Model Name=\"keep\"><nImputs>5</nImputs></Model>";
    struct Case {
        const char* what;
        std::string text;
        int code;
    } cases[] = {
        {"not well-formed", "<RuvoKzm_parameters><Model Name=\"a\">", KZM_CONF_UNREADABLE},
        {"empty file", "", KZM_CONF_UNREADABLE},
        {"older root", "<RuvoKzmConf_parameters>" + good_model + "</RuvoKzmConf_parameters>",
         KZM_CONF_OLD_FORMAT},
        {"model without name",
         "<RuvoKzm_parameters>" + good_model + "<Model><nImputs>3</nImputs></Model>"
         "</RuvoKzm_parameters>",
         KZM_CONF_BAD_MODEL},
        {"name with a slash",
         "<RuvoKzm_parameters>" + good_model + "<Model Name=\"a/b\"/></RuvoKzm_parameters>",
         KZM_CONF_BAD_MODEL},
        {"name dot dot",
         "<RuvoKzm_parameters>" + good_model + "<Model Name=\"..\"/></RuvoKzm_parameters>",
         KZM_CONF_BAD_MODEL},
        {"absolute folder",
         "<RuvoKzm_parameters>" + good_model +
             "<Model Name=\"b\"><Folder>/etc</Folder></Model></RuvoKzm_parameters>",
         KZM_CONF_BAD_MODEL},
        {"folder leaving the data folder",
         "<RuvoKzm_parameters>" + good_model +
             "<Model Name=\"b\"><Folder>x/../../y</Folder></Model></RuvoKzm_parameters>",
         KZM_CONF_BAD_MODEL},
        {"the same name twice",
         "<RuvoKzm_parameters>" + good_model + good_model + "</RuvoKzm_parameters>",
         KZM_CONF_BAD_MODEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(FILE_NAME, c.text);
        RuvoKzmConf conf;
        testing::internal::CaptureStderr();
        EXPECT_EQ(conf.LoadConf(), c.code);
        testing::internal::GetCapturedStderr();
        // A refused file leaves no models at all, not the ones parsed before the error.
        EXPECT_EQ(conf.GetNModels(), 0);
        // Adding a model still works after a failed load, but saving is refused. The file on disk
        // must keep the exact text it had.
        EXPECT_EQ(conf.AddNewModel("new"), 0);
        EXPECT_EQ(conf.SaveConf(), KZM_CONF_NOT_WRITTEN);
        EXPECT_EQ(read_file(FILE_NAME), c.text);
    }
}

TEST_F(ConfFolder, MissingFileGivesMinusOne)
{
    RuvoKzmConf conf;
    // A file that does not exist gets the same code as one that cannot be parsed.
    EXPECT_EQ(conf.LoadConf(), KZM_CONF_UNREADABLE);
}

TEST_F(ConfFolder, FolderNamesWithDotsInsideAreAccepted)
{
    write_file(FILE_NAME, "<RuvoKzm_parameters><Model Name=\"a..b\"/>"
                          "<Model Name=\"c\"><Folder>sub/analysis_c</Folder></Model>"
                          "</RuvoKzm_parameters>");
    RuvoKzmConf conf;
    ASSERT_EQ(conf.LoadConf(), 0);
    // Only the exact names . and .. are refused; dots inside a name are kept. A relative folder
    // with a subfolder is accepted because it stays inside the data folder.
    EXPECT_STREQ(conf.GetModelConf("a..b")->GetFolder(), "analysis_a..b");
    EXPECT_STREQ(conf.GetModelConf("c")->GetFolder(), "sub/analysis_c");
}

TEST_F(ConfFolder, ModelsAlreadyInTheSetStayWhenAFileIsLoaded)
{
    write_file(FILE_NAME, PARTIAL_MODEL);
    RuvoKzmConf conf;
    // The model "short" exists before loading.
    ASSERT_EQ(conf.AddNewModel("short"), 0);
    RuvoKzmModelConf* mine = conf.GetModelConf("short");
    ASSERT_EQ(conf.AddNewModel("other"), 0);
    // Loading keeps the existing object, so the pointer must not change. Its nImputs stays 0
    // rather than the file's 20. "other" survives, giving two models.
    ASSERT_EQ(conf.LoadConf(), 0);
    EXPECT_EQ(conf.GetNModels(), 2);
    EXPECT_EQ(conf.GetModelConf("short"), mine);
    EXPECT_EQ(mine->GetNImputs(), 0);
}

TEST_F(ConfFolder, SaveThatCannotBeWrittenGivesMinusTwoAndKeepsTheOldFile)
{
    write_file(FILE_NAME, PARTIAL_MODEL);
    RuvoKzmConf conf;
    ASSERT_EQ(conf.LoadConf(), 0);
    // The target folder does not exist, so writing fails. The default file keeps PARTIAL_MODEL's
    // bytes.
    EXPECT_EQ(conf.SaveConf("no/such/folder/kzmqov_params.xml"), KZM_CONF_NOT_WRITTEN);
    EXPECT_EQ(read_file(FILE_NAME), PARTIAL_MODEL);
}

TEST(ModelConf, DefaultsAndDegreesOfFreedom)
{
    RuvoKzmModelConf m("A");
    EXPECT_STREQ(m.GetFolder(), "analysis_A");
    EXPECT_EQ(m.GetVoxelMM(), 2);
    EXPECT_EQ(m.GetNStudies(), 2);
    EXPECT_EQ(m.GetVartMaxIters(), 30);
    EXPECT_FLOAT_EQ(m.GetVartTol(), 0.01f);
    EXPECT_FLOAT_EQ(m.GetVartLearningScale(), 2.0f);
    m.SetNStudies(10);
    // With 10 studies and no variables the degrees of freedom are 10 - 1 = 9.
    EXPECT_EQ(m.GetDF(), 9.0f);
    m.SetVar1("age");
    m.SetVar3("dose");
    // Each non-empty variable takes one more degree: 10 - 1 - 2 = 7. The empty Var2 and Var4 are
    // not counted.
    EXPECT_EQ(m.GetDF(), 7.0f);
}

TEST(ModelConf, MapListRegistration)
{
    RuvoKzmModelConf m("A");
    EXPECT_EQ(m.AddMap("x", 0), 0);
    // Adding an existing map with 0 is refused and leaves the list as it was.
    EXPECT_EQ(m.AddMap("x", 0), -1);
    EXPECT_EQ(m.GetMaps(), (std::list<std::string>{"x"}));
    EXPECT_EQ(m.AddMap("y", 0), 0);
    // With 1 an existing name is accepted and moved to the end, turning {x, y} into {y, x}.
    EXPECT_EQ(m.AddMap("x", 1), 0);
    EXPECT_EQ(m.GetMaps(), (std::list<std::string>{"y", "x"}));
    EXPECT_EQ(m.MapExists("y"), 1);
    EXPECT_EQ(m.MapExists("z"), 0);
    EXPECT_EQ(m.AddMask("r", 0), 0);
    EXPECT_EQ(m.MaskExists("r"), 1);
    // Masks are a separate list from maps, so the map "x" is not a mask.
    EXPECT_EQ(m.MaskExists("x"), 0);
    EXPECT_EQ(m.RemoveMap("y"), 0);
    // Removing a name that is already gone gives -1.
    EXPECT_EQ(m.RemoveMap("y"), -1);
    // A re-added map goes to the end of the list.
    EXPECT_EQ(m.AddMap("y", 0), 0);
    EXPECT_EQ(m.GetMaps(), (std::list<std::string>{"x", "y"}));
    // A copy keeps its own list: changes to one leave the other as it was.
    RuvoKzmModelConf copy = m;
    EXPECT_EQ(copy.AddMap("x", 1), 0);
    EXPECT_EQ(copy.RemoveMap("y"), 0);
    EXPECT_EQ(copy.GetMaps(), (std::list<std::string>{"x"}));
    EXPECT_EQ(m.GetMaps(), (std::list<std::string>{"x", "y"}));
    EXPECT_EQ(m.MapExists("y"), 1);
}

TEST(Conf, NewModelsTakeTheGlobalSettingsAndNamesAreChecked)
{
    RuvoKzmConf conf;
    // hardware_concurrency may return 0, hence the floor of 1 thread.
    EXPECT_EQ(conf.GetNThreads(), std::max(1, (int)std::thread::hardware_concurrency()));
    EXPECT_EQ(conf.GetVoxelMM(), 2);
    // Zero threads is refused, and the setter reports this by returning false.
    EXPECT_FALSE(conf.SetNThreads(0));
    EXPECT_TRUE(conf.SetNThreads(3));
    conf.SetVoxelMM(4);
    conf.SetCorTemplate("cor4");
    ASSERT_EQ(conf.AddNewModel("m"), 0);
    EXPECT_EQ(conf.AddNewModel("m"), -1);
    RuvoKzmModelConf* m = conf.GetModelConf("m");
    // A new model copies the global thread count, voxel size and template as they are when it is
    // added.
    EXPECT_EQ(m->GetNThreads(), 3);
    EXPECT_EQ(m->GetVoxelMM(), 4);
    EXPECT_STREQ(m->GetCorTemplate(), "cor4");
    // Refused names are: empty, . and .., one with a slash, one starting with a dash, and one
    // holding a tab.
    for (const char* bad : {"", ".", "..", "a/b", "-x", "tab\there"})
        EXPECT_EQ(conf.AddNewModel(bad), -1) << bad;
    EXPECT_EQ(conf.GetNModels(), 1);
    EXPECT_EQ(conf.GetModelConf("absent"), nullptr);
    // With a single model, index 1 is out of range and gives nullptr rather than failing.
    EXPECT_EQ(conf.GetModelConf(1), nullptr);
}

}  // namespace
