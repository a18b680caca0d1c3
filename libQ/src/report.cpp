// HTML report skeleton and the cluster report.
#include "Q_report.h"

#include "Q_atlas.h"
#include "Q_clusters.h"
#include "Q_grid.h"
#include "Q_outputs.h"
#include "Q_stats.h"
#include "Q_status.h"
#include "Q_strings.h"

#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// The skeleton's constant pieces.

#define KZM_WEB_ADDRESS "https://kzm-meta.org"

// Style sheet rules: selector and declarations.
#define RULE_A_SEL "a"
#define RULE_A_DEC "color:#665533;text-decoration:none"
#define RULE_AH_SEL "a.h"
#define RULE_AH_DEC "border-bottom:solid 2px #cccccc;color:#001111;padding:0 30px 1px 0"
#define RULE_AHOVER_SEL "a:hover"
#define RULE_AHOVER_DEC "color:#ff0033;text-decoration:underline"
#define RULE_BODY_SEL "body"
#define RULE_BODY_DEC                                                                     \
    "background-color:#fcfcee;font-family:Arial,Helvetica,sans-serif;font-size:12pt;" \
    "padding:20px;text-align:justify"
#define RULE_DIVB_SEL "div.b"
#define RULE_DIVB_DEC                                                                      \
    "background-color:#f7f7f7;border:solid 1px #cccccc;color:#333333;font-size:12pt;" \
    "margin-top:12px;padding:15px 20px 5px 20px;text-align:justify"
#define RULE_DIVE_SEL "div.e"
#define RULE_DIVE_DEC \
    "background-color:#ffffff;border:solid 2px #e7e7cc;margin-bottom:12px;padding:8px"
#define RULE_DIVL_SEL "div.l"
#define RULE_DIVL_DEC "font-size:10px;margin-bottom:8px;text-align:right"
#define RULE_H1_SEL "h1"
#define RULE_H1_DEC "border-bottom:solid 1px #003333;color:#003333;margin:0 0 12px 0"
#define RULE_P_SEL "p"
#define RULE_P_DEC "margin:0 0 12px 0"
#define RULE_PF_SEL "p.f"
#define RULE_PF_DEC                                                                     \
    "border-top:solid 1px #003333;color:#001111;font-size:12pt;margin-top:32px;" \
    "padding-top:10px;text-align:right"
#define RULE_SPANH_SEL "span.h"
#define RULE_SPANH_DEC "border-bottom:solid 2px #cccccc;color:#001111"
#define RULE_TABLE_SEL "table"
#define RULE_TABLE_DEC \
    "border-bottom:solid black 1px;border-top:solid black 1px;margin-bottom:12px"
#define RULE_TABLET_SEL "table.t"
#define RULE_TABLET_DEC "border:0;margin:0"
#define RULE_TD_SEL "td"
#define RULE_TD_DEC "padding:2px 10px 2px 10px;text-align:center;vertical-align:top"
#define RULE_TDH_SEL "td.h"
#define RULE_TDH_DEC "border-bottom:solid black 1px"

// Each rule is pasted at compile time as selector{declarations}. STYLE_SHEET and
// Q_HTML_STYLE_RULES list the same fifteen rules in the same order, so a new rule needs its _SEL
// and _DEC pair, a place in both lists, and a Q_HTML_STYLE_RULES_COUNT that matches.
#define RULE(name) RULE_##name##_SEL "{" RULE_##name##_DEC "}"
#define STYLE_SHEET                                                                        \
    RULE(A) RULE(AH) RULE(AHOVER) RULE(BODY) RULE(DIVB) RULE(DIVE) RULE(DIVL) RULE(H1) \
    RULE(P) RULE(PF) RULE(SPANH) RULE(TABLE) RULE(TABLET) RULE(TD) RULE(TDH)

// Switches one element, found by id, between display none and block; each Show / Hide link written
// below calls it with the id of the div it controls.
#define SHOWHIDE_SCRIPT                                                                   \
    "function ShowHide(div){var o=document.getElementById(div);"                         \
    "if(o.style.display===\"none\"){o.style.display=\"block\";}else{o.style.display=\"none\";}}"

const char Q_WEB_ADDRESS[] = KZM_WEB_ADDRESS;

