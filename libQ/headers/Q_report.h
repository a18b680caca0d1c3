// HTML report skeleton and the cluster report.
//
// Every HTML report is one XHTML page joined from the constant pieces below:
//   head:    Q_HTML_HEAD_START, rest of the title, Q_HTML_HEAD_END, rest of the
//            heading's first word, Q_HTML_HEADING_LINK, heading text, Q_HTML_HEADING_END
//            (titles and headings start with the product word "KZM" that ends both
//            head pieces);
//   fold:    Q_HTML_SECTION_START_1, id, Q_HTML_SECTION_START_2, title,
//            Q_HTML_SECTION_START_3, id, Q_HTML_SECTION_START_4, id,
//            Q_HTML_SECTION_BODY_OPEN (or ..._HIDDEN), content, Q_HTML_SECTION_END;
//   table:   Q_HTML_TABLE_START, header row, Q_HTML_SPACER_ROW, rows,
//            Q_HTML_SPACER_ROW, Q_HTML_TABLE_END;
//   footer:  Q_HTML_FOOTER last (it closes body and html).
// The pieces are data, never formats: pass them as "%s" arguments.
#ifndef Q_REPORT_H
#define Q_REPORT_H

#include <cstddef>
#include <cstdio>
#include <string>

// The project's web address, linked from every report footer.
extern const char Q_WEB_ADDRESS[];

// The pieces of the head, for reports that lay it out over several lines:
// Q_HTML_HEAD_START is the document type, the html element, "<head>", the
// content type and "<title>KZM"; Q_HTML_HEAD_END ends the head, opens the
// body and holds Q_HTML_HEADING_START, the h1 and its span up to "KZM".
extern const char Q_HTML_DOCTYPE[];
extern const char Q_HTML_ROOT_OPEN[];
extern const char Q_HTML_CONTENT_TYPE[];
extern const char Q_HTML_HEADING_START[];

extern const char Q_HTML_HEAD_START[];
extern const char Q_HTML_HEAD_END[];
extern const char Q_HTML_HEADING_LINK[];
extern const char Q_HTML_HEADING_END[];
extern const char Q_HTML_SECTION_START_1[];
extern const char Q_HTML_SECTION_START_2[];
extern const char Q_HTML_SECTION_START_3[];
extern const char Q_HTML_SECTION_START_4[];
extern const char Q_HTML_SECTION_BODY_OPEN[];
extern const char Q_HTML_SECTION_BODY_OPEN_HIDDEN[];
extern const char Q_HTML_SECTION_END[];
extern const char Q_HTML_TABLE_START[];
extern const char Q_HTML_SPACER_ROW[];
extern const char Q_HTML_TABLE_END[];
extern const char Q_HTML_FOOTER[];

// The style sheet (15 rules, no blanks between them) and the ShowHide script,
// as they appear inside Q_HTML_HEAD_END; the rules one by one for reports that
// lay the head out over several lines.
extern const char Q_HTML_STYLE_SHEET[];
extern const char Q_HTML_SHOWHIDE_SCRIPT[];
struct Q_html_style_rule {
    const char* selector;
    const char* declarations;
};
enum { Q_HTML_STYLE_RULES_COUNT = 15 };
extern const Q_html_style_rule Q_HTML_STYLE_RULES[Q_HTML_STYLE_RULES_COUNT];

// Copies `s_text` into `s_html` (of `size` characters) with &, <, > and "
// written as character references, for names shown in a report. A text that
// does not fit is a fatal error.
void Q_html_escape(char* s_html, size_t size, const char* s_text);

// The same as a new string, of any length.
std::string Q_html_escaped(const char* s_text);

// A report head: the page title and the heading, each continuing the product
// word "KZM" (" - Globals 'x'" and "Globals <i>'x'</i>", say); the texts are
// taken as they stand.
std::string Q_html_head(const char* s_title, const char* s_heading);
// The opening of a foldable section up to its body: its title folds it, and
// a hidden section starts folded.
std::string Q_html_section_open(const char* s_id, const char* s_title, bool hidden);

// Region masks of a cluster report: one blob mask and one peak mask per
// cluster, "<prefix>blob<n>.nii.gz" and "<prefix>peak<n>.nii.gz". True when
// name is one of them for that prefix (the family of a report's masks, see
// Q_set_family of Q_outset.h).
bool Q_is_region_mask(const char* name, const char* prefix);

// Cluster report. The file is open and its head written by the caller; the
// report appends one foldable section. Modes: 0 grid indices, no atlas;
// 1 MNI coordinates and atlas regions, statistic "(value)"; 2 as 1 with the
// statistic "KZM-Z" and a P column from `v_p` ("1-p" values); 3 as 2 for the
// negative side (the caller passes the negated map; values are printed negated).
// `v_p` is read in modes 2 and 3 only, `v_atlas` in modes 1 to 3 only.
// A write that fails ends the program with "File '%s' not writable".

// The thresholds that made a cluster map: clusters of at least `extent`
// voxels, every voxel at least `voxel`, every cluster's peak at least `peak`.
struct Q_cluster_thresholds {
    int extent;
    float voxel;
    float peak;
};

// Labels the positive voxels of `v_raw` into clusters (`v_blobs_img` must be
// all zero and receives the cluster numbers), writes the section listing them,
// stores the index of the highest local peak of cluster c in v_peak_indexs[c-1],
// and returns the number of clusters. `s_map` is not used. The section's title
// gives the smallest cluster and the smallest voxel and peak values found;
// without clusters it gives the thresholds that made the map, when `p_used`
// names them (else "???" in their place).
int Q_connected_components_labeling_report(int length, float* v_raw, float* v_p,
                                           float* v_blobs_img, int* v_peak_indexs,
                                           float* v_atlas, short* imgdim,
                                           float* srow_diag_pixdim, float* srow_col4_nifti0,
                                           FILE* p_file, const char* s_map, int mode,
                                           const Q_cluster_thresholds* p_used = nullptr);

// One table row for voxel `index` with `value`; the voxel count `voxels` is a
// column of its own unless it is 0.
void Q_threshold_add_peak(float* v_p, float* v_atlas, int index, float value, int voxels,
                          short* imgdim, float* srow_diag_pixdim, float* srow_col4_nifti0,
                          FILE* p_file, int mode);

// The table of one cluster's local peaks, in the given order; `s_realtype` names
// the statistic. `length`, `blob` and `size` are not used.
void Q_threshold_report_local_peaks(int length, float* v_p, int peaks, int* v_local_peaks_indexs,
                                    float* v_local_peaks_values, float* v_atlas, short* imgdim,
                                    float* srow_diag_pixdim, float* srow_col4_nifti0, int blob,
                                    int size, FILE* p_file, const char* s_realtype, int mode);

// The table of the atlas regions covered by cluster `blob` (`size` voxels),
// most voxels first, undefined regions last.
void Q_threshold_add_breakdown(int length, float* v_blobs_img, float* v_atlas, int blob, int size,
                               FILE* p_file);

#endif
