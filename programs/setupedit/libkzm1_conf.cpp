// The older model configuration and its file ruvokzm_params.xml.
#include "libkzm1_conf.h"

#include "Q_outputs.h"
#include "Q_signals.h"
#include "Q_ways.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

// Root element name that SaveConf writes. LoadConf does not check that a root has this name; it
// only refuses a root named as on the next line.
static const char* const ROOT_NAME = "RuvoKzm_parameters";
// A file whose root element has this name is refused by LoadConf with KZM_CONF_NEWER_ROOT before
// any model is read.
static const char* const NEWER_ROOT_NAME = "RuvoKzmConf_parameters";
static const char* const GLOBAL_NAME = "Global_parameters";
static const char* const MODEL_NAME = "Model";
// Element names of the five hypothesis values. LoadModel reads them into m_hyp[0..4] and add_model
// writes them back in the same index order.
static const char* const HYPOTHESIS_NAMES[5] = {"Hypothesis1", "Hypothesis2", "Hypothesis3",
                                                "Hypothesis4", "Hypothesis5"};

// ---------------------------------------------------------------------------
// RuvoKzmModelConf

// Models made by LoadModel or AddNewModel live until the process ends; the
// store releases them at exit.
static RuvoKzmModelConf* keep_model(RuvoKzmModelConf* m)
{
    // Each call appends, so every pointer handed out stays valid until exit, when unique_ptr
    // deletes it. A model that LoadConf leaves out as a duplicate is still held here.
    static std::vector<std::unique_ptr<RuvoKzmModelConf>> store;
    store.emplace_back(m);
    return m;
}

// The folder defaults to "subgroup_" plus the name, so "age" gives "subgroup_age". LoadModel
// overwrites it when the Folder element has text.
RuvoKzmModelConf::RuvoKzmModelConf(const char* name) : m_name(name), m_folder("subgroup_")
{
    m_folder += name;
}

void RuvoKzmModelConf::SetHyp(float h0, float h1, float h2, float h3, float h4)
{
    m_hyp[0] = h0;
    m_hyp[1] = h1;
    m_hyp[2] = h2;
    m_hyp[3] = h3;
    m_hyp[4] = h4;
}

// Degrees of freedom are the studies minus the coefficients: one intercept plus each non-empty
// variable. For example, 20 studies with Var1 and Var3 set give 20 - 3 = 17.
float RuvoKzmModelConf::GetDF() const
{
    int coefficients = 1;
    for (const std::string* var : {&m_var1, &m_var2, &m_var3, &m_var4})
        if (!var->empty()) coefficients++;
    return (float)(m_nStudies - coefficients);
}

int RuvoKzmModelConf::MapExists(const char* name) const
{
    return std::find(m_maps.begin(), m_maps.end(), name) != m_maps.end() ? 1 : 0;
}

// An existing name with overwrite 0 returns -1 and leaves the list unchanged. With overwrite set,
// the name is erased and appended again, so it moves to the end.
int RuvoKzmModelConf::AddMap(const char* name, int overwrite)
{
    auto it = std::find(m_maps.begin(), m_maps.end(), name);
    if (it != m_maps.end()) {
        if (!overwrite) return -1;
        m_maps.erase(it);
    }
    m_maps.push_back(name);
    return MapExists(name) ? 0 : -2;
}

// Why a model entry is left out, on standard error.
static void entry_left_out(XMLElement* model, const char* name, const char* element,
                           const char* problem)
{
    fprintf(stderr, "Model '%s' (line %d): element '%s' %s; the entry is left out\n", name,
            model->GetLineNum(), element, problem);
}

