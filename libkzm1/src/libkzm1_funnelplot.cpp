// Egger's regression test and funnel plots of extracted values.
#include "libkzm1_funnelplot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "Q_distributions.h"
#include "Q_files.h"
#include "Q_launch.h"
#include "Q_matrix.h"
#include "Q_outputs.h"
#include "Q_report.h"
#include "Q_status.h"
#include "Q_table.h"
#include "libkzm1_aux.h"
#include "libkzm1_common.h"
#include "libkzm1_conf.h"
#include "libkzm1_fit.h"
#include "libkzm1_lm_execute.h"
#include "libkzm1_lm_fit.h"
#include "libkzm1_reports.h"
#include "libkzm1_state.h"
#include "libkzmtable.h"

namespace {

// ---------------------------------------------------------------------------
// The extraction table, read back by row label. Its columns are separated by
// tabs only: labels may hold blanks ("Hedges' g").

struct ExtractRow {
    std::string value;
    std::string variance;
    int line;
};

// Holds one extraction file, parsed once by load and then looked up by row label. Rows are keyed
// on their first cell. When a label repeats, the first row with that label is kept, because
// emplace does not replace an existing key.
class ExtractTable {
public:
    // False when the file cannot be opened.
    bool load(const std::string& path)
    {
        path_ = path;
        std::ifstream in(path);
        if (!in) return false;
        std::string text;
        bool header = true;
        // Line numbers count every physical line, including blank and '#' lines, so the number
        // stored with a row matches the line in the file. The first line that is not blank and not
        // a comment is the header and is skipped.
        for (int line = 1; std::getline(in, text); line++) {
            if (text.empty() || text[0] == '#') continue;
            if (header) {
                header = false;
                continue;
            }
            std::vector<std::string> cells;
            size_t start = 0;
            // Splits on every tab, so two adjacent tabs give an empty cell and blanks stay inside
            // a cell.
            for (size_t tab; (tab = text.find('\t', start)) != std::string::npos; start = tab + 1)
                cells.push_back(text.substr(start, tab - start));
            cells.push_back(text.substr(start));
            // Pads short rows with empty cells and drops cells past the third. A row with only a
            // label then gets an empty value and variance, which number() will reject later.
            cells.resize(3);
            rows_.emplace(cells[0], ExtractRow{cells[1], cells[2], line});
        }
        return true;
    }
    // Returns a pointer into rows_. It stays valid until the table is reloaded or destroyed.
    const ExtractRow* find(const std::string& label) const
    {
        const auto it = rows_.find(label);
        return it == rows_.end() ? nullptr : &it->second;
    }
    const char* path() const { return path_.c_str(); }

    // The value and variance of the row labelled `label`, which belongs to
    // `study`. False, after a `w` line that names the study, the row and the
    // file, when there is no such row or it holds no finite value and
    // positive variance.
    bool study_value(const std::string& label, const char* study, float* y, float* v) const
    {
        const ExtractRow* row = find(label);
        if (row == nullptr) {
            kzm1_print_text('w', "Study '%s' has no row '%s' in '%s'", study, label.c_str(), path());
            return false;
        }
        // Written as !(*v > 0) so that a NaN variance fails along with zero and negative ones.
        // This keeps 1 / v and sqrt(v) finite for the regressions below.
        if (!number(row->value, y) || !number(row->variance, v) || !(*v > 0)) {
            kzm1_print_text('w', "Study '%s': line %d of '%s' holds no usable value and variance",
                            study, row->line, path());
            return false;
        }
        return true;
    }

