// The extraction table and its HTML report.
#include "libkzm1_reports.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "Q_launch.h"
#include "Q_report.h"
#include "Q_status.h"
#include "libkzm1_aux.h"

const char KZM1_EXTRACT_TABLE_HEADER[] = "map\testimate\tvariance\tkzm_z\n";
const char* const KZM1_EXTRACT_BETA_LABELS[5] = {"beta0", "beta1", "beta2", "beta3", "beta4"};
const char* const KZM1_EXTRACT_BETA_MARKUP[5] = {
    "<i>&beta;</i><sub>0</sub>", "<i>&beta;</i><sub>1</sub>", "<i>&beta;</i><sub>2</sub>",
    "<i>&beta;</i><sub>3</sub>", "<i>&beta;</i><sub>4</sub>",
};

namespace {

const char RAW_EXTENSION[] = ".kzmimage.bin";
const char NIFTI_EXTENSION[] = ".nii.gz";

const char HEADER_ROW[] =
    "<tr><td class=\"h\">Map</td><td class=\"h\">Estimate</td><td class=\"h\">Variance</td>"
    "<td class=\"h\"><i>KZM-Z</i></td></tr>";

// Maps that never get a row of their own: they are companions of others.
const char* const COMPANION_SUFFIXES[] = {"_var", "_z", "_z_QH", "_z_Q2"};
// z companions of an imputation or older-form map, in order of preference.
const char* const Z_SUFFIXES[] = {"_z", "_z_QH", "_z_Q2"};

bool ends(const std::string& s, const char* suffix) { return endsWith(s.c_str(), suffix); }
bool begins(const std::string& s, const char* prefix) { return beginsWith(s.c_str(), prefix); }

bool is_companion(const std::string& base)
{
    for (const char* suffix : COMPANION_SUFFIXES)
        if (ends(base, suffix)) return true;
    return false;
}

// The first position of every key (in list order) among the maps, so that a
// companion is found by its key.
class Companions {
public:
    Companions(const std::vector<std::string>& maps, bool strip_extension)
    {
        for (size_t i = 0; i < maps.size(); i++)
            first_.emplace(strip_extension ? removeExtension(maps[i]) : maps[i], (int)i);
    }
    int find(const std::string& key) const
    {
        const auto it = first_.find(key);
        return it == first_.end() ? -1 : it->second;
    }
    // The earliest of the z companions of key.
    int find_z(const std::string& key) const
    {
        int best = -1;
        for (const char* suffix : Z_SUFFIXES) {
            const int i = find(key + suffix);
            if (i >= 0 && (best < 0 || i < best)) best = i;
        }
        return best;
    }

private:
    std::unordered_map<std::string, int> first_;
};

// One row in the table and in the report. A value is missing (NA) when the
// region is empty, the companion is absent (index -1) or its mean could not
// be computed.
struct RowWriter {
    FILE* table;
    FILE* report;
    int n;
    const float* means;
    const char* row_end;  // after the report row

    void value(int index, char table_end) const
    {
        const float v = index >= 0 && n > 0 ? means[index] : NAN;
        if (std::isnan(v)) {
            fprintf(table, "NA%c", table_end);
            fputs("<td>NA</td>", report);
        } else {
            fprintf(table, "%f%c", v, table_end);
            fprintf(report, "<td>%f</td>", v);
        }
    }
    void row(const std::string& label, const std::string& html_label, int estimate, int variance,
             int z) const
    {
        fprintf(table, "%s\t", label.c_str());
        fprintf(report, "<tr><td>%s</td>", html_label.c_str());
        value(estimate, '\t');
        value(variance, '\t');
        value(z, '\n');
        fputs(row_end, report);
    }
};

// A label: the name part (escaped in the report) followed by markup.
// A row's label: the map's name part, then its ending as plain text (the
// tab-separated table) and as markup (the report).
struct Label {
    std::string name;
    const char* text;
    const char* markup;
};

// Main-table labels of result maps by the ending of their base name: the
// ending's last `cut` characters are replaced by the markup (the whole base
// when cut is 0).
struct SuffixLabel {
    const char* suffix;
    size_t cut;
    const char* text;
    const char* markup;
};
const SuffixLabel SUFFIX_LABELS[] = {
    {"_g", 0, "Hedges' g", "Hedges' <i>g</i>"},
    {"tau2", 5, "_tau2", "_<i>&tau;</i><sup>2</sup>"},
    {"h_i2", 5, "_I2", "_<i>I</i><sup>2</sup>"},
    {"h_h2", 5, "_H2", "_<i>H</i><sup>2</sup>"},
    {"h_Q", 4, "_Q", "_<i>Q</i>"},
};

// The main-table label of map m with base name `base`; false when the map
// has no main row.
bool main_label(const std::string& m, const std::string& base, Label* label)
{
    for (const char* prefix : {"mi/i", "mi/coeff", "mi/tau2"})
        if (begins(m, prefix)) return false;
    if (ends(base, "h_df2") || ends(base, "h_df1") || is_companion(base)) return false;
    *label = {base, "", ""};
    for (const SuffixLabel& rule : SUFFIX_LABELS) {
        if (!ends(base, rule.suffix)) continue;
        const size_t keep = rule.cut == 0 ? 0 : base.size() - std::min(rule.cut, base.size());
        *label = {base.substr(0, keep), rule.text, rule.markup};
    }
    for (int j = 0; j < 5; j++)
        if (begins(m, ("betaMaps/beta" + std::to_string(j)).c_str()))
            *label = {"", KZM1_EXTRACT_BETA_LABELS[j], KZM1_EXTRACT_BETA_MARKUP[j]};
    return true;
}

std::string base_of(const std::string& m) { return filename(removeExtension(m).c_str()); }

// The fold of one table: its title, the region's voxel count and the table's
// head.
void open_table_fold(FILE* report, const char* id, const char* title, bool hidden, int n)
{
    fprintf(report, "    %s\n", Q_html_section_open(id, title, hidden).c_str());
    fprintf(report, "    <p>Number of voxels: %i</p>\n", n);
    fprintf(report, "    %s\n    %s\n    %s\n", Q_HTML_TABLE_START, HEADER_ROW, Q_HTML_SPACER_ROW);
}

}  // namespace

