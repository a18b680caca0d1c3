// Fuzzing harness of the extraction table as the funnel plots read it: the
// input's first byte chooses the form (even: the plain form, which reads
// "extract_roi.txt" of the data folder; odd: the pooled form of model M,
// which reads "analysis_M/extracts/extract_roi.txt"), the rest is the table.
// The data folder holds a fixed study table of five studies and, for the
// pooled form, a configuration whose model M has two imputations and the
// moderator age.
#include "Q_files.h"
#include "fuzz_support.h"
#include "libkzm1_funnelplot.h"
#include "libkzmtable.h"

namespace {

const char STUDY_TABLE[] =
    "study\tn1\tn2\tage\n"
    "s1\t20\t18\t30\n"
    "s2\t25\t0\t41\n"
    "s3\t14\t15\tNA\n"
    "s4\t30\t28\t52\n"
    "s5\t22\t20\t38\n";

const char CONFIGURATION[] =
    "<RuvoKzm_parameters><Global_parameters><VoxelMM>2</VoxelMM></Global_parameters>"
    "<Model Name=\"M\"><nImputs>2</nImputs><nStudies>4</nStudies><Var1>age</Var1>"
    "<Hypothesis2>1</Hypothesis2></Model></RuvoKzm_parameters>";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    fuzz::run_in_folder([&] {
        fuzz::write_file("kzm_table.txt", STUDY_TABLE);
        kzmtable_load("kzm_table.txt");
        if (data[0] % 2 == 0) {
            fuzz::write_file("extract_roi.txt", data + 1, size - 1);
            kzm1_funnelplot("roi", "");
        } else {
            fuzz::write_file("kzmqov_params.xml", CONFIGURATION);
            Q_mkdir("analysis_M");
            Q_mkdir("analysis_M/extracts");
            fuzz::write_file("analysis_M/extracts/extract_roi.txt", data + 1, size - 1);
            kzm1_funnelplot2("M", "roi");
        }
    });
    return 0;
}
