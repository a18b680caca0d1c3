// The HTML pages of the extraction, funnel-plot and global-measure commands
// in a real browser: headless Chromium loads each page that the commands
// write, with a probe added to a copy of it, and the probe reports script
// errors, the points drawn on the canvas and what each fold does when its
// title is clicked twice.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "libkzm1_extract.h"
#include "libkzm1_funnelplot.h"
#include "libkzm1_globals.h"
#include "libkzmtable.h"
#include "report_fixtures.h"
#include "testkit.h"

using kzm_test::bcg_trials;
using kzm_test::fixed;
using kzm_test::TempDir;

namespace {

// Added at the start of the head: records uncaught errors (syntax errors of
// the page's scripts included) and counts the discs of radius 12 drawn.
const char PROBE_HEAD[] =
    "<script>window.kzmErrors=[];window.kzmDiscs=0;"
    "window.addEventListener('error',function(e){window.kzmErrors.push(String(e.message));});"
    "(function(){var arc=CanvasRenderingContext2D.prototype.arc;"
    "CanvasRenderingContext2D.prototype.arc=function(x,y,r){if(r===12)window.kzmDiscs++;"
    "return arc.apply(this,arguments);};})();</script>";

// Added at the end of the body: the canvas's painted pixels, those of the
// grey study discs and of the faint imputation discs, and for every fold its
// display before, after one click and after a second click of its title.
const char PROBE_BODY[] =
    "<script>(function(){var r={errors:window.kzmErrors,discs:window.kzmDiscs,ink:0,grey:0,faint:0,"
    "folds:[]};var c=document.getElementsByTagName('canvas')[0];"
    "if(c){var d=c.getContext('2d').getImageData(0,0,c.width,c.height).data;"
    "for(var i=0;i<d.length;i+=4){if(d[i+3]>0)r.ink++;"
    "if(d[i]==170&&d[i+1]==170&&d[i+2]==170&&d[i+3]==255)r.grey++;"
    "if(d[i]==0&&d[i+1]==0&&d[i+2]==0&&d[i+3]>0&&d[i+3]<60)r.faint++;}}"
    "var seen={},links=document.querySelectorAll('a.h');"
    "function shown(id){return getComputedStyle(document.getElementById(id)).display;}"
    "for(var i=0;i<links.length;i++){var id=links[i].getAttribute('onclick').match(/ShowHide\\('([^']*)'/)[1];"
    "if(seen[id])continue;seen[id]=1;var a=shown(id);links[i].onclick();var b=shown(id);"
    "links[i].onclick();r.folds.push(id+':'+a+'/'+b+'/'+shown(id));}"
    "var p=document.createElement('pre');p.id='kzm-probe';p.textContent=JSON.stringify(r);"
    "document.body.appendChild(p);})();</script>";

std::string chromium()
{
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/snap/bin"}) {
        const std::string path = std::string(dir) + "/chromium";
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

// What the probe found on one page.
struct Probe {
    std::string json;  // the probe's whole report ("" when it did not run)
    std::string errors;
    int discs = -1, ink = -1, grey = -1, faint = -1;
    std::vector<std::string> folds;
};

int number_of(const std::string& json, const std::string& key)
{
    std::smatch m;
    return std::regex_search(json, m, std::regex("\"" + key + "\":([0-9]+)")) ? std::stoi(m[1]) : -1;
}

// A copy of the page with the probe, beside it; returns its path.
std::string probed_copy(const std::string& page)
{
    std::string html = kzm_test::read_file(page);
    const size_t head = html.find("<head>");
    const size_t body = html.rfind("</body>");
    EXPECT_NE(head, std::string::npos) << page;
    EXPECT_NE(body, std::string::npos) << page;
    if (head != std::string::npos && body != std::string::npos) {
        html.insert(body, PROBE_BODY);
        html.insert(head + 6, PROBE_HEAD);
    }
    const size_t slash = page.rfind('/') + 1;
    const std::string copy = page.substr(0, slash) + "probed_" + page.substr(slash);
    kzm_test::write_file(copy, html);
    return copy;
}

Probe parse_probe(const std::string& json)
{
    Probe probe;
    probe.json = json;
    std::smatch m;
    if (std::regex_search(json, m, std::regex("\"errors\":\\[([^\\]]*)\\]"))) probe.errors = m[1];
    probe.discs = number_of(json, "discs");
    probe.ink = number_of(json, "ink");
    probe.grey = number_of(json, "grey");
    probe.faint = number_of(json, "faint");
    const std::string folds =
        std::regex_search(json, m, std::regex("\"folds\":\\[([^\\]]*)\\]")) ? m[1].str() : "";
    const std::regex quoted("\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(folds.begin(), folds.end(), quoted); it != std::sregex_iterator(); ++it)
        probe.folds.push_back((*it)[1]);
    return probe;
}

// Loads probed copies of the pages in one headless Chromium (no network, a
// fresh profile folder): a frame page holds one frame per page and, once all
// have loaded, lists each frame's probe report, one line per page, which the
// browser's final document gives back.
std::vector<Probe> load_in_browser(const std::vector<std::string>& pages, const TempDir& work)
{
    std::string list;
    for (const std::string& page : pages) list += (list.empty() ? "'file://" : ",'file://") + probed_copy(page) + "'";
    const std::string frames = work.file("frames.htm");
    kzm_test::write_file(
        frames,
        "<html><body><pre id=\"kzm-all\"></pre><script>var pages=[" + list +
            "],left=pages.length,out=[];pages.forEach(function(src,i){var f=document.createElement('iframe');"
            "f.onload=function(){var p=f.contentDocument&&f.contentDocument.getElementById('kzm-probe');"
            "out[i]=p?p.textContent:'';if(--left==0)document.getElementById('kzm-all').textContent="
            "out.join('\\n');};f.src=src;document.body.appendChild(f);});</script></body></html>");
    const kzm_test::RunResult r = kzm_test::run_program(
        {chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--allow-file-access-from-files", "--user-data-dir=" + work.file("profile"), "--dump-dom",
         "file://" + frames});
    std::vector<Probe> probes(pages.size());
    std::smatch m;
    if (!std::regex_search(r.out, m, std::regex("<pre id=\"kzm-all\">([^<]*)</pre>"))) {
        ADD_FAILURE() << "no probe reports\n" << r.out.substr(0, 2000) << r.err.substr(0, 2000);
        return probes;
    }
    const std::string all = m[1];
    size_t at = 0;
    for (size_t i = 0; i < pages.size() && at <= all.size(); i++) {
        const size_t end = std::min(all.find('\n', at), all.size());
        probes[i] = parse_probe(all.substr(at, end - at));
        at = end + 1;
    }
    return probes;
}

// The pages, each written by its command in a data folder of its own.
class Pages : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        kzm_test::BrowserStub browser;
        kzm_test::CaptureStdout quiet;
        char old[4096];
        ASSERT_NE(getcwd(old, sizeof old), nullptr);
        folder_ = new TempDir;
        write_funnel_pages();
        write_extraction_pages();
        write_globals_page();
        ASSERT_EQ(chdir(old), 0);
    }
    static void TearDownTestSuite() { delete folder_; }

    static void enter(const std::string& name)
    {
        const std::string path = folder_->file(name);
        mkdir(path.c_str(), 0755);
        ASSERT_EQ(chdir(path.c_str()), 0);
    }

    // The plain page of the trials and the pooled page of two imputations.
    static void write_funnel_pages()
    {
        enter("funnel");
        kzm_test::load_study_table(kzm_test::bcg_study_table());
        std::string plain = "map\testimate\tvariance\tkzm_z\n";
        std::string pooled = plain + "<i>&beta;</i><sub>0</sub>\t-0.7\tNA\tNA\n<i>&beta;</i><sub>1</sub>\t-0.03\tNA\tNA\n";
        for (int i = 0; i < 13; i++) {
            const std::string v = fixed(bcg_trials()[i].v);
            plain += "pp/s" + std::to_string(i) + "\t" + fixed(bcg_trials()[i].y) + "\t" + v + "\tNA\n";
            for (int j = 0; j < 2; j++) {
                char label[32];
                snprintf(label, sizeof label, "s%d_I%05d", i, j);
                pooled += std::string(label) + "\t" + fixed(bcg_trials()[i].y + 0.05 * j) + "\t" + v + "\tNA\n";
            }
        }
        kzm_test::write_file("extract_e.txt", plain);
        ASSERT_EQ(kzm1_funnelplot("e", ""), 0);
        kzm_test::write_model_folder("M", {}, 2, "ablat");
        mkdir("analysis_M", 0755);
        mkdir("analysis_M/extracts", 0755);
        kzm_test::write_file("analysis_M/extracts/extract_e.txt", pooled);
        ASSERT_EQ(kzm1_funnelplot2("M", "e"), 0);
    }

    // The model form over a model's maps and the older form over the data
    // folder's maps.
    static void write_extraction_pages()
    {
        enter("extract");
        kzm_test::load_study_table("study\tn1\tn2\ns1\t20\t20\n");
        kzm_test::write_study_mask();
        kzm_test::write_model_folder("M",
                                     {{"M_g.nii.gz", 1},
                                      {"M_var.nii.gz", 2},
                                      {"M_z.nii.gz", 3},
                                      {"mi/i00000/s1_I00000.kzmimage.bin", 5},
                                      {"mi/i00000/s1_I00000_var.kzmimage.bin", 6}},
                                     1, "");
        std::vector<double> region(kzm_test::GRID_LENGTH, 0.0);
        region[kzm_test::grid_index(3, 3, 3)] = region[kzm_test::grid_index(2, 3, 3)] = 1;
        mkdir("analysis_M/masks", 0755);
        kzm_test::write_grid_map("analysis_M/masks/mask_r.nii.gz", region);
        ASSERT_EQ(kzm1_extract("M", "r"), 0);

        mkdir("pp", 0755);
        kzm_test::write_grid_map("pp/s1.nii.gz", std::vector<double>(kzm_test::GRID_LENGTH, 0.4));
        kzm_test::write_grid_map("pp/s1_var.nii.gz", std::vector<double>(kzm_test::GRID_LENGTH, 0.1));
        kzm_test::write_file("kzm_maps.txt", "pp/s1\npp/s1_var\n");
        kzm_test::write_grid_map("mask_r.nii.gz", region);
        ASSERT_EQ(kzm1_extract("r"), 0);
    }

    static void write_globals_page()
    {
        enter("globals");
        kzm_test::load_study_table("study\tn1\tmean1\tsd1\tn2\tmean2\tsd2\n"
                   "a\t20\t5\t2\t20\t4\t2\nb\t30\t6\t3\t25\t4\t2\nc\t12\t5\t1\t14\t5\t1\n");
        ASSERT_EQ(kzm1_globals("vol", "", "", "", "", ""), 0);
    }

    static TempDir* folder_;
};

TempDir* Pages::folder_ = nullptr;

TEST_F(Pages, OpenDrawAndFoldInHeadlessChromium)
{
    ASSERT_NE(chromium(), "") << "Chromium is missing: scripts/install-deps installs it";
    struct Case {
        const char* page;
        int discs;       // discs drawn on the canvas (-1: the page has none)
        bool faint;      // imputation discs
        std::vector<std::string> folds;
    };
    const Case cases[] = {
        {"funnel/funnel_e.htm", 13, false, {"egger:block/none/block", "main:block/none/block"}},
        {"funnel/analysis_M/plots/funnel_e.htm", 26, true,
         {"egger:block/none/block", "main:block/none/block"}},
        {"extract/analysis_M/extracts/extract_r.htm", 0, false,
         {"extracts:block/none/block", "imputations:none/block/none"}},
        {"extract/extract_r.htm", 0, false, {"main:block/none/block"}},
        {"globals/globals_vol.htm", 0, false, {"main:block/none/block"}},
    };
    const size_t n = sizeof cases / sizeof cases[0];
    TempDir work;
    std::vector<std::string> pages;
    for (const Case& c : cases) pages.push_back(folder_->file(c.page));
    // The probe itself must see a script error where there is one.
    kzm_test::write_file(work.file("broken.htm"),
                         "<html><head></head><body><script>undefinedFunction();</script></body></html>");
    pages.push_back(work.file("broken.htm"));
    const std::vector<Probe> probes = load_in_browser(pages, work);

    for (size_t i = 0; i < n; i++) {
        const Case& c = cases[i];
        const Probe& p = probes[i];
        SCOPED_TRACE(std::string(c.page) + ": " + p.json);
        EXPECT_EQ(p.errors, "");
        EXPECT_EQ(p.folds, c.folds);
        if (c.discs > 0) {
            EXPECT_EQ(p.discs, c.discs);
            EXPECT_GT(p.ink, 1000);
            if (c.faint)
                EXPECT_GT(p.faint, 300);  // one disc of radius 12 covers about 450 pixels
            else
                EXPECT_GT(p.grey, 300);
        } else {
            EXPECT_EQ(p.discs, 0);
        }
    }
    EXPECT_NE(probes[n].errors.find("undefinedFunction"), std::string::npos) << probes[n].json;
}

}  // namespace