    // A finite number that fills the whole text.
    static bool number(const std::string& text, float* out)
    {
        return Q_cell_float(text.c_str(), out) == Q_CELL_NUMBER;
    }

private:
    std::string path_;
    std::unordered_map<std::string, ExtractRow> rows_;
};

// Checks that the name can be used as one component of a file name, since it is pasted into paths
// such as funnel_<name>.htm. On failure it prints the warning followed by a 'c' status.
bool usable_name(const char* name)
{
    if (kzm_name_is_file_component(name)) return true;
    kzm1_print_text('w', "The extraction name '%s' cannot be a file name", name);
    kzm1_print('c');
    return false;
}

// The study table holds fields as rows. A study's name is in the "study" row at column study + 1,
// so study index 0 is read from column 1.
const char* study_name(int study)
{
    char** table = get_kzm_table();
    return TABLE(table, Q_get_table_row_pos_or_die(table, "study"), study + 1);
}

// ---------------------------------------------------------------------------
// Page pieces

const char CANVAS[] =
    "<div style=\"text-align:center\"><canvas style=\"width:1024px;height:540px\"></canvas></div>";
// Closes the function expression that each script opens with "<script>(function(){". The drawing
// code and the footer therefore share one scope, which lets the footer see variables such as c, k
// and b.
const char SCRIPT_END[] = "return e})();</script>";

// Why the Egger test could not be made, for n included studies.
enum EggerGap { EGGER_MADE, EGGER_TOO_FEW, EGGER_SINGULAR, EGGER_EXACT_FIT };
// Indexed by EggerGap, so the order of these strings must follow the order of the enum. EGGER_MADE
// maps to the empty string and is never printed.
const char* const EGGER_GAP_REASONS[] = {
    "",
    "it needs at least three, and more studies than coefficients of the regression on the standard "
    "errors",
    "their standard errors are all the same, so the regression on the standard errors has a "
    "singular design",
    "their values lie exactly on a line in the standard errors, which leaves no residual variance "
    "to test against",
};

// The plain test's outcome: a singular design leaves the bias undetermined,
// an exact fit determines it but not its t.
EggerGap plain_egger_gap(int n, float bias, float t)
{
    // The checks run in order. For example, n = 2 reports too few even if bias happens to be
    // finite, and a non-finite bias is reported as singular before t is looked at.
    if (n < 3) return EGGER_TOO_FEW;
    if (!std::isfinite(bias)) return EGGER_SINGULAR;
    return std::isfinite(t) ? EGGER_MADE : EGGER_EXACT_FIT;
}

// The Egger section: the test, or the notice of why it could not be made.
std::string egger_section(int n, EggerGap gap, const char* line)
{
    std::string s = Q_html_section_open("egger", " Egger test ", false);
    char text[512];
    if (gap != EGGER_MADE) {
        snprintf(text, sizeof text, "<p>No Egger test with %d included studies: %s</p>", n,
                 EGGER_GAP_REASONS[gap]);
        s += text;
    } else {
        // The test is still shown below ten studies, with a warning line in front of it.
        if (n < 10) s += "<p>WARNING: Egger test conducted with < 10 studies</p>";
        s += line;
    }
    return s + Q_HTML_SECTION_END;
}

// A value of the script: "%f", or null when it is not finite.
void append_number(std::string& s, float x)
{
    char text[64];
    // Non-finite values become null so the JavaScript array literal stays valid. The script's ok()
    // then skips those entries.
    if (std::isfinite(x))
        snprintf(text, sizeof text, "%f", x);
    else
        snprintf(text, sizeof text, "null");
    s += text;
}

// "var <name>=[x0,x1,...];"
void append_array(std::string& s, const char* name, const std::vector<float>& values)
{
    s += "var ";
    s += name;
    s += "=[";
    for (size_t i = 0; i < values.size(); i++) {
        if (i > 0) s += ",";
        append_number(s, values[i]);
    }
    s += "];\n";
}

// The drawing of the plot, up to and including the plain points. The script
// has declared m and p (plain effects and standard errors), rx and rs
// (imputation residuals and standard errors) and R, the values that set the
// horizontal range. Canvas of 2048 x 1080 pixels shown at half size; the
// vertical axis holds the standard error, 0 at the top, down to its largest
// value rounded up to three significant digits; the horizontal axis spans the
// values and the pseudo-confidence limits of the mean +- 1.96 SE with a
// margin of 0.2, widened outwards to three significant digits.
std::string drawing_code(float mean, bool residuals)
{
    // Fixes the canvas's drawing buffer at twice the display size that CANVAS sets, and picks the
    // last canvas on the page, which is the one just written before this script.
    std::string s =
        "var e=document.getElementsByTagName(\"canvas\");e=e[e.length-1];"
        "e.width=2048;e.height=1080;var d=e.getContext(\"2d\"),i;\n"
        "function ok(x){return typeof x===\"number\"&&isFinite(x);}\n"
        "function line(q){d.beginPath();d.moveTo(q[0],q[1]);"
        "for(var j=2;j<q.length;j+=2)d.lineTo(q[j],q[j+1]);d.stroke();}\n"
        "var b=0;for(i=0;i<p.length;i++)if(ok(p[i])&&p[i]>b)b=p[i];"
        "for(i=0;i<rs.length;i++)if(ok(rs[i])&&rs[i]>b)b=rs[i];\n"
        "if(b>0){var u=Math.pow(10,Math.ceil(Math.log10(b))-3);b=Math.ceil(b/u)*u;}else b=1;\n"
        "var k=855/b,M=";
    append_number(s, mean);
    // When mean is not finite, the funnel is centred on 0 for the range but not drawn. g and h
    // start at the funnel's limits and widen to cover every finite value in R. Because of the 0.2
    // margins, h - g is at least 0.4, so the logarithm is defined. For example, g = -1.23 and h =
    // 2.04 give u = 0.01, keep both ends and set c = 1860 / 3.27 pixels per unit.
    s += ",C=ok(M)?M:0,L=C-1.959964*b,U=C+1.959964*b,g=L,h=U;\n"
         "for(i=0;i<R.length;i++)if(ok(R[i])){if(R[i]<g)g=R[i];if(R[i]>h)h=R[i];}\n"
         "g-=0.2;h+=0.2;u=Math.pow(10,Math.ceil(Math.log10(h-g))-3);"
         "g=Math.floor(g/u)*u;h=Math.ceil(h/u)*u;var c=1860/(h-g);\n"
         "d.font=\"42px sans-serif\";d.lineWidth=3;d.textAlign=\"center\";"
         "d.strokeStyle=\"#000000\";d.fillStyle=\"#000000\";\n"
         "line([163,77,181,77,181,948]);line([163,930,2041,930,2041,948]);\n"
         "d.fillText(b.toFixed(2),82,948);d.fillText(\"0.00\",82,95);";
    // The residual plot writes "SE" rotated by a quarter turn and labels the horizontal axis
    // "Residual". The plain plot writes "SE" upright and uses "Effect size".
    s += residuals ? "d.save();d.rotate(-Math.PI/2);d.fillText(\"SE\",-402.5,62);d.restore();"
                     "d.fillText(\"Residual\",1112,1020);\n"
                   : "d.fillText(\"SE\",64,503.5);d.fillText(\"Effect size\",1112,1020);\n";
    // After this translation, value g sits at pixel 181 and y = 0 is the bottom of the SE axis. A
    // point with standard error p is drawn at -k*(b - p), so SE = b lands on the axis and SE = 0
    // lands 855 pixels above it, at the top.
    s += "d.textAlign=\"left\";d.fillText(g.toFixed(1),177,1020);d.textAlign=\"right\";"
         "d.fillText(h.toFixed(1),2047,1020);d.textAlign=\"center\";\n"
         "d.translate(181-c*g,932);\n"
         "if(ok(M)){d.strokeStyle=\"#999999\";line([c*L,0,c*M,-k*b,c*U,0]);"
         "line([c*M,0,c*M,-k*b]);d.strokeStyle=\"#000000\";}\n"
         "d.fillStyle=\"#aaaaaa\";for(i=0;i<m.length;i++)if(ok(m[i])&&ok(p[i])){d.beginPath();"
         "d.arc(c*m[i],-k*(b-p[i]),12,0,2*Math.PI);d.fill();d.stroke();}\n";
    return s;
}

// The plain points: effects and the roots of their variances.
void append_plain_points(std::string& s, int n, const float* x, const float* v)
{
    // With n = 0 both arrays come out empty.
    std::vector<float> values(x, x + n), se(n);
    for (int i = 0; i < n; i++) se[i] = std::sqrt(v[i]);
    append_array(s, "m", values);
    append_array(s, "p", se);
}

// Copies the text, including its terminator, into a new buffer. Callers in this file release it
// with free().
char* new_text(const std::string& s)
{
    char* text = Q_malloc_char(s.size() + 1);
    memcpy(text, s.c_str(), s.size() + 1);
    return text;
}

void write_text(FILE* file, const char* text) { fputs(text, file); }

// ---------------------------------------------------------------------------
// The pooled test's work set: the design with the standard-error column and
// the fit's matrices, kept per thread for the shape of the last call.

struct EggerWork {
    // The shape (studies × coefficients) that X and T were last sized for. prepare compares it
    // against the new shape to decide whether to reallocate.
    int k = 0;
    int columns = 0;
    // Design matrix. Its first columns hold the intercept and moderators, and its last column
    // holds the standard errors of one imputation at a time.
    gsl_matrix* X = nullptr;
    temporal_lm_matrices* T = nullptr;
    std::vector<float*> y, v;
    std::vector<float> bias, variance;

