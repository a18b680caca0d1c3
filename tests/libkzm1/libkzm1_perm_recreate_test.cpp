// Recreation of subject-level studies from a correlation template and a
// neighbour index file, and the drawing of the permutations.
#include "libkzm1_perm_recreate.h"

#include <gtest/gtest.h>

#include "Q_status.h"
#include "Q_stats.h"
#include "Q_table.h"
#include "libkzm.h"
#include "libkzm1_indiv_impute.h"
#include "libkzm1_state.h"
#include "libkzmtable.h"
#include "nifti_writer.h"
#include "perm_fixture.h"
#include "testkit.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

using kzm_test::PermGrid;

namespace {

// A line of 60 mask voxels along x on a 64 x 3 x 3 grid: with face
// neighbour records every voxel but the first has one neighbour, the voxel
// before it.
PermGrid chain()
{
    // Voxels 0, 1, 62 and 63 of the row are left out, so the line has a margin at both ends of x.
    PermGrid grid = PermGrid::box(64, 3, 3, 1);
    for (int x = 0; x < 64; x++)
        grid.mask[(size_t)grid.index(x, 1, 1)] = x >= 2 && x < 62;
    return grid;
}

class Recreate : public kzm_test::InTempFolder {
protected:
    // The grid's study mask (loaded), and the share folder of template "tpl"
    // as the install root.
    void use(const PermGrid& grid, const std::vector<int32_t>& records, const std::vector<float>& cor)
    {
        // The order matters: the mask and share files are written, kzm_s_dir is pointed at the
        // temp folder, and only then is the mask loaded; inside_ is the count that
        // kzm1_perm_recreate_study uses for compact maps.
        grid_ = grid;
        kzm_test::write_perm_mask(dir_.path(), grid);
        kzm_test::write_perm_share(dir_.path(), "tpl", grid, records, cor);
        Q_format(get_kzm_s_dir(), Q_BUFFER, "%s", dir_.path().c_str());
        inside_ = kzm1_load_studymask();
    }

    // n subjects recreated from the share folder's index file with the
    // correlation volumes cor (constant over the grid); compact maps.
    std::vector<std::vector<float>> recreate(int n, const std::vector<float>& cor)
    {
        // The table holds KZM1_NEIGHBOUR_RECORD ints per grid voxel. The load must report one
        // record for every grid voxel.
        std::vector<int> table((size_t)grid_.voxels() * KZM1_NEIGHBOUR_RECORD);
        EXPECT_EQ(kzm1_perm_loadNeighborsIndexes("tpl", table.data(), grid_.voxels()), grid_.voxels());
        std::vector<std::vector<float>> volumes;
        std::vector<float*> pointers;
        // Each correlation value becomes one volume, constant over the grid.
        for (float r : cor)
            volumes.emplace_back((size_t)grid_.voxels(), r);
        for (auto& volume : volumes)
            pointers.push_back(volume.data());
        std::vector<float*> out((size_t)n);
        // Passing inside_ as the last argument asks for compact maps of inside_ values, one value
        // per mask voxel. It returns 1 on success.
        EXPECT_EQ(kzm1_perm_recreate_study(n, pointers.data(), table.data(), out.data(), inside_), 1);
        std::vector<std::vector<float>> maps;
        // Each map the recreation returns is copied into a vector and then released with free.
        for (float* map : out) {
            maps.emplace_back(map, map + inside_);
            free(map);
        }
        return maps;
    }

    // A study table, a model "M" with template "tpl", and the parameter block
    // of its included studies (all of them).
    int recreate_studies(const std::string& table, PermParams* params)
    {
        kzm_test::write_file("kzm_table.txt", table);
        kzmtable_load("kzm_table.txt");
        model_.SetCorTemplate("tpl");
        // The study count is the table's column count minus one: 2 for the study, n1 and n2 table,
        // and 1 for the study and n1 table.
        params->nIncluded = Q_table_ncol(get_kzm_table()) - 1;
        studies_.resize((size_t)params->nIncluded);
        for (int i = 0; i < params->nIncluded; i++)
            studies_[(size_t)i] = i;
        // studies_ is a member so the pointer stored in params stays valid after this call
        // returns.
        params->includedStudies = studies_.data();
        // Both counts are set to inside_, because the recreated maps are compact.
        params->nMaskVoxels = params->nVoxels = inside_;
        // The result is 0 on success and -1 when a resource does not fit, as the failure cases
        // below expect.
        return kzm1_perm_recreate_studies(params, get_kzm_table(), &model_);
    }