std::string removeExtension(std::string name)
{
    for (const char* extension : {RAW_EXTENSION, NIFTI_EXTENSION})
        if (endsWith(name.c_str(), extension)) return name.substr(0, name.size() - strlen(extension));
    return name;
}

int libkzm1_report_extract_header(FILE* table, FILE* report, const char* mask, const char* model,
                                  int /*n*/)
{
    fputs(KZM1_EXTRACT_TABLE_HEADER, table);
    fprintf(report, "%s\n%s\n    <head>\n        %s\n", Q_HTML_DOCTYPE, Q_HTML_ROOT_OPEN,
            Q_HTML_CONTENT_TYPE);
    fprintf(report, "        <title>KZM - Extract '%s' for model '%s'</title>\n",
            Q_html_escaped(mask).c_str(), Q_html_escaped(model).c_str());
    fputs("        <style type=\"text/css\">\n", report);
    for (const Q_html_style_rule& rule : Q_HTML_STYLE_RULES)
        fprintf(report, "            %s{%s}\n", rule.selector, rule.declarations);
    fprintf(report,
            "        </style>\n        <script type=\"text/javascript\">\n            %s\n"
            "        </script>\n    </head>\n    <body>\n",
            Q_HTML_SHOWHIDE_SCRIPT);
    return 0;
}

int libkzm1_report_extract_body(FILE* table, FILE* report, const char* mask, const char* model,
                                const std::vector<std::string>& maps, int n, float* /*roi*/,
                                float**, const float* means)
{
    fprintf(report, "    %s%sExtract <i>'%s' for model '%s'</i>%s\n", Q_HTML_HEADING_START,
            Q_HTML_HEADING_LINK, Q_html_escaped(mask).c_str(), Q_html_escaped(model).c_str(),
            Q_HTML_HEADING_END);
    const Companions companions(maps, true);
    const RowWriter rows = {table, report, n, means, "</tr>\n"};

    open_table_fold(report, "extracts", " Extracted values ", false, n);
    for (size_t i = 0; i < maps.size(); i++) {
        Label label;
        if (!main_label(maps[i], base_of(maps[i]), &label)) continue;
        std::string key = removeExtension(maps[i]);
        if (ends(key, "_g")) key.resize(key.size() - 2);
        rows.row(label.name + label.text, Q_html_escaped(label.name.c_str()) + label.markup,
                 (int)i, companions.find(key + "_var"), companions.find(key + "_z"));
    }
    fprintf(report, "    %s%s\n", Q_HTML_SPACER_ROW, Q_HTML_TABLE_END);
    fputs("    <p>&beta; values refer to the model and Hedges' <i>g</i> to the contrast</p>\n",
          report);
    fprintf(report, "    %s\n", Q_HTML_SECTION_END);

    open_table_fold(report, "imputations", " Extracted values from imputations", true, n);
    for (size_t i = 0; i < maps.size(); i++) {
        if (!begins(maps[i], "mi/i")) continue;
        const std::string base = base_of(maps[i]);
        if (is_companion(base)) continue;
        const std::string key = removeExtension(maps[i]);
        rows.row(base, Q_html_escaped(base.c_str()), (int)i, companions.find(key + "_var"),
                 companions.find_z(key));
    }
    return 0;
}

int libkzm1_report_extract_footer(FILE* report)
{
    fprintf(report, "    %s%s\n%s\n", Q_HTML_TABLE_END, Q_HTML_SECTION_END, Q_HTML_FOOTER);
    return 0;
}

int libkzm1_report_extract_older(FILE* table, FILE* report, const char* mask,
                                 const std::vector<std::string>& names, int n, const float* means)
{
    const std::string shown = Q_html_escaped(mask);
    fputs(KZM1_EXTRACT_TABLE_HEADER, table);
    fputs(Q_html_head((" - Extract '" + shown + "'").c_str(),
                      ("Extract <i>'" + shown + "'</i>").c_str())
              .c_str(),
          report);
    fprintf(report, "%s<p>Number of voxels: %i</p>%s%s%s",
            Q_html_section_open("main", " Extracted values ", false).c_str(), n,
            Q_HTML_TABLE_START, HEADER_ROW, Q_HTML_SPACER_ROW);
    const Companions companions(names, false);
    const RowWriter rows = {table, report, n, means, "</tr>"};
    for (size_t i = 0; i < names.size(); i++) {
        if (is_companion(names[i])) continue;
        rows.row(names[i], Q_html_escaped(names[i].c_str()), (int)i,
                 companions.find(names[i] + "_var"), companions.find_z(names[i]));
    }
    fprintf(report, "%s%s%s%s", Q_HTML_SPACER_ROW, Q_HTML_TABLE_END, Q_HTML_SECTION_END,
            Q_HTML_FOOTER);
    return 0;
}

// ---------------------------------------------------------------------------
// Display

void kzm1_show_report(const std::string& report)
{
    kzm1_print_text('a', "Calling web browser to display the report");
    const int started = report[0] == '/' ? Q_open_browser("file://%s", report.c_str())
                                         : Q_open_browser_local("%s", report.c_str());
    if (started != 0) {
        kzm1_print_text('w', "The web browser (xdg-open) could not be started for '%s'", report.c_str());
        return;
    }
    kzm1_print('o');
}