    // Keeps the buffers when the shape matches the previous call. Otherwise it frees them and
    // allocates buffers of the new size. The y and v pointer tables are only resized here; the
    // caller repoints them before every fit.
    void prepare(int studies, int coefficients)
    {
        if (studies == k && coefficients == columns) return;
        release();
        k = studies;
        columns = coefficients;
        X = Q_calloc_matrix(k, columns);
        T = kzm1_lm_init_temporal_matrices_kp(k, columns);
        y.assign(k, nullptr);
        v.assign(k, nullptr);
    }
    // Also resets the shape, so the next prepare always reallocates.
    void release()
    {
        if (X) Q_free_matrix(X);
        if (T) {
            kzm1_lm_free_temporal_matrices(T);
            free(T);
        }
        X = nullptr;
        T = nullptr;
        k = columns = 0;
    }
    ~EggerWork() { release(); }
};

// thread_local gives each thread its own buffers, and each thread's destructor frees them.
thread_local EggerWork egger_work;

// Counts the moderators up to the first null or empty one and ignores any that follow. For
// example, ("a", "", "c", nullptr) gives 1.
int leading_moderators(const char* var1, const char* var2, const char* var3, const char* var4)
{
    int count = 0;
    for (const char* var : {var1, var2, var3, var4}) {
        if (var == nullptr || var[0] == '\0') break;
        count++;
    }
    return count;
}

// The model's averaged coefficients from the extraction, intercept first; c
// stays 0 (with a `w` line) when the table does not hold all of them.
void read_coefficients(const ExtractTable& table, gsl_matrix* c)
{
    // q is the number of coefficients the caller sized c for, intercept included.
    const int q = Q_matrix_nrow(c);
    std::vector<float> values(q);
    // All values are staged before any is written, so c either receives every coefficient or stays
    // as it was. The labels are tried first and the markup form second.
    for (int j = 0; j < q; j++) {
        const ExtractRow* row = table.find(KZM1_EXTRACT_BETA_LABELS[j]);
        if (row == nullptr) row = table.find(KZM1_EXTRACT_BETA_MARKUP[j]);
        if (row == nullptr || !ExtractTable::number(row->value, &values[j])) {
            kzm1_print_text('w', "'%s' holds no coefficients of the model: the plot shows the "
                                 "values themselves", table.path());
            return;
        }
    }
    for (int j = 0; j < q; j++) Q_matrix_set(c, j, 0, values[j]);
}

}  // namespace