#define DOCTYPE                                                  \
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" " \
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">"
#define ROOT_OPEN "<html xmlns=\"http://www.w3.org/1999/xhtml\">"
#define CONTENT_TYPE "<meta http-equiv=\"Content-Type\" content=\"text/html;charset=utf-8\" />"
#define HEADING_START \
    "<h1><span style=\"color:#665533;font-family:times,serif;font-size:30pt;font-style:italic\">KZM"

const char Q_HTML_DOCTYPE[] = DOCTYPE;
const char Q_HTML_ROOT_OPEN[] = ROOT_OPEN;
const char Q_HTML_CONTENT_TYPE[] = CONTENT_TYPE;
const char Q_HTML_HEADING_START[] = HEADING_START;
// The head ends inside an open title element so that the caller's title follows. Q_HTML_HEAD_END
// closes the title, embeds the style sheet and the script, opens the body and leaves the heading's
// styled span open; Q_HTML_HEADING_LINK closes that span.
const char Q_HTML_HEAD_START[] = DOCTYPE ROOT_OPEN "<head>" CONTENT_TYPE "<title>KZM";
const char Q_HTML_HEAD_END[] =
    "</title><style type=\"text/css\">" STYLE_SHEET
    "</style><script type=\"text/javascript\">" SHOWHIDE_SCRIPT
    "</script></head><body>" HEADING_START;
const char Q_HTML_HEADING_LINK[] = "</span> - ";
const char Q_HTML_HEADING_END[] = "</h1>";
// A section head interleaves these pieces as START_1, id, START_2, title, START_3, id, START_4,
// id, then a body opener. The id names the div that both links toggle, so all three places must
// carry the same id.
const char Q_HTML_SECTION_START_1[] =
    "<div class=\"e\"><table width=\"100%\" class=\"t\"><tr valign=\"top\">"
    "<td style=\"text-align:left\"><a href=\"javascript:void(0)\" onclick=\"ShowHide('";
const char Q_HTML_SECTION_START_2[] = "')\" class=\"h\">";
const char Q_HTML_SECTION_START_3[] =
    "</a></td><td style=\"text-align:right\"><a href=\"javascript:void(0)\" onclick=\"ShowHide('";
const char Q_HTML_SECTION_START_4[] = "')\">Show / Hide</a></td></tr></table><div id=\"";
const char Q_HTML_SECTION_BODY_OPEN[] = "\" class=\"b\">";
// This opener adds display:none, so the section starts collapsed until its link is clicked.
const char Q_HTML_SECTION_BODY_OPEN_HIDDEN[] = "\" style=\"display:none\" class=\"b\">";
const char Q_HTML_SECTION_END[] = "</div></div>";
const char Q_HTML_TABLE_START[] = "<table border=\"0\" cellspacing=\"0\" width=\"100%%\">";
const char Q_HTML_SPACER_ROW[] = "<tr><td>&nbsp;</td></tr>";
const char Q_HTML_TABLE_END[] = "</table>";
const char Q_HTML_FOOTER[] = "<p class=\"f\"><a href=\"" KZM_WEB_ADDRESS "\">" KZM_WEB_ADDRESS
                             "</a></p></body></html>";

const char Q_HTML_STYLE_SHEET[] = STYLE_SHEET;
const char Q_HTML_SHOWHIDE_SCRIPT[] = SHOWHIDE_SCRIPT;

#define RULE_ENTRY(name) {RULE_##name##_SEL, RULE_##name##_DEC}
const Q_html_style_rule Q_HTML_STYLE_RULES[Q_HTML_STYLE_RULES_COUNT] = {
    RULE_ENTRY(A),   RULE_ENTRY(AH),     RULE_ENTRY(AHOVER), RULE_ENTRY(BODY), RULE_ENTRY(DIVB),
    RULE_ENTRY(DIVE), RULE_ENTRY(DIVL),  RULE_ENTRY(H1),     RULE_ENTRY(P),    RULE_ENTRY(PF),
    RULE_ENTRY(SPANH), RULE_ENTRY(TABLE), RULE_ENTRY(TABLET), RULE_ENTRY(TD),  RULE_ENTRY(TDH),
};

