// The publication-bias image of a model: at every study-mask voxel, the Egger
// bias of the model's imputed study maps pooled over the imputations.
#ifndef LIBKZM1_METABIAS_IMAGE_H
#define LIBKZM1_METABIAS_IMAGE_H

class RuvoKzmModelConf;

// Loads the study table and the effect and variance maps of every imputation
// of the included studies of model `name`, runs the pooled Egger test at
// every study-mask voxel and writes the pooled bias as "bias.nii.gz" in the
// current folder (0 outside the study mask; not-a-number where a study has no
// sampling variance). The third argument is not used. Returns 0 when the
// image is written; 1 when the command stops (a `w` line with the reason,
// then a `c` line): a model whose voxel count is not the study mask's, or an
// imputation map that is missing or short.
int kzm1_metabias_image(const char* name, RuvoKzmModelConf* model, float*);

#endif