// ---------------------------------------------------------------------------
// Plain form

void kzm1_metabias(int n, float* y, float* v, float* bias, float* t, float* p)
{
    *bias = *t = *p = NAN;
    // Under three studies the regression on the standard errors has no residual degrees of
    // freedom. All three outputs are left as NaN.
    if (n < 3) return;
    gsl_matrix* X = Q_calloc_matrix(n, 2);
    gsl_matrix* W = Q_calloc_matrix(n, n);
    gsl_matrix* Y = Q_calloc_matrix(n, 1);
    // Weighted least squares of each effect on its standard error, with weight 1 / v. The slope b1
    // (column 1) is the bias, and the intercept is column 0.
    for (int i = 0; i < n; i++) {
        Q_matrix_set(X, i, 0, 1);
        Q_matrix_set(X, i, 1, std::sqrt(v[i]));
        Q_matrix_set(W, i, i, 1 / v[i]);
        Q_matrix_set(Y, i, 0, y[i]);
    }
    gsl_matrix *B = nullptr, *A = nullptr;
    Q_lm_b_a(X, W, &B, &A);
    // The coefficients are A times Y. B's entry for the slope, scaled by s2 below, gives the
    // slope's variance.
    gsl_matrix* b = Q_matrix_m2(A, Y);
    const float b0 = MATRIX(b, 0, 0), b1 = MATRIX(b, 1, 0);
    float rss = 0;
    // Weighted residual sum of squares. Dividing it by n - 2 gives the residual variance s2 that
    // scales the slope's variance.
    for (int i = 0; i < n; i++) {
        const float e = y[i] - (b0 + b1 * MATRIX(X, i, 1));
        rss += e * e / v[i];
    }
    const float s2 = rss / (float)(n - 2);
    *bias = b1;
    *t = (float)(b1 / std::sqrt((double)MATRIX(B, 1, 1) * s2));
    *p = (float)(2 * (1 - Q_pt(std::fabs(*t), n - 2)));
    for (gsl_matrix* m : {X, W, Y, B, A, b}) Q_free_matrix(m);
}