void Q_html_escape(char* s_html, size_t size, const char* s_text)
{
    static const struct {
        char c;
        const char* reference;
    } REFERENCES[] = {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}};
    // Size 0 cannot hold even the terminator, so this is fatal before any text is read.
    if (size == 0)
        Q_error("Name '%s' too long for a report", s_text);
    size_t out = 0;
    for (const char* p = s_text; *p; ++p) {
        const char* piece = nullptr;
        // At most one reference matches, since the four characters differ.
        for (const auto& r : REFERENCES)
            if (*p == r.c)
                piece = r.reference;
        const size_t n = piece ? strlen(piece) : 1;
        // The >= keeps one byte for the terminator. For example, "a&b" becomes "a&amp;b" and needs
        // 8 bytes: with size 7, the 'b' at out 6 gives 6+1 >= 7 and the call is fatal.
        if (out + n >= size)
            Q_error("Name '%s' too long for a report", s_text);
        if (piece)
            memcpy(s_html + out, piece, n);
        else
            s_html[out] = *p;
        out += n;
    }
    s_html[out] = '\0';
}

std::string Q_html_escaped(const char* s_text)
{
    // Six bytes per character covers the longest reference, &quot;, plus one byte for the
    // terminator, so this buffer never reaches the fatal length error.
    std::vector<char> s_html(6 * strlen(s_text) + 1);
    Q_html_escape(s_html.data(), s_html.size(), s_text);
    return s_html.data();
}

std::string Q_html_head(const char* s_title, const char* s_heading)
{
    // Title and heading are inserted exactly as given; no escaping happens here.
    return std::string(Q_HTML_HEAD_START) + s_title + Q_HTML_HEAD_END + Q_HTML_HEADING_LINK +
           s_heading + Q_HTML_HEADING_END;
}

std::string Q_html_section_open(const char* s_id, const char* s_title, bool hidden)
{
    return std::string(Q_HTML_SECTION_START_1) + s_id + Q_HTML_SECTION_START_2 + s_title +
           Q_HTML_SECTION_START_3 + s_id + Q_HTML_SECTION_START_4 + s_id +
           (hidden ? Q_HTML_SECTION_BODY_OPEN_HIDDEN : Q_HTML_SECTION_BODY_OPEN);
}

// ---------------------------------------------------------------------------
// Checked writing into the caller's report file.

namespace {

// The report file has no name here: a failed write names it as it was
// opened (an output of the outputs module; a staged one by its place) or
// through its descriptor, with the error (Q_write_error).
void out(FILE* p_file, const char* p_template, ...) Q_PRINTF(2, 3);
// Every write in this file goes through out, out_text or check_stream, so an output error is
// passed to Q_write_error where it first shows.
void out(FILE* p_file, const char* p_template, ...)
{
    va_list args;
    va_start(args, p_template);
    const int written = vfprintf(p_file, p_template, args);
    va_end(args);
    if (written < 0)
        Q_write_error(p_file);
}

void out_text(FILE* p_file, const char* s_text)
{
    if (fputs(s_text, p_file) == EOF)
        Q_write_error(p_file);
}

// Catches failures of the stream's own flushes between two writes.
void check_stream(FILE* p_file)
{
    if (ferror(p_file))
        Q_write_error(p_file);
}

const char* const P_HEADER_CELL = "<td class=\"h\"><i>P</i></td>";
const char* const VOXELS_HEADER_CELL = "<td class=\"h\">Voxels</td>";
const char* const DESCRIPTION_HEADER_CELL = "<td class=\"h\" style=\"text-align:justify\">Description</td>";
const char* const NO_REGION = "(undefined)";

bool has_p_column(int mode)
{
    // Modes 2 and 3 add a P column. Mode 3 is the negative side, with values shown negated and
    // bounds compared with <=. Mode 0 gives volume coordinates and has no region column.
    return mode == 2 || mode == 3;
}

const char* statistic_name(int mode)
{
    return has_p_column(mode) ? "KZM-Z" : "(value)";
}

// Atlas codes are counted as equal when they compare equal; NaN codes (no
// region) are counted together.
bool same_code(float a, float b)
{
    return a == b || (std::isnan(a) && std::isnan(b));
}

// Breakdown of the atlas regions of one cluster, given its voxels.
void write_breakdown(FILE* p_file, const float* v_atlas, int voxels, const int* v_indexs)
{
    // Each voxel can add at most one region, so voxels entries are enough for both arrays.
    float* v_codes = Q_malloc_float((size_t)voxels);
    int* v_counts = Q_malloc_int((size_t)voxels);
    int regions = 0;
    // Codes are grouped by a linear search over the regions found so far. For example, codes 4, 7,
    // 4, NaN, NaN give regions 4, 7, NaN with counts 2, 1, 2.
    for (int v = 0; v < voxels; ++v) {
        const float code = v_atlas[v_indexs[v]];
        int r = 0;
        while (r < regions && !same_code(v_codes[r], code))
            ++r;
        if (r == regions) {
            v_codes[regions] = code;
            v_counts[regions] = 0;
            ++regions;
        }
        ++v_counts[r];
    }
    // The helper is given the first and last entries of the counts and the codes, not one past the
    // end; with fewer than two regions it is not called.
    if (regions > 1)
        Q_threshold_add_breakdown_sort_int_desc(v_counts, v_counts + regions - 1, v_codes,
                                                v_codes + regions - 1);

    out(p_file, "<p>Cluster breakdown:</p>%s"
                "<tr><td class=\"h\" style=\"text-align:justify\">Brain region</td>"
                "<td class=\"h\">Voxels</td></tr>%s",
        Q_HTML_TABLE_START, Q_HTML_SPACER_ROW);
    // Named regions first, then the voxels outside every region.
    char s_region[Q_MNI_LABEL_SIZE];
    // Pass 0 writes the rows whose label does not begin with the no-region text and pass 1 only
    // those that do. Each region therefore appears once, and unlabelled voxels come last, each
    // pass keeping the order left by the step above.
    for (int pass = 0; pass < 2; ++pass) {
        for (int r = 0; r < regions; ++r) {
            Q_get_mni_label(s_region, v_codes[r]);
            const bool undefined = strncmp(s_region, NO_REGION, strlen(NO_REGION)) == 0;
            if (undefined != (pass == 1))
                continue;
            out(p_file, "<tr><td style=\"text-align:justify\">%s</td><td>%i</td></tr>", s_region,
                v_counts[r]);
        }
    }
    out(p_file, "%s%s", Q_HTML_SPACER_ROW, Q_HTML_TABLE_END);
    free(v_codes);
    free(v_counts);
}

}  // namespace