RuvoKzmModelConf* RuvoKzmModelConf::LoadModel(XMLElement* element)
{
    // Only a Model element is read. Any other element prints a message on standard output and
    // yields no model.
    if (strcmp(element->Name(), MODEL_NAME) != 0) {
        printf("Not a model %s\n", element->Name());
        return nullptr;
    }
    const char* name = element->Attribute("Name");
    // An entry without a Name attribute is still loaded, under the empty name.
    if (name == nullptr) name = "";
    // The model is filled on the stack and copied to the heap only after every check passes, so a
    // refused entry leaves nothing in the store.
    RuvoKzmModelConf m(name);

    // Every child up to "Maps" is required, in this order of checking.
    const struct {
        const char* element;
        int* value;
    } ints[] = {{"nImputs", &m.m_nImputs},
                {"nPermutations", &m.m_nPermutations},
                {"VoxelMM", &m.m_voxelMM},
                {"VoxelsMask", &m.m_voxelsMask},
                {"nThreads", &m.m_nThreads},
                {"nStudies", &m.m_nStudies},
                {"MleNLeaveOneOut", &m.m_mleNLeaveOneOut},
                {"VartMaxIterations", &m.m_vartMaxIters}};
    const struct {
        const char* element;
        float* value;
    } floats[] = {{"MleCoefSmooth", &m.m_mleCoefSmooth}, {"MleTau2Smooth", &m.m_mleTau2Smooth},
                  {"MleTau2Scale", &m.m_mleTau2Scale},   {"VartTol", &m.m_vartTol},
                  {"VartLearningScale", &m.m_vartLearningScale},
                  {HYPOTHESIS_NAMES[0], &m.m_hyp[0]},    {HYPOTHESIS_NAMES[1], &m.m_hyp[1]},
                  {HYPOTHESIS_NAMES[2], &m.m_hyp[2]},    {HYPOTHESIS_NAMES[3], &m.m_hyp[3]},
                  {HYPOTHESIS_NAMES[4], &m.m_hyp[4]}};
    const struct {
        const char* element;
        std::string* value;
    } texts[] = {{"Folder", &m.m_folder}, {"CorrelationTemplate", &m.m_corTemplate},
                 {"Var1", &m.m_var1},     {"Var2", &m.m_var2},
                 {"Var3", &m.m_var3},     {"Var4", &m.m_var4},
                 {"Filter", &m.m_filter}};
    const struct {
        const char* element;
        bool* value;
    } flags[] = {{"PermOnlyMeta", &m.m_permOnlyMeta},
                 {"AccurateHeterogeneity", &m.m_accurateHeterogeneity}};

    // Takes the first child of that name and ignores later duplicates. A missing child is
    // reported, and each caller then returns nullptr.
    auto child = [&](const char* e) -> XMLElement* {
        XMLElement* c = element->FirstChildElement(e);
        if (c == nullptr) entry_left_out(element, name, e, "is missing");
        return c;
    };
    // Reports the child's own name. It is used as "return unreadable(c), nullptr" so that one
    // statement prints and then fails.
    auto unreadable = [&](XMLElement* c) {
        entry_left_out(element, name, c->Name(), "does not hold a value of its kind");
    };

    // "Folder" is checked first, the other texts after the numbers.
    XMLElement* folder = child("Folder");
    if (folder == nullptr) return nullptr;
    for (const auto& f : ints) {
        XMLElement* c = child(f.element);
        if (c == nullptr) return nullptr;
        // Text that tinyxml2 cannot read as an int refuses the whole entry, and so does an empty
        // element such as <nImputs/>.
        if (c->QueryIntText(f.value) != tinyxml2::XML_SUCCESS) return unreadable(c), nullptr;
    }
    for (const auto& f : floats) {
        XMLElement* c = child(f.element);
        if (c == nullptr) return nullptr;
        if (c->QueryFloatText(f.value) != tinyxml2::XML_SUCCESS) return unreadable(c), nullptr;
    }
    for (const auto& f : texts) {
        XMLElement* c = child(f.element);
        if (c == nullptr) return nullptr;
        // An empty text element keeps the value the field already had. For example, an empty
        // Folder stays "subgroup_" plus the name.
        if (c->GetText()) *f.value = c->GetText();
    }
    for (const auto& f : flags) {
        XMLElement* c = child(f.element);
        if (c == nullptr) return nullptr;
        // The text must be one that tinyxml2 reads as a boolean, such as the "true" or "false"
        // that add_model writes.
        if (c->QueryBoolText(f.value) != tinyxml2::XML_SUCCESS) return unreadable(c), nullptr;
    }
    XMLElement* maps = child("Maps");
    if (maps == nullptr) return nullptr;
    // Map elements with no text are skipped. A repeated map name is dropped, because AddMap with
    // overwrite 0 refuses it.
    for (XMLElement* e = maps->FirstChildElement("Map"); e; e = e->NextSiblingElement())
        if (e->GetText()) m.AddMap(e->GetText(), 0);
    return keep_model(new RuvoKzmModelConf(m));
}