// The pooled mean of the plain values, taken as the intercept of an intercept-only fit through
// kzm1_lm_mat. Q is computed there but not used here. It returns NaN when there are no studies.
float kzm1_metamean(int n, float* y, float* v)
{
    if (n < 1) return NAN;
    gsl_matrix* X = Q_calloc_matrix(n, 1);
    std::vector<float*> yp(n), vp(n);
    for (int i = 0; i < n; i++) {
        Q_matrix_set(X, i, 0, 1);
        yp[i] = &y[i];
        vp[i] = &v[i];
    }
    gsl_matrix *cov = nullptr, *beta = nullptr;
    float Q = 0;
    kzm1_lm_mat(X, &cov, &beta, n, yp.data(), vp.data(), &Q, nullptr);
    const float mean = MATRIX(beta, 0, 0);
    for (gsl_matrix* m : {X, cov, beta}) Q_free_matrix(m);
    return mean;
}

// Script for the plain plot. It has no residual points, and the horizontal range follows the
// effects themselves, because R is set to m.
char* kzm1_funnelplot_html_plot_crisp(int n, float* y, float* v, float mean)
{
    std::string s = "<script>(function(){\n";
    append_plain_points(s, n, y, v);
    s += "var rx=[],rs=[],R=m;\n";
    s += drawing_code(mean, false);
    return new_text(s);
}

int kzm1_funnelplot_html(const char* name, int n, float bias, float t, float p, float* y,
                         float* v, float mean)
{
    const std::string shown = Q_html_escaped(name);
    char line[256];
    // Formatted even when the test failed. egger_section only prints it when the gap is
    // EGGER_MADE. The reported df is n - 2.
    snprintf(line, sizeof line, "<p>Bias: %.2f, t: %.2f, df: %d, p: %.3f</p>", bias, t, n - 2, p);
    char path[Q_BUFFER];
    // The page is written under the current directory as funnel_<name>.htm.
    Q_format(path, sizeof path, "funnel_%s.htm", name);
    FILE* f = Q_openw_or_die("%s", path);
    write_text(f, Q_html_head((" - Funnel Plot '" + shown + "'").c_str(),
                              ("Funnel plot for <i>'" + shown + "'</i>").c_str())
                      .c_str());
    write_text(f, egger_section(n, plain_egger_gap(n, bias, t), line).c_str());
    write_text(f, Q_html_section_open("main", " Funnel plot ", false).c_str());
    write_text(f, CANVAS);
    // The script stays unterminated until SCRIPT_END is written below. Writing it in this order
    // keeps the canvas, the script and its closing in one page.
    char* script = kzm1_funnelplot_html_plot_crisp(n, y, v, mean);
    write_text(f, script);
    free(script);
    fprintf(f, "%s%s%s", SCRIPT_END, Q_HTML_SECTION_END, Q_HTML_FOOTER);
    Q_closew_or_die(f, true);
    return 0;
}