    PermGrid grid_;
    int inside_ = 0;
    RuvoKzmModelConf model_{"M"};
    std::vector<int> studies_;
};

// Gives the Pearson correlation, across subjects, between the values at voxels a and b.
float subject_correlation(const std::vector<std::vector<float>>& subjects, int a, int b)
{
    std::vector<float> x, y;
    for (const auto& map : subjects) {
        x.push_back(map[(size_t)a]);
        y.push_back(map[(size_t)b]);
    }
    return Q_cor((int)x.size(), x.data(), y.data());
}

// Every voxel's n values have mean 0 and standard deviation 1.
void expect_standardised(const std::vector<std::vector<float>>& subjects, int voxels)
{
    const int n = (int)subjects.size();
    for (int v = 0; v < voxels; v++) {
        std::vector<float> values;
        for (const auto& map : subjects)
            values.push_back(map[(size_t)v]);
        const float mean = Q_mean(n, values.data());
        EXPECT_NEAR(mean, 0.0f, 1e-5f) << "voxel " << v;
        EXPECT_NEAR(Q_sd_knowing_mean(n, values.data(), mean), 1.0f, 1e-4f) << "voxel " << v;
    }
}

TEST_F(Recreate, SubjectsAreStandardisedAndCorrelateWithTheirNeighbour)
{
    // The correlation of a voxel's recreated values with its neighbour's is
    // about r (1 - 1/(n - 1)): the noise that completes the variance takes
    // part of it. Averaged over 20 groups of the 59 neighbour pairs.
    struct Case {
        int n;
        float r;
        bool neighbours;  // false: every record is -1 (independent voxels)
        double expected;
    };
    // For example, n 10 and r 0.9 expect 0.9 * 8 / 9 = 0.8. With every record -1, the voxels are
    // independent and the correlation expected is 0.
    const Case cases[] = {
        {10, 0.9f, true, 0.9 * (1 - 1.0 / 9)},
        {20, 0.9f, true, 0.9 * (1 - 1.0 / 19)},
        {40, 0.9f, true, 0.9 * (1 - 1.0 / 39)},
        {20, 0.5f, true, 0.5 * (1 - 1.0 / 19)},
        {20, 0.9f, false, 0.0},
    };
    const PermGrid grid = chain();
    for (const Case& c : cases) {
        // The records are rebuilt for each case because the case without neighbours overwrites
        // them.
        std::vector<int32_t> records = kzm_test::face_neighbour_records(grid);
        if (!c.neighbours)
            std::fill(records.begin(), records.end(), -1);
        const std::vector<float> cor = kzm_test::face_correlations(c.r, 0, 0);
        use(grid, records, cor);
        double sum = 0;
        int pairs = 0;
        // Each case averages 20 groups of 59 pairs, 1180 correlations in all.
        for (int group = 0; group < 20; group++) {
            const auto subjects = recreate(c.n, cor);
            ASSERT_EQ(subjects.size(), (size_t)c.n);
            expect_standardised(subjects, inside_);
            // In compact order, voxels v-1 and v of the chain are next to each other along x, and
            // v-1 is v's only neighbour.
            for (int v = 1; v < inside_; v++, pairs++)
                sum += subject_correlation(subjects, v - 1, v);
        }
        // The band of 0.015 absorbs the sampling spread of the 1180 correlations.
        EXPECT_NEAR(sum / pairs, c.expected, 0.015) << "n " << c.n << " r " << c.r;
    }
}

TEST_F(Recreate, GridMapsHoldTheValuesAtTheVoxelIndex)
{
    const PermGrid grid = chain();
    use(grid, kzm_test::face_neighbour_records(grid), kzm_test::face_correlations(0.9f, 0, 0));
    std::vector<int> table((size_t)grid.voxels() * KZM1_NEIGHBOUR_RECORD);
    kzm1_perm_loadNeighborsIndexes("tpl", table.data(), grid.voxels());
    // 13 volumes of constant 0.9 make up the template's correlation volumes.
    std::vector<std::vector<float>> volumes(13, std::vector<float>((size_t)grid.voxels(), 0.9f));
    std::vector<float*> pointers;
    for (auto& volume : volumes)
        pointers.push_back(volume.data());
    float* out[5];
    // Passing 0 as the last argument asks for maps with grid.voxels() values, addressed by voxel
    // index.
    ASSERT_EQ(kzm1_perm_recreate_study(5, pointers.data(), table.data(), out, 0), 1);
    for (int s = 0; s < 5; s++) {
        int nonzero = 0;
        for (int v = 0; v < grid.voxels(); v++) {
            if (grid.mask[(size_t)v] == 0) {
                EXPECT_EQ(out[s][v], 0.0f) << "outside voxel " << v;
            }
            nonzero += out[s][v] != 0;
        }
        // The count of nonzero values equals the mask count: every voxel outside the mask is 0,
        // and each recreated value inside it is expected to be nonzero.
        EXPECT_EQ(nonzero, inside_);
        free(out[s]);
    }
}

TEST_F(Recreate, StudiesOfTheTableWithTheirSizes)
{
    const PermGrid grid = PermGrid::box(8, 8, 8, 2);
    use(grid, kzm_test::face_neighbour_records(grid), kzm_test::face_correlations(0.8f, 0.7f, 0.6f));
    PermParams params;
    kzm_test::CaptureStdout out;
    // The NA in n2 is read as a second group of 0 subjects, as n2 = {0, 6} checks.
    ASSERT_EQ(recreate_studies("study\tn1\tn2\nsolo\t12\tNA\npair\t8\t6\n", &params), 0);
    out.stop();
    const int n1[2] = {12, 8}, n2[2] = {0, 6};
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(params.studyN1[i], n1[i]);
        EXPECT_EQ(params.studyN2[i], n2[i]);
        // Each group is standardised on its own: group 1 at 0 ... n1-1.
        std::vector<std::vector<float>> groups[2];
        // Subjects 0 to n1-1 form group 1, and the rest form group 2.
        for (int s = 0; s < n1[i] + n2[i]; s++)
            groups[s < n1[i] ? 0 : 1].emplace_back(params.recreatedSubjects[i][s],
                                                   params.recreatedSubjects[i][s] + inside_);
        expect_standardised(groups[0], inside_);
        if (n2[i] > 0)
            expect_standardised(groups[1], inside_);
    }
    // For pair, studyK1 is 1/8 + 1/6 ≈ 0.2917.
    EXPECT_NEAR(params.studyK1[1], 1.0 / 8 + 1.0 / 6, 1e-6);
    EXPECT_EQ(params.recreatedScratch, nullptr);  // nothing reads it: not allocated
    // The subjects are freed before the parameter block.
    kzm1_perm_free_subjects(&params);
    kzm1_perm_free_params(&params);
}