// ---------------------------------------------------------------------------
// RuvoKzmConf

RuvoKzmConf::RuvoKzmConf() : m_confPath("ruvokzm_params.xml") {}

// The path argument is ignored; the file read is always m_confPath.
int RuvoKzmConf::LoadConf(const char*) { return LoadConf(); }

int RuvoKzmConf::LoadConf()
{
    // Entities are processed and whitespace inside text is kept as written.
    XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    // A missing, unreadable or malformed file returns KZM_CONF_UNREADABLE.
    if (doc.LoadFile(m_confPath.c_str()) != tinyxml2::XML_SUCCESS) return KZM_CONF_UNREADABLE;
    XMLElement* root = doc.RootElement();
    if (root == nullptr) return KZM_CONF_UNREADABLE;
    if (strcmp(root->Name(), NEWER_ROOT_NAME) == 0) return KZM_CONF_NEWER_ROOT;

    // Children are visited in file order. Elements that are neither Model nor Global_parameters
    // are ignored and are not written back by SaveConf.
    for (XMLElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
        if (strcmp(e->Name(), MODEL_NAME) == 0) {
            RuvoKzmModelConf* m = RuvoKzmModelConf::LoadModel(e);
            if (m == nullptr) {
                // A refused entry sets the flag that later stops SaveConf from rewriting the file
                // without it.
                m_modelSkipped = true;
            } else if (!m_models.emplace(m->GetName(), m).second) {
                // A name already held keeps its first model; the second entry
                // is left out, so the file must not be rewritten without it.
                fprintf(stderr, "Model '%s' (line %d): a second entry of that name; the entry is "
                                "left out\n",
                        m->GetName(), e->GetLineNum());
                m_modelSkipped = true;
            }
        } else if (strcmp(e->Name(), GLOBAL_NAME) == 0) {
            // Each global setting is optional. When several Global_parameters elements occur, a
            // later one overrides an earlier one.
            if (XMLElement* c = e->FirstChildElement("nThreads")) c->QueryIntText(&m_nThreads);
            if (XMLElement* c = e->FirstChildElement("VoxelMM")) c->QueryIntText(&m_voxelMM);
            XMLElement* c = e->FirstChildElement("CorrelationTemplate");
            if (c && c->GetText()) m_corTemplate = c->GetText();
        }
    }
    return KZM_CONF_OK;
}

// ---------------------------------------------------------------------------
// Writing

static void add_text(XMLDocument& doc, XMLElement* parent, const char* name, const char* text)
{
    // An empty text writes the element with no content, such as <Var2/>. LoadModel reads that back
    // as "keep the current value", so an empty Folder returns as "subgroup_" plus the name.
    XMLElement* e = doc.NewElement(name);
    if (text[0] != '\0') e->SetText(text);
    parent->InsertEndChild(e);
}

static void add_int(XMLDocument& doc, XMLElement* parent, const char* name, int value)
{
    // 32 bytes hold any int in decimal with its sign.
    char s[32];
    snprintf(s, sizeof s, "%d", value);
    add_text(doc, parent, name, s);
}

static void add_float(XMLDocument& doc, XMLElement* parent, const char* name, float value)
{
    char s[64];
    // Eight significant digits with trailing zeros dropped, so 0.1f is written as 0.1.
    snprintf(s, sizeof s, "%.8g", (double)value);
    add_text(doc, parent, name, s);
}