// Plain funnel plot. It validates the name and the filter, reads each included study's
// "pp/<study>" row, runs the Egger test and the pooled mean, then writes and shows the page. It
// returns -1 as soon as any step fails.
int kzm1_funnelplot(const char* name, const char* filter)
{
    if (!usable_name(name)) return -1;
    char** table = get_kzm_table();
    // An empty filter means no filter. A non-empty one must name a row of the study table.
    if (filter[0] != '\0' && Q_get_table_row_pos(table, filter) < 0) {
        kzm1_print_text('w', "Column '%s' not found in the study table", filter);
        kzm1_print('c');
        return -1;
    }
    const std::string cells = kzm1_model_cells_problem("", "", "", "", filter);
    if (!cells.empty()) return kzm1_cancel("%s", cells.c_str());
    std::vector<int> studies(KZM1_MAX_STUDIES);
    const int n = kzm1_get_included(studies.data(), "", "", "", "", filter);
    char path[Q_BUFFER];
    Q_format(path, sizeof path, "extract_%s.txt", name);

    kzm1_print_text('a', "Computing Egger test");
    ExtractTable extraction;
    if (!extraction.load(path)) {
        kzm1_print_text('w', "Extraction table '%s' not found", path);
        kzm1_print('c');
        return -1;
    }
    std::vector<float> y(n), v(n);
    // The study is resolved through studies[i], because included studies are not contiguous in the
    // table. A single study without a usable row cancels the whole plot.
    for (int i = 0; i < n; i++) {
        const char* study = study_name(studies[i]);
        if (!extraction.study_value(std::string("pp/") + study, study, &y[i], &v[i])) {
            kzm1_print('c');
            return -1;
        }
    }
    float bias, t, p;
    kzm1_metabias(n, y.data(), v.data(), &bias, &t, &p);
    kzm1_print('o');

    kzm1_print_text('a', "Creating funnel plot");
    const float mean = kzm1_metamean(n, y.data(), v.data());
    kzm1_funnelplot_html(name, n, bias, t, p, y.data(), v.data(), mean);
    kzm1_print('o');
    kzm1_show_report(std::string("funnel_") + name + ".htm");
    kzm1_print('d');
    return 0;
}

// ---------------------------------------------------------------------------
// Pooled form

void kzm1_metabias(int k, int* studies, const char* var1, const char* var2, const char* var3,
                   const char* var4, int m, float** y, float** v, float* /*hyp*/, float* bias,
                   float* z, float* p)
{
    *bias = *z = *p = NAN;
    // The intercept plus the leading moderators. The standard-error column is added after these,
    // giving design + 1 coefficients.
    const int design = 1 + leading_moderators(var1, var2, var3, var4);
    // The regression on the standard errors needs more studies than its
    // coefficients; with fewer it is not determined, and with as many it fits
    // every study exactly and leaves nothing to test against.
    if (k <= design + 1 || m < 1) return;
    // The buffers are reused across calls with the same k and design, and across every imputation
    // in this call.
    EggerWork& w = egger_work;
    w.prepare(k, design + 1);
    // Only the first design columns are filled from the moderators. Column design is overwritten
    // per imputation in the loop below.
    gsl_matrix_view moderators = gsl_matrix_submatrix(w.X, 0, 0, k, design);
    kzm1_mat_x_fill(&moderators.matrix, k, studies, var1, var2, var3, var4);
    w.bias.resize(m);
    w.variance.resize(m);
    for (int j = 0; j < m; j++) {
        for (int i = 0; i < k; i++) {
            // Re-points the outcome tables at imputation j, so each fit reads column j of y and v
            // without copying it.
            Q_matrix_set(w.X, i, design, std::sqrt(v[i][j]));
            w.y[i] = &y[i][j];
            w.v[i] = &v[i][j];
        }
        float Q = 0, tau2 = 0;
        kzm1_lm_mat(w.X, k, w.y.data(), w.v.data(), &Q, w.T, nullptr, &tau2);
        // The bias of imputation j is the coefficient of the standard-error column, and its
        // variance is the matching diagonal entry of the covariance.
        w.bias[j] = MATRIX(w.T->beta, design, 0);
        w.variance[j] = MATRIX(w.T->covariance, design, design);
    }
    // Rubin's rules; a single imputation has no between-imputation part.
    float sum = 0, within = 0;
    for (int j = 0; j < m; j++) {
        sum += w.bias[j];
        within += w.variance[j];
    }
    const float mean = sum / (float)m;
    float between = 0;
    for (int j = 0; j < m; j++) between += (w.bias[j] - mean) * (w.bias[j] - mean);
    between = m > 1 ? between / (float)(m - 1) : 0.0f;
    within /= (float)m;
    // For example, with m = 3, biases 1, 2 and 3, and each variance 0.5: mean = 2, within = 0.5,
    // between = 1, total = (1 + 1/3)·1 + 0.5 ≈ 1.833, and z ≈ 2 / 1.354 ≈ 1.48.
    const float total = (float)((1.0 + 1.0 / m) * between + within);
    *bias = mean;
    *z = (float)(mean / std::sqrt((double)total));
    *p = (float)(2 * Q_pz(-std::fabs(*z)));
}