// ---------------------------------------------------------------------------
// Cluster report.

void Q_threshold_add_peak(float* v_p, float* v_atlas, int index, float value, int voxels,
                          short* imgdim, float* srow_diag_pixdim, float* srow_col4_nifti0,
                          FILE* p_file, int mode)
{
    if (mode == 0) {
        // Volume coordinates come from the linear index with x varying fastest. For example,
        // nx=10, ny=20 and index 2345 give 5,14,11, since 2345 = 5 + 14*10 + 11*200.
        const int nx = imgdim[0], ny = imgdim[1];
        out(p_file, "<tr><td>%i,%i,%i</td><td>%.3f</td>", index % nx, (index / nx) % ny,
            index / (nx * ny), value);
        // voxels 0 leaves out the count cell. The local-peak rows rely on this, since their table
        // has no Voxels column.
        if (voxels != 0)
            out(p_file, "<td>%i</td>", voxels);
        out_text(p_file, "</tr>\n");
        check_stream(p_file);
        return;
    }
    const voxel mm = Q_voxel_from_index(index, imgdim, srow_diag_pixdim, srow_col4_nifti0);
    out(p_file, "<tr><td>%i,%i,%i</td><td>%.3f</td>", mm.x, mm.y, mm.z,
        mode == 3 ? -value : value);
    if (has_p_column(mode)) {
        // The "1-p" map holds 1 - p. A p that is 0 in float, or that of a
        // statistic of 5 or more, shows as ~0.
        const float p = index >= 0 ? 1.0f - v_p[index] : NAN;
        if (value >= 5 || p == 0)
            out_text(p_file, "<td>~0</td>");
        else
            out(p_file, "<td>%.9f</td>", p);
    }
    if (voxels != 0)
        out(p_file, "<td>%i</td>", voxels);
    char s_region[Q_MNI_LABEL_SIZE];
    Q_get_mni_label(s_region, index >= 0 ? v_atlas[index] : -1.0f);
    out(p_file, "<td style=\"text-align:justify\">%s</td></tr>\n", s_region);
    check_stream(p_file);
}