TEST_F(Recreate, ResourcesThatDoNotFitTheGridStopTheRecreation)
{
    const PermGrid grid = PermGrid::box(8, 8, 8, 2);
    const int v = grid.index(4, 4, 4);  // a mask voxel with three neighbours
    struct Case {
        const char* name;
        // 0 keeps the grid's record count; -1 drops the last record and 1 adds one record of -1s.
        int records;          // records in the index file, relative to the grid
        int changedField;     // field of voxel v's record to change, -1 none
        int value;
        float templateVoxels; // 1: the grid's voxel count
        bool missingTemplate;
        int status;
        const char* line;     // expected in the output
    };
    const Case cases[] = {
        {"one record short", -1, -1, 0, 1, false, -1, "indexes_tpl.bin"},
        {"one record more", 1, -1, 0, 1, false, 0, ""},
        {"neighbour outside the mask", 0, 0, grid.index(1, 1, 1), 1, false, 0,
         "lists 1 neighbours outside the study mask"},
        {"neighbour that comes later", 0, 0, grid.index(5, 4, 4), 1, false, -1,
         "does not precede it"},
        {"neighbour outside the grid", 0, 0, grid.voxels(), 1, false, -1, "outside the grid"},
        {"volume the template lacks", 0, 1, 13, 1, false, -1, "outside the grid or the template"},
        {"template on another grid", 0, -1, 0, 2, false, -1, "has 13 volumes of 1024 voxels"},
        {"template missing", 0, -1, 0, 1, true, -1, "cor_tpl.nii.gz' not found"},
    };
    for (const Case& c : cases) {
        std::vector<int32_t> records = kzm_test::face_neighbour_records(grid);
        // Each record has 6 int32 fields, (index, volume) three times, so voxel v's field f sits
        // at v * 6 + f.
        if (c.changedField >= 0)
            records[(size_t)v * 6 + c.changedField] = c.value;
        records.resize(records.size() + c.records * 6, -1);
        use(grid, records, kzm_test::face_correlations(0.8f, 0.7f, 0.6f));
        // A value of 2 rewrites the template on an 8 x 8 x 16 grid. That gives 1024 voxels, twice
        // the mask grid's count, as the expected line reports.
        if (c.templateVoxels != 1) {
            PermGrid other = PermGrid::box(8, 8, 16, 2);
            kzm_test::write_perm_share(dir_.path(), "tpl", other, records,
                                       kzm_test::face_correlations(0.8f, 0.7f, 0.6f));
        }
        // The template is removed after use() has written it, so only its file is missing.
        if (c.missingTemplate)
            remove(dir_.file("share/cor_tpl.nii.gz").c_str());
        PermParams params;
        kzm_test::CaptureStdout capture;
        // The table holds one study of 5 subjects.
        const int status = recreate_studies("study\tn1\nsolo\t5\n", &params);
        const std::string text = capture.stop();
        // A neighbour outside the mask is reported but still returns 0. An extra record also
        // returns 0 and checks no text, because the empty string is always found.
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_NE(text.find(c.line), std::string::npos) << c.name << ": " << text;
        // Each failing case must also print a line that starts with "w".
        if (c.status != 0) {
            EXPECT_NE(text.find("\nw"), std::string::npos) << c.name;
        }
        kzm1_perm_free_subjects(&params);
        kzm1_perm_free_params(&params);
    }
}