// The residual of every value after taking out the model's fitted part. The fit uses the centred
// design rows times the coefficients in c. The fitted value depends only on the study, so every
// imputation of a study subtracts the same amount. If c is all zero, the residuals equal the
// values.
int kzm1_metaresiduals(int k, int* studies, int m, float** y, float** /*v*/, const char* var1,
                       const char* var2, const char* var3, const char* var4, gsl_matrix* c,
                       float** r)
{
    gsl_matrix* X = kzm1_mat_x(k, studies, var1, var2, var3, var4);
    kzm1_mat_x_center(X);
    // q stops the product at the smaller of c's length and X's width, so neither matrix is read
    // out of range.
    const int q = std::min(Q_matrix_nrow(c), Q_matrix_ncol(X));
    for (int i = 0; i < k; i++) {
        double fitted = 0;
        for (int j = 0; j < q; j++) fitted += gsl_matrix_get(X, i, j) * gsl_matrix_get(c, j, 0);
        for (int j = 0; j < m; j++) r[i][j] = y[i][j] - (float)fitted;
    }
    Q_free_matrix(X);
    return 0;
}

// Page head, Egger section and the opening of the main section with its canvas. The caller must
// follow it with the fuzzy script and the footer.
char* kzm1_funnelplot_html_plot_header(const char* model, const char* extract, int k, float bias,
                                       float z, float p)
{
    const std::string shown = Q_html_escaped(extract);
    std::string s = Q_html_head(
        (" - Funnel Plot '" + shown + "' for model '" + Q_html_escaped(model) + "' ").c_str(),
        ("Funnel plot for <i>'" + shown + "'</i>").c_str());
    char line[256];
    snprintf(line, sizeof line, "<p>Bias: %.2f, z: %.2f, p: %.3f</p>", bias, z, p);
    // The test counts as made only with at least three studies and a finite z. Every other case
    // shows the too-few notice.
    s += egger_section(k, k >= 3 && std::isfinite(z) ? EGGER_MADE : EGGER_TOO_FEW, line);
    s += Q_html_section_open("main", " Funnel plot ", false);
    s += CANVAS;
    return new_text(s);
}

// Script for the residual plot. It lists n plain points (none when n is 0) and all k × m residuals
// and errors. The horizontal range follows the residuals, because R is set to rx.
char* kzm1_funnelplot_html_plot_fuzzy(int n, int k, int m, float* x, float* v, float** r,
                                      float** s, float mean)
{
    std::string text = "<script>(function(){\n";
    append_plain_points(text, n, x, v);
    std::vector<float> residuals, errors;
    residuals.reserve((size_t)k * m);
    errors.reserve((size_t)k * m);
    // Flattened study by study, so imputation j of study i is at index i*m + j in rx and rs.
    for (int i = 0; i < k; i++)
        for (int j = 0; j < m; j++) {
            residuals.push_back(r[i][j]);
            errors.push_back(s[i][j]);
        }
    text += "var nimputs=" + std::to_string(m) + ";\n";
    append_array(text, "rx", residuals);
    append_array(text, "rs", errors);
    text += "var R=rx;\n";
    text += drawing_code(mean, true);
    return new_text(text);
}

// Draws the residual points in translucent grey on top of the drawing, then closes the script, the
// section and the page. It uses c, k, b, ok, rx and rs from the script that came before it, so it
// must be written right after that script.
char* kzm1_funnelplot_html_plot_footer()
{
    std::string s =
        "d.save();d.fillStyle=\"rgba(0,0,0,0.08)\";for(i=0;i<rx.length;i++)"
        "if(ok(rx[i])&&ok(rs[i])){d.beginPath();d.arc(c*rx[i],-k*(b-rs[i]),12,0,2*Math.PI);"
        "d.fill();}d.restore();";
    s += SCRIPT_END;
    s += Q_HTML_SECTION_END;
    s += Q_HTML_FOOTER;
    return new_text(s);
}

