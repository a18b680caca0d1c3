// Threshold pipelines: result maps thresholded into clusters through chains of
// mapmath runs, with the cluster report and region masks, and the display of
// reports in the desktop's browser and of maps in the configured brain viewer.
#ifndef LIBKZM1_THRESHOLD_H
#define LIBKZM1_THRESHOLD_H

#include <string>
#include <vector>

// The threshold command. pmap names a pair of "1-p" maps, pmap (positive
// effects) and pmap + "_neg" (negative effects, its values taken by their
// magnitude); statmap the statistic map whose values the results keep. Writes
// "<statmap>_p_<p, 5 decimals>_<extent>" and the same name + "_neg": the
// statistic where the 1-p value reaches 1 - p, in clusters of at least extent
// voxels (the negative side negated), then the result-map report (".htm") with
// its region masks in the masks folder beside the results; that set of masks
// replaces the result's masks of an earlier run. Unless noview, the report is
// opened in the browser and both results in the brain viewer. Both map names
// may carry their NIfTI ending. A p that shows as 0.00000 with 5 decimals
// (below about 0.000005) is refused before anything is read: its results
// could not be told from those of p 0 or of another such p, and 1 - p lies
// too near 1 for the single precision of the 1-p maps. Before anything is
// written the three maps
// must exist, lie on one grid that an atlas has, and come from one fit of a
// model; otherwise a `w` line says why and a `c` line follows (status 1). The
// results, the report and the masks are one result set: they replace the
// earlier ones together once every step has succeeded, and a run that stops
// leaves every earlier file as it was; SIGINT or SIGTERM during their commit
// lets it finish, and then ends the process with an `i` line that says
// whether the results are in place, and the stop lines (Q_signals.h).
// Returns 0 when the command reached its end, else the failed step's status.
int kzm1_threshold(const char* pmap, const char* statmap, float p, int extent, int noview);

// The threshold chain: one side's thresholds of the map in, added to the
// steps (mapmath runs, kzm1_mapmath_steps) with its result staged in the
// set: the values at least thr (a thr below 0: the negated map at -thr), in
// clusters whose highest peak reaches peak and that hold at least extent
// voxels. name, the result's name in the set's folder before the peak and
// extent, is extended to the result's name ("_<peak, 3 decimals>_<extent>",
// and "_neg" for a negative thr). When "<in>_p" exists, it is masked by the
// result into the result's "_p" map.
struct kzm1_result_set;
void kzm1_threshold_execute(kzm1_result_set& results, std::vector<std::vector<std::string>>& steps,
                            std::string& name, const std::string& in, float thr, float peak, int extent);

// The map name thresholded at the thresholds of its null distributions for
// the p value thr (pmode not 0; both sides) or at the value thr (pmode 0),
// with a peak threshold and an extent, then its result-map report; unless
// noview, shown like the threshold command's results. Reads kzm_nd.txt. Each
// side is a chain of voxel, peak and extent thresholds: values at least the
// threshold (a negative threshold: the negated map at its magnitude),
// clusters whose highest peak reaches peak and that hold at least extent
// voxels, named "<name>_p_<thr, 5 decimals>" (pmode) or
// "<name>_<statistic tag>_<thr, 3 decimals>", then "_<peak, 3 decimals>_
// <extent>" and "_neg" on the negative side; when "<name>_p" exists, it is
// masked by each result into the result's "_p" map. The results form one
// result set as those of the threshold command do.
int kzm1_threshold(const char* name, int pmode, float thr, float peak, int extent, char noview);

// Shows the maps (names without ".nii.gz") over the display template in the
// brain viewer of the settings, "fslview" or "mricron" (another name shows
// nothing), started in the background from the viewer executable of the
// settings. A viewer that is missing or cannot be started gives a `w` line;
// the caller goes on.
void kzm1_show_maps(const std::vector<std::string>& maps);

#endif