TEST_F(Recreate, NeighbourRecordsEndAtTheFirstMinusOne)
{
    const PermGrid grid = PermGrid::box(4, 4, 4, 0);
    // A record of all -1 gives a voxel no neighbours.
    std::vector<int32_t> records((size_t)grid.voxels() * 6, -1);
    const int32_t record[6] = {3, 4, -1, -1, 7, 12};  // the pair after -1 is not read
    std::copy(record, record + 6, records.begin() + 9 * 6);
    records[10 * 6] = 65536 + 258;  // bytes 2, 1, 1, 0 little-endian
    records[10 * 6 + 1] = 10;
    use(grid, records, kzm_test::face_correlations(0.5f, 0.5f, 0.5f));
    std::vector<int> table((size_t)grid.voxels() * KZM1_NEIGHBOUR_RECORD);
    ASSERT_EQ(kzm1_perm_loadNeighborsIndexes("tpl", table.data(), grid.voxels()), grid.voxels());
    int index[3], volume[3];
    // Reading stops at the first -1 index, so voxel 9 gets the one neighbour (3, 4), and its later
    // pair (7, 12) is ignored.
    EXPECT_EQ(kzm1_perm_get3PrevNeighbors(9, index, volume, table.data()), 1);
    EXPECT_EQ(index[0], 3);
    EXPECT_EQ(volume[0], 4);
    EXPECT_EQ(kzm1_perm_get3PrevNeighbors(10, index, volume, table.data()), 1);
    // The whole 32-bit index is kept: 65536 + 258 = 65794.
    EXPECT_EQ(index[0], 65794);
    EXPECT_EQ(kzm1_perm_get3PrevNeighbors(0, index, volume, table.data()), 0);
    // A template with no index file makes the load return -1.
    EXPECT_EQ(kzm1_perm_loadNeighborsIndexes("absent", table.data(), grid.voxels()), -1);
}

}  // namespace