// Pooled funnel plot for a fitted model. It reads one value and variance per study and imputation,
// runs the pooled Egger test, computes residuals against the model's coefficients, and writes
// analysis_<model>/plots/funnel_<extract>.htm before opening it.
int kzm1_funnelplot2(const char* model, const char* extract)
{
    // The model's fit does not change while its extraction is read.
    const kzm1_model_hold model_reading = kzm1_model_lock(model, false);
    // The model is checked for an interrupted fit and loaded before the extract name is checked,
    // so an unusable model is reported first.
    if (kzm1_fit_refuse_interrupted(model) != 0) return -1;
    RuvoKzmConf conf;
    RuvoKzmModelConf* mc = kzm1_load_model_or_stop(conf, model, "MLE and MI");
    if (mc == nullptr) return -1;
    if (!usable_name(extract)) return -1;
    const char* var1 = mc->GetVar1();
    const char* var2 = mc->GetVar2();
    const char* var3 = mc->GetVar3();
    const char* var4 = mc->GetVar4();
    std::vector<int> studies(KZM1_MAX_STUDIES);
    const int k = kzm1_get_included(studies.data(), var1, var2, var3, var4, mc->GetFilter());
    const int m = mc->GetNImputs();
    char path[Q_BUFFER];
    Q_format(path, sizeof path, "%s%s/extracts/extract_%s.txt", "analysis_", model, extract);

    kzm1_print_text('a', "Computing Egger test");
    if (m < 1) {
        kzm1_print_text('w', "Model '%s' has no imputations", model);
        kzm1_print('c');
        return -1;
    }
    ExtractTable extraction;
    if (!extraction.load(path)) {
        kzm1_print_text('w', "Extraction table '%s' not found", path);
        kzm1_print('c');
        return -1;
    }
    // The residuals need the model's design, which must be one that can be fitted.
    gsl_matrix* design = kzm1_lm_design(model, k, studies.data(), var1, var2, var3, var4);
    if (design == nullptr) {
        kzm1_print('c');
        return -1;
    }
    const int coefficients = Q_matrix_ncol(design);
    Q_free_matrix(design);

    // Per study and imputation: value, variance, residual and standard error.
    std::vector<std::vector<float>> y(k, std::vector<float>(m)), v = y, r = y, s = y;
    std::vector<float*> yp(k), vp(k), rp(k), sp(k);
    for (int i = 0; i < k; i++) {
        yp[i] = y[i].data();
        vp[i] = v[i].data();
        rp[i] = r[i].data();
        sp[i] = s[i].data();
        const char* study = study_name(studies[i]);
        for (int j = 0; j < m; j++) {
            char label[Q_BUFFER];
            // Rows are labelled with the study name and a five-digit imputation index. For
            // example, study "A" and j = 3 give "A_I00003".
            Q_format(label, sizeof label, "%s_I%05d", study, j);
            if (!extraction.study_value(label, study, &y[i][j], &v[i][j])) {
                kzm1_print('c');
                return -1;
            }
        }
    }
    gsl_matrix* c = Q_calloc_matrix(coefficients, 1);
    read_coefficients(extraction, c);

    float bias = NAN, z = NAN, p = NAN;
    // Below three studies the test is skipped and the outputs stay NaN, which the header then
    // reports as too few. The pooled function applies its own, stricter bound as well.
    if (k >= 3)
        kzm1_metabias(k, studies.data(), var1, var2, var3, var4, m, yp.data(), vp.data(),
                      mc->GetHyp(), &bias, &z, &p);
    kzm1_print('o');

    kzm1_metaresiduals(k, studies.data(), m, yp.data(), vp.data(), var1, var2, var3, var4, c,
                       rp.data());
    Q_free_matrix(c);
    for (int i = 0; i < k; i++)
        for (int j = 0; j < m; j++) s[i][j] = std::sqrt(v[i][j]);

    // Both directory levels are created before the page is opened for writing.
    Q_mkdir("%s%s", "analysis_", model);
    Q_mkdir("%s%s/plots", "analysis_", model);
    char page[Q_BUFFER];
    Q_format(page, sizeof page, "%s%s/plots/funnel_%s.htm", "analysis_", model, extract);
    FILE* f = Q_openw_or_die("%s", page);
    // Each piece is written and freed in order: header, then script, then footer. The script's
    // mean of 0 centres the funnel on a residual of zero.
    for (char* text : {kzm1_funnelplot_html_plot_header(model, extract, k, bias, z, p),
                       kzm1_funnelplot_html_plot_fuzzy(0, k, m, nullptr, nullptr, rp.data(),
                                                       sp.data(), 0),
                       kzm1_funnelplot_html_plot_footer()}) {
        write_text(f, text);
        free(text);
    }
    Q_closew_or_die(f, true);
    Q_open_browser_local("%s", page);
    kzm1_print('d');
    return 0;
}