void Q_threshold_report_local_peaks(int /*length*/, float* v_p, int peaks, int* v_local_peaks_indexs,
                                    float* v_local_peaks_values, float* v_atlas, short* imgdim,
                                    float* srow_diag_pixdim, float* srow_col4_nifti0, int /*blob*/,
                                    int /*size*/, FILE* p_file, const char* s_realtype, int mode)
{
    // The header matches the cells that Q_threshold_add_peak writes with voxels 0: coordinate and
    // value always, P in modes 2 and 3, and Description in every mode but 0.
    out(p_file, "<p>Local peaks:</p>%s<tr>", Q_HTML_TABLE_START);
    out(p_file, "<td class=\"h\"><i>%s coordinate</i></td><td class=\"h\"><i>%s</i></td>",
        mode == 0 ? "Volume" : "MNI", s_realtype);
    if (mode != 0) {
        if (has_p_column(mode))
            out_text(p_file, P_HEADER_CELL);
        out_text(p_file, DESCRIPTION_HEADER_CELL);
    }
    out(p_file, "</tr>%s", Q_HTML_SPACER_ROW);
    for (int k = 0; k < peaks; ++k)
        Q_threshold_add_peak(v_p, v_atlas, v_local_peaks_indexs[k], v_local_peaks_values[k], 0,
                             imgdim, srow_diag_pixdim, srow_col4_nifti0, p_file, mode);
    out(p_file, "%s%s", Q_HTML_SPACER_ROW, Q_HTML_TABLE_END);
    check_stream(p_file);
}

void Q_threshold_add_breakdown(int length, float* v_blobs_img, float* v_atlas, int blob,
                               int /*size*/, FILE* p_file)
{
    // The voxels of the cluster, counted first so that the list always fits.
    const float number = (float)blob;
    int voxels = 0;
    // Counting before filling gives v_indexs its exact size, and the indexes come out in ascending
    // voxel order.
    for (int i = 0; i < length; ++i)
        voxels += v_blobs_img[i] == number;
    int* v_indexs = Q_malloc_int((size_t)voxels);
    int v = 0;
    for (int i = 0; i < length; ++i)
        if (v_blobs_img[i] == number)
            v_indexs[v++] = i;
    write_breakdown(p_file, v_atlas, voxels, v_indexs);
    free(v_indexs);
    check_stream(p_file);
}

