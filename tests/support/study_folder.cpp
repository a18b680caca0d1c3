// A small data folder of studies for the process tests.
#include "study_folder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sys/stat.h>

#include "nifti_writer.h"
#include "testkit.h"

namespace kzm_test {

// ASSERT_EQ returns from this void function when mkdir fails, for example when the folder already
// exists, so nothing below is written into a folder made by someone else.
void write_small_data_folder(const std::string& folder)
{
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    kzm_test::write_file(folder + "/kzm_table.txt",
                         "study\tn1\tn2\tt_thr\tage\n"
                         "ames2001\t20\t0\t3.5\t30\n"
                         "berg2002\t18\t17\t4.0\t41\n"
                         "cruz2003\t25\tNA\t3.2\t25\n"
                         "diaz2004\t22\t0\tNA\t52\n"
                         "eng2005\t15\t0\t3.1\t38\n"
                         "faro2006\t24\t0\t3.1\t47\n");
    // Each peak file is named <study>.<convention>.txt with one peak per line; the separators vary
    // (spaces, commas, tabs), diaz2004's fourth column holds a letter instead of a number, and
    // eng2005's file is empty.
    kzm_test::write_file(folder + "/ames2001.spm_mni.txt", "-36 16 2 5.2\n44 34 26 4.1\n");
    kzm_test::write_file(folder + "/berg2002.fsl_mni.txt", "-34,18,4,4.8\n");
    kzm_test::write_file(folder + "/cruz2003.other_tal.txt", "-35\t14\t6\t4.0\n2\t-56\t30\t-4.2\n");
    kzm_test::write_file(folder + "/diaz2004.spm_brett.txt", "-38 16 0 P\n");
    kzm_test::write_file(folder + "/eng2005.no_peaks.txt", "");
    // A t map on an 8 mm MNI grid: a Gaussian blob of t = 5 at (-36, 16, 2).
    kzm_test::NiftiFixture t;
    const float size[3] = {-8, 8, 8}, origin[3] = {92, -128, -72};
    t.set_grid(24, 28, 23, size, origin);
    // NIfTI intent code 3 is the t statistic, and its first parameter is the degrees of freedom,
    // 23 here.
    t.intent_code = 3;
    t.intent_p1 = 23;
    // The loops run k outermost and i innermost, so values go in NIfTI's storage order with x
    // varying fastest.
    for (int k = 0; k < 23; k++)
        for (int j = 0; j < 28; j++)
            for (int i = 0; i < 24; i++) {
                // x, y and z are offsets from the blob centre; x = 92 - 8i matches the negative x
                // step. The centre's z of 2 falls between voxels k = 9 (z = 0) and k = 10 (z = 8),
                // so the peak voxel (16, 18, 9) holds 5 * exp(-4 / 200), about 4.90, not 5.
                const double x = 92 - 8.0 * i + 36, y = -128 + 8.0 * j - 16, z = -72 + 8.0 * k - 2;
                t.values.push_back(5 * std::exp(-(x * x + y * y + z * z) / (2 * 10.0 * 10.0)));
            }
    kzm_test::write_nifti(folder + "/faro2006.nii.gz", t);
}

}  // namespace kzm_test
