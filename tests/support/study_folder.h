// A small data folder of studies for the process tests.
#ifndef KZM_STUDY_FOLDER_H
#define KZM_STUDY_FOLDER_H

#include <string>

namespace kzm_test {

// Makes folder with a study table ("study n1 n2 t_thr age") of six studies:
// five peak studies in several conventions (one without peaks, one with a
// sign-only peak) and one t map on the 8 mm MNI grid, all with an effect
// near the left anterior insula.
void write_small_data_folder(const std::string& folder);

}  // namespace kzm_test

#endif