static void add_model(XMLDocument& doc, XMLElement* root, RuvoKzmModelConf* m)
{
    // The children are written in a different order from the one LoadModel checks. LoadModel finds
    // each child by name, so the order does not matter when reading.
    XMLElement* e = doc.NewElement(MODEL_NAME);
    e->SetAttribute("Name", m->GetName());
    root->InsertEndChild(e);
    add_text(doc, e, "Folder", m->GetFolder());
    add_int(doc, e, "nImputs", m->GetNImputs());
    add_int(doc, e, "nPermutations", m->GetNPermutations());
    add_int(doc, e, "VoxelMM", m->GetVoxelMM());
    add_text(doc, e, "CorrelationTemplate", m->GetCorTemplate());
    add_int(doc, e, "VoxelsMask", m->GetVoxelsMask());
    add_int(doc, e, "nThreads", m->GetNThreads());
    add_int(doc, e, "nStudies", m->GetNStudies());
    add_text(doc, e, "PermOnlyMeta", m->PermOnlyMeta() ? "true" : "false");
    add_text(doc, e, "AccurateHeterogeneity", m->AccurateHeterogeneity() ? "true" : "false");
    add_float(doc, e, "MleCoefSmooth", m->GetMleCoefSmooth());
    add_float(doc, e, "MleTau2Smooth", m->GetMleTau2Smooth());
    add_float(doc, e, "MleTau2Scale", m->GetMleTau2Scale());
    add_int(doc, e, "MleNLeaveOneOut", m->GetMleNLeaveOneOut());
    add_int(doc, e, "VartMaxIterations", m->GetVartMaxIters());
    add_float(doc, e, "VartTol", m->GetVartTol());
    add_float(doc, e, "VartLearningScale", m->GetVartLearningScale());
    add_text(doc, e, "Var1", m->GetVar1());
    add_text(doc, e, "Var2", m->GetVar2());
    add_text(doc, e, "Var3", m->GetVar3());
    add_text(doc, e, "Var4", m->GetVar4());
    add_text(doc, e, "Filter", m->GetFilter());
    for (int i = 0; i < 5; i++) add_float(doc, e, HYPOTHESIS_NAMES[i], m->GetHyp()[i]);
    XMLElement* maps = doc.NewElement("Maps");
    e->InsertEndChild(maps);
    for (const std::string& s : m->GetMaps()) add_text(doc, maps, "Map", s.c_str());
}

// Writes text to a new file beside path and renames it over path, so that the
// file is either the old one or the complete new one, and on the disk: the
// new file is synced before its rename and its folder after it (Q_outputs.h).
// The temporary is one of the process (Q_temporary_make of Q_signals.h), so
// a stop leaves none. False when it could not be, with *failure naming the
// file or folder and the error, and what became of the file.
static bool write_replacing(const char* path, const char* text, size_t length, std::string* failure)
{
    const std::string named = std::string("'") + path + "'";
    const auto failed = [&](const std::string& words, int error) {
        *failure = named + words + " (" + strerror(error) + ")";
        return false;
    };
    // The temporary sits beside the target, so the rename stays within one filesystem. For
    // example, "ruvokzm_params.xml.4242.tmp" is used for process 4242.
    std::string tmp = std::string(path) + "." + std::to_string((long)getpid()) + ".tmp";
    Q_temporary made;
    int error = Q_temporary_make(tmp, Q_TEMPORARY_FILE, O_WRONLY | O_CLOEXEC, 0666, &made);
    // A file left with the same name, which shares this process id, is removed and the creation is
    // tried once more.
    if (error == EEXIST) {
        unlink(tmp.c_str());
        error = Q_temporary_make(tmp, Q_TEMPORARY_FILE, O_WRONLY | O_CLOEXEC, 0666, &made);
    }
    if (error != 0) return failed(" could not be written", error);
    // If fdopen fails, the descriptor is not owned by a stream, so it is closed by hand and the
    // temporary ended with no target.
    FILE* f = fdopen(made.fd, "w");
    if (f == nullptr) {
        error = errno;
        close(made.fd);
        Q_temporary_end(tmp, nullptr, &made.slot);
        return failed(" could not be written", error);
    }
    bool ok = fwrite(text, 1, length, f) == length && fflush(f) == 0;
    // The message is recorded, but the steps go on so that the stream is closed and the temporary
    // ended, leaving no file behind.
    if (!ok) failed(" could not be written", errno);
    if (ok)
        if (const int sync_error = Q_sync_file(fileno(f), tmp)) {
            *failure = named + " (" + strerror(sync_error) + ") cannot be synced";
            ok = false;
        }
    // A close error is counted only when nothing failed before, so the first failure message is
    // kept.
    if (fclose(f) != 0 && ok) ok = failed(" could not be written", errno);
    // When ok, this renames the temporary over path; otherwise it ends the temporary with no
    // target. An error here replaces any earlier message.
    if (const int rename_error = Q_temporary_end(tmp, ok ? path : nullptr, &made.slot))
        ok = failed(" could not be put in place", rename_error);
    if (!ok) {
        *failure += "; it is left as it was";
        return false;
    }
    // The rename is on the disk once the folder that holds it is.
    const std::string folder = Q_folder_of(path);
    // Failing here returns false even though the new file has already replaced the old one, and
    // the message says so.
    if (const int sync_error = Q_sync_path(folder)) {
        *failure = "'" + folder + "' (" + strerror(sync_error) + ") cannot be synced: the new " + named +
                   " is in place, but may not be on the disk";
        return false;
    }
    return true;
}