namespace {

// The clusters of a map with their voxels and local peaks, grouped once.
// The voxels of cluster c (0-based) are v_indexs[v_first[c] .. v_first[c+1]-1];
// its peaks, highest first, use the same places of v_peak_list and
// v_peak_values, v_peaks[c] of them.
struct ClusterSet {
    int clusters;
    int* v_sizes;
    float* v_masses;
    int* v_first;
    int* v_indexs;
    int* v_peak_list;
    float* v_peak_values;
    int* v_peaks;
    float voxel_bound;  // the smallest positive value of the map, that of a clustered voxel
    float peak_bound;   // the smallest of the clusters' highest peaks
    int smallest;       // the smallest cluster's voxel count
};

void find_clusters(ClusterSet* set, int length, float* v_raw, float* v_blobs_img, short* imgdim)
{
    // The clusters hold the positive voxels only: the voxel bound is the
    // smallest of those, never a negative value of the map.
    int nonzero = 0;
    set->voxel_bound = INFINITY;
    for (int i = 0; i < length; ++i) {
        if (v_raw[i] == 0)
            continue;
        ++nonzero;
        if (v_raw[i] > 0 && v_raw[i] < set->voxel_bound)
            set->voxel_bound = v_raw[i];
    }
    set->v_sizes = Q_malloc_int((size_t)nonzero);
    set->v_masses = Q_malloc_float((size_t)nonzero);
    // The labelling writes labels into v_blobs_img and fills sizes and masses for the clusters it
    // returns. The sum of v_sizes then sizes the voxel and peak lists, which share v_first as
    // offsets.
    set->clusters = Q_connected_components_labeling(length, nonzero, v_raw, v_blobs_img,
                                                    set->v_sizes, set->v_masses, imgdim);
    const int clusters = set->clusters;
    size_t clustered = 0;
    for (int c = 0; c < clusters; ++c)
        clustered += (size_t)set->v_sizes[c];
    set->v_first = Q_malloc_int((size_t)clusters + 1);
    set->v_indexs = Q_malloc_int(clustered);
    set->v_peak_list = Q_malloc_int(clustered);
    set->v_peak_values = Q_malloc_float(clustered);
    set->v_peaks = Q_malloc_int((size_t)clusters);
    Q_cluster_voxel_lists(length, v_blobs_img, clusters, set->v_first, set->v_indexs);

    // Both bounds come from each cluster's first peak and sizes, and smallest starts from cluster
    // 0. With no clusters they stay INFINITY and 0, which is why the title has separate wording
    // for that case.
    set->peak_bound = INFINITY;
    set->smallest = 0;
    for (int c = 0; c < clusters; ++c) {
        const int first = set->v_first[c];
        // Cluster c's peaks are written from offset v_first[c], inside the slice that its voxels
        // own.
        set->v_peaks[c] = Q_find_local_peaks_of_voxels(
            set->v_peak_list + first, set->v_peak_values + first, set->v_sizes[c],
            set->v_indexs + first, length, v_raw, imgdim);
        if (set->v_peak_values[first] < set->peak_bound)
            set->peak_bound = set->v_peak_values[first];
        if (c == 0 || set->v_sizes[c] < set->smallest)
            set->smallest = set->v_sizes[c];
    }
}

void free_clusters(ClusterSet* set)
{
    // Frees each array that find_clusters allocated, so the set must have been filled by it first.
    free(set->v_sizes);
    free(set->v_masses);
    free(set->v_first);
    free(set->v_indexs);
    free(set->v_peak_list);
    free(set->v_peak_values);
    free(set->v_peaks);
}

// The title of the cluster section states the smallest cluster and the two
// bounds; on the negative side the bounds are negated and compared with <=.
// Without clusters it states the thresholds used, when they are known.
void write_section_title(FILE* p_file, const ClusterSet& set, int uid, int mode,
                         const Q_cluster_thresholds* p_used)
{
    // In mode 3 the bounds are negated and shown with <=, so a voxel bound of 2.5 appears as <=
    // -2.5.
    const char* s_statistic = statistic_name(mode);
    const char* s_compare = mode == 3 ? "&le;" : "&ge;";
    const float sign = mode == 3 ? -1.0f : 1.0f;
    // With no clusters but known thresholds, those thresholds are printed with %g. With no
    // clusters and none known, question marks take their place. Otherwise the bounds found in the
    // clusters are printed with three decimals.
    if (set.clusters == 0 && p_used != nullptr) {
        out(p_file,
            "%sc%i%s Blobs of &ge; %i voxels with all voxels %s %s %g and all peaks %s %s %g "
            "%sc%i%sc%i%s",
            Q_HTML_SECTION_START_1, uid, Q_HTML_SECTION_START_2, p_used->extent, s_statistic, s_compare,
            (double)(sign * p_used->voxel), s_statistic, s_compare, (double)(sign * p_used->peak),
            Q_HTML_SECTION_START_3, uid, Q_HTML_SECTION_START_4, uid, Q_HTML_SECTION_BODY_OPEN);
        return;
    }
    if (set.clusters == 0) {
        out(p_file,
            "%sc%i%s Blobs of &ge; ??? voxels with all voxels %s %s ??? and all peaks %s %s ??? "
            "%sc%i%sc%i%s",
            Q_HTML_SECTION_START_1, uid, Q_HTML_SECTION_START_2, s_statistic, s_compare,
            s_statistic, s_compare, Q_HTML_SECTION_START_3, uid, Q_HTML_SECTION_START_4, uid,
            Q_HTML_SECTION_BODY_OPEN);
        return;
    }
    out(p_file,
        "%sc%i%s Blobs of &ge; %i voxels with all voxels %s %s %.3f and all peaks %s %s %.3f "
        "%sc%i%sc%i%s",
        Q_HTML_SECTION_START_1, uid, Q_HTML_SECTION_START_2, set.smallest, s_statistic, s_compare,
        sign * set.voxel_bound, s_statistic, s_compare, sign * set.peak_bound,
        Q_HTML_SECTION_START_3, uid, Q_HTML_SECTION_START_4, uid, Q_HTML_SECTION_BODY_OPEN);
}

void write_cluster_table_header(FILE* p_file, int mode)
{
    // The columns match the cluster rows written with a voxel count: coordinate, value, P in modes
    // 2 and 3, Voxels, and Description in every mode but 0.
    out(p_file, "%s<tr><td class=\"h\"><i>%s coordinate</i></td><td class=\"h\"><i>%s</i></td>",
        Q_HTML_TABLE_START, mode == 0 ? "Volume" : "MNI", statistic_name(mode));
    if (has_p_column(mode))
        out_text(p_file, P_HEADER_CELL);
    out_text(p_file, VOXELS_HEADER_CELL);
    if (mode != 0)
        out_text(p_file, DESCRIPTION_HEADER_CELL);
    out(p_file, "</tr>%s", Q_HTML_SPACER_ROW);
}

// The hidden details of a cluster open with a link of their own.
void open_cluster_details(FILE* p_file)
{
    // A random number with a c prefix names the details div, and the link toggles that div;
    // Q_HTML_SECTION_END later closes it together with its wrapper.
    const int u = Q_runif_int(100000000);
    out(p_file, "%sc%i%sc%i%s",
        "<div class=\"l\"><a href=\"javascript:void(0)\" onclick=\"ShowHide('", u,
        "')\">Show / Hide additional cluster information</a><div id=\"", u,
        Q_HTML_SECTION_BODY_OPEN_HIDDEN);
}

}  // namespace

