// Conjunction of two analyses: where both show an effect, for each of the four
// combinations of effect signs, thresholded into clusters with a blob and
// atlas report.
#ifndef LIBKZM1_MULTI_H
#define LIBKZM1_MULTI_H

// name1 and name2 name two analyses a and b by the base of their signed 1-p
// maps "<a>_p" and "<b>_p" (positive values for positive effects, negated
// 1-p values for negative ones). Each side of each analysis counts where its
// 1-p value reaches 1 - tolerableP ("<x>_pos_p", "<x>_neg_p", left in place).
// For each sign pair (pos, pos), (pos, neg), (neg, pos), (neg, neg) the
// conjunction map "<a>_<s1>_<b>_<s2>_p" is the product (errorP not 0) or the
// minimum of the two sides' maps, kept where it reaches 0.5, optionally
// corrected for the false-negative rate (q - q ln q, reduceFnr not 0), and
// thresholded at the voxel p thr, the peak p peakThr and the extent into
// "<a>_<s1>_<b>_<s2>_p_<thr>_<peakThr>_<extent>" (p values with 5 decimals),
// with its blob and atlas report and masks. Before anything is written both
// signed maps must exist and lie on one grid that an atlas has; otherwise a
// `w` line says why and a `c` line follows (status 1). Every map, report and
// mask that the command writes is one result set: they replace the earlier
// ones together once every step has succeeded, and a run that stops leaves
// every earlier file as it was. Then the four reports are opened in the
// browser and the results shown in the brain viewer (SIGINT or SIGTERM
// during the commit lets it finish, and then ends the process with an `i`
// line that says whether the results are in place, and the stop lines,
// Q_signals.h). Returns 0 when the command reached its end, else the failed
// step's status.
int kzm1_multi(const char* name1, const char* name2, float thr, float peakThr, int extent, char errorP,
               char reduceFnr, float tolerableP);

#endif