int RuvoKzmConf::SaveConf() { return SaveConf(m_confPath.c_str()); }

int RuvoKzmConf::SaveConf(const char* path)
{
    // The rewrite would drop the entries that could not be read.
    if (m_modelSkipped) {
        // Callers can tell this refusal from a failed write by the empty failure text.
        m_saveFailure.clear();
        return KZM_CONF_NOT_WRITTEN;
    }
    // The document is built from the held settings only, so comments and unknown elements of the
    // old file are not carried over.
    XMLDocument doc;
    XMLElement* root = doc.NewElement(ROOT_NAME);
    doc.InsertEndChild(root);
    XMLElement* global = doc.NewElement(GLOBAL_NAME);
    root->InsertEndChild(global);
    add_text(doc, global, "CorrelationTemplate", m_corTemplate.c_str());
    add_int(doc, global, "VoxelMM", m_voxelMM);
    add_int(doc, global, "nThreads", m_nThreads);
    for (auto& entry : m_models) add_model(doc, root, entry.second);

    // The document is printed into memory rather than to a file, and the false argument asks for
    // indented rather than compact output.
    tinyxml2::XMLPrinter printer(nullptr, false);
    doc.Print(&printer);
    // CStrSize counts the terminating NUL, so 1 is subtracted to get the number of bytes to write.
    size_t length = (size_t)printer.CStrSize() - 1;  // without the terminator
    return write_replacing(path, printer.CStr(), length, &m_saveFailure) ? KZM_CONF_OK : KZM_CONF_NOT_WRITTEN;
}

int RuvoKzmConf::AddNewModel(const char* name)
{
    // A name already held returns -1 and adds nothing.
    if (m_models.count(name)) return -1;
    RuvoKzmModelConf* m = keep_model(new RuvoKzmModelConf(name));
    m_models.emplace(name, m);
    // A new model takes the global VoxelMM and correlation template; its other fields keep their
    // defaults.
    m->SetVoxelMM(m_voxelMM);
    m->SetCorTemplate(m_corTemplate.c_str());
    return 0;
}

RuvoKzmModelConf* RuvoKzmConf::GetModelConf(const char* name)
{
    auto it = m_models.find(name);
    if (it != m_models.end()) return it->second;
    fprintf(stderr, "Not found '%s'\n", name);
    return nullptr;
}

// The index follows the container's iteration order, and std::advance walks i steps. An index out
// of range returns nullptr.
RuvoKzmModelConf* RuvoKzmConf::GetModelConf(int i)
{
    if (i < 0 || i >= (int)m_models.size()) return nullptr;
    auto it = m_models.begin();
    std::advance(it, i);
    return it->second;
}

bool RuvoKzmConf::SetNThreads(int n)
{
    // Counts below 1 are refused and leave the setting unchanged. LoadConf sets m_nThreads
    // directly, without this check.
    if (n < 1) return false;
    m_nThreads = n;
    return true;
}

void RuvoKzmConf::SetDefaultModel(const char*) {}