int Q_connected_components_labeling_report(int length, float* v_raw, float* v_p,
                                           float* v_blobs_img, int* v_peak_indexs,
                                           float* v_atlas, short* imgdim,
                                           float* srow_diag_pixdim, float* srow_col4_nifti0,
                                           FILE* p_file, const char* /*s_map*/, int mode,
                                           const Q_cluster_thresholds* p_used)
{
    // uid names this section's div, which the title's two links toggle.
    const int uid = Q_runif_int(100000000);
    ClusterSet set;
    find_clusters(&set, length, v_raw, v_blobs_img, imgdim);
    // The caller's v_peak_indexs receives each cluster's first peak and needs one entry per
    // cluster found.
    for (int c = 0; c < set.clusters; ++c)
        v_peak_indexs[c] = set.v_peak_list[set.v_first[c]];

    write_section_title(p_file, set, uid, mode, p_used);
    write_cluster_table_header(p_file, mode);
    // The (none) row keeps the table from being empty; the spacer, the table end and the section
    // end are written in every case.
    if (set.clusters == 0)
        out_text(p_file, "<tr><td>(none)</td></tr>");
    for (int c = 0; c < set.clusters; ++c) {
        const int first = set.v_first[c];
        Q_threshold_add_peak(v_p, v_atlas, set.v_peak_list[first], set.v_peak_values[first],
                             set.v_sizes[c], imgdim, srow_diag_pixdim, srow_col4_nifti0, p_file,
                             mode);
        // The details row spans five cells, the widest header: coordinate, value, P, Voxels,
        // Description.
        out_text(p_file, "<tr><td colspan=\"5\" style=\"text-align:justify\">");
        open_cluster_details(p_file);
        Q_threshold_report_local_peaks(length, v_p, set.v_peaks[c], set.v_peak_list + first,
                                       set.v_peak_values + first, v_atlas, imgdim,
                                       srow_diag_pixdim, srow_col4_nifti0, c + 1, set.v_sizes[c],
                                       p_file, statistic_name(mode), mode);
        // Mode 0 has no region labels, so the breakdown is left out.
        if (mode != 0)
            write_breakdown(p_file, v_atlas, set.v_sizes[c], set.v_indexs + first);
        out(p_file, "%s</td></tr>", Q_HTML_SECTION_END);
    }
    out(p_file, "%s%s%s", Q_HTML_SPACER_ROW, Q_HTML_TABLE_END, Q_HTML_SECTION_END);
    check_stream(p_file);
    // The count is read before the set's arrays are freed.
    const int clusters = set.clusters;
    free_clusters(&set);
    return clusters;
}

bool Q_is_region_mask(const char* name, const char* prefix)
{
    // The name must match the prefix, then blob or peak, at least one digit, and exactly .nii.gz.
    // With prefix "r_", "r_peak12.nii.gz" passes, while "r_peak.nii.gz" and "r_peak12.nii" fail.
    const size_t n = strlen(prefix);
    if (strncmp(name, prefix, n) != 0) return false;
    const char* p = name + n;
    if (strncmp(p, "blob", 4) != 0 && strncmp(p, "peak", 4) != 0) return false;
    const char* digits = p + 4;
    for (p = digits; *p >= '0' && *p <= '9'; p++) {
    }
    return p > digits && strcmp(p, ".nii.gz") == 0;
}
