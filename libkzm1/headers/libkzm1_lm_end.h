// End step of the older randomisation scheme for linear models: the contrast
// z maps become signed "1-p" maps by their null distributions, and their HTML
// reports are closed.
#ifndef LIBKZM1_LM_END_H
#define LIBKZM1_LM_END_H

#include "Q_status.h"

// "<name>.nii.gz" -> "<name>_p.nii.gz" (intent 22) through the null
// distributions name and name + "_n".
void kzm1_lm_z2p(const char* p_template, ...) Q_PRINTF(1, 2);
void kzm1_lm_z2p_batch(const char* name, const char* var1, const char* var2, const char* var3,
                       const char* var4);
// Closes the table, the section and the page of "<name>.htm".
void kzm1_lm_close_web(const char* p_template, ...) Q_PRINTF(1, 2);
void kzm1_lm_close_web_batch(const char* name, const char* var1, const char* var2,
                             const char* var3, const char* var4);
// The end step; the first int is not used.
void kzm1_lm_end(int, const char* name, const char* var1, const char* var2, const char* var3,
                 const char* var4);

#endif
