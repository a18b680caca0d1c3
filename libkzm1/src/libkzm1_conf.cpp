// Model configuration and its XML file kzmqov_params.xml.
#include "libkzm1_conf.h"
#include "Q_files.h"
#include "Q_hooks.h"
#include "Q_lock.h"
#include "Q_memory.h"
#include "Q_outputs.h"
#include "Q_table.h"

#include "libkzm1_aux.h"
#include "libkzm1_fit.h"
#include "libkzmtable.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

// Root element that SaveConf writes; LoadConf reads a file under any root name except the older
// one below, which makes it return KZM_CONF_OLD_FORMAT without reading anything.
static const char* const ROOT_NAME = "RuvoKzm_parameters";
static const char* const OLD_ROOT_NAME = "RuvoKzmConf_parameters";
static const char* const GLOBAL_NAME = "Global_parameters";
static const char* const MODEL_NAME = "Model";
// Element i of a model holds m_hyp[i], both when reading and when writing, so this order ties the
// file to the array.
static const char* const HYPOTHESIS_NAMES[5] = {"Hypothesis1", "Hypothesis2", "Hypothesis3",
                                                "Hypothesis4", "Hypothesis5"};

// ---------------------------------------------------------------------------
// Names and folders

// A model name becomes the folder name "analysis_<name>": it must be one
// usable file-name component, like a study name.
static bool model_name_usable(const char* name) { return kzm_name_is_file_component(name); }

// A model's folder lies inside the data folder: relative, no ".." component.
static bool model_folder_usable(const std::string& folder)
{
    // An empty or absolute folder is refused here, before Q_path_stays_inside sees the rest;
    // LoadModel returns no model for a folder refused here.
    return !folder.empty() && folder[0] != '/' && Q_path_stays_inside(folder);
}

// ---------------------------------------------------------------------------
// RuvoKzmModelConf

RuvoKzmModelConf::RuvoKzmModelConf(const char* name) : m_name(name), m_folder("analysis_")
{
    // Default folder, e.g. model "m1" gives "analysis_m1"; a Folder element in the file replaces
    // it.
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

// One coefficient for the intercept plus one for each non-empty moderator, wherever it stands: 10
// studies with Var1 and Var3 given gives 10 - 3 = 7.
float RuvoKzmModelConf::GetDF() const
{
    int coefficients = 1;
    for (const std::string* var : {&m_var1, &m_var2, &m_var3, &m_var4})
        if (!var->empty()) coefficients++;
    return (float)(m_nStudies - coefficients);
}

// Rebuilds the name-to-position index from m_order; a name that occurs twice keeps the position of
// its later occurrence.
void KzmNameList::reindex()
{
    m_where.clear();
    for (auto it = m_order.begin(); it != m_order.end(); ++it)
        m_where[*it] = it;
}

// A name already held returns false and leaves the order unchanged, unless moveToEnd is set: then
// it is unlinked and appended, e.g. a,b,c with Add("a", true) becomes b,c,a and returns true.
bool KzmNameList::Add(const char* name, bool moveToEnd)
{
    const auto found = m_where.find(name);
    if (found != m_where.end()) {
        if (!moveToEnd) return false;
        m_order.erase(found->second);
        m_where.erase(found);
    }
    m_order.push_back(name);
    // The index entry points at the element just appended, so Remove can unlink it directly.
    m_where[m_order.back()] = std::prev(m_order.end());
    return true;
}

// Returns false for an unknown name, with the list and its index unchanged.
bool KzmNameList::Remove(const char* name)
{
    const auto found = m_where.find(name);
    if (found == m_where.end()) return false;
    m_order.erase(found->second);
    m_where.erase(found);
    return true;
}

int RuvoKzmModelConf::MapExists(const char* name) const { return m_maps.Has(name) ? 1 : 0; }
int RuvoKzmModelConf::MaskExists(const char* name) const { return m_masks.Has(name) ? 1 : 0; }
// A non-zero overwrite moves an existing name to the end; with 0 a duplicate is refused with -1
// and the first occurrence keeps its place.
int RuvoKzmModelConf::AddMap(const char* name, int overwrite) { return m_maps.Add(name, overwrite != 0) ? 0 : -1; }
int RuvoKzmModelConf::AddMask(const char* name, int overwrite) { return m_masks.Add(name, overwrite != 0) ? 0 : -1; }
int RuvoKzmModelConf::RemoveMap(const char* name) { return m_maps.Remove(name) ? 0 : -1; }

// ---------------------------------------------------------------------------
// Reading values of child elements. A missing child or an empty one keeps
// the value; a text that is not a number keeps it too and is reported.

static void warn_unreadable(const char* owner, const char* element, const char* text)
{
    // Only warns: the caller's value stays as it was.
    fprintf(stderr, "WARNING: %s: element '%s' holds '%s', which is not a valid value; "
                    "the default is used\n",
            owner, element, text);
}

// Null when the child is missing, or when it has no text (tinyxml2 gives null for an empty
// element), so both cases keep the default.
static const char* child_text(XMLElement* parent, const char* name)
{
    XMLElement* child = parent->FirstChildElement(name);
    return child ? child->GetText() : nullptr;
}

// Strict number reading: the whole text (blanks around it allowed) must be
// the number.
static bool only_blanks(const char* p)
{
    while (*p && isspace((unsigned char)*p)) p++;
    return *p == '\0';
}

// strtol skips leading blanks and only_blanks accepts trailing ones: " 12 " reads 12, while "12x",
// "" and a value outside int are refused.
static bool parse_int(const char* text, int* value)
{
    char* end;
    // Cleared first, so an ERANGE left by an earlier call is not taken as this call's overflow.
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || !only_blanks(end) || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    *value = (int)v;
    return true;
}

// A finite number in single precision ("nan", "inf" and "1e999" are none).
static bool parse_float(const char* text, float* value)
{
    std::string cell(text);
    const size_t first = cell.find_first_not_of(" \t\r\n\f\v");
    // Trims blanks at both ends before Q_cell_float sees the text; an all-blank text becomes the
    // empty string.
    cell = first == std::string::npos ? "" : cell.substr(first, cell.find_last_not_of(" \t\r\n\f\v") - first + 1);
    return Q_cell_float(cell.c_str(), value) == Q_CELL_NUMBER;
}

// Booleans: "true", "false" or an integer (non-zero is true).
static bool parse_bool(const char* text, bool* value)
{
    while (isspace((unsigned char)*text)) text++;
    // Only lower-case words match, followed by nothing but blanks: "true " is true, "True" falls
    // through to parse_int and is refused, "2" is true and "0" is false.
    for (const char* word : {"true", "false"}) {
        size_t n = strlen(word);
        if (strncmp(text, word, n) == 0 && only_blanks(text + n)) {
            *value = word[0] == 't';
            return true;
        }
    }
    int v;
    if (!parse_int(text, &v)) return false;
    *value = v != 0;
    return true;
}

// Parses into a local first, so a refused text leaves *value exactly as it was.
template <typename T>
static void read_value(XMLElement* parent, const char* name, const char* owner, T* value,
                       bool (*parse)(const char*, T*))
{
    const char* text = child_text(parent, name);
    if (text == nullptr) return;
    T read;
    if (parse(text, &read))
        *value = read;
    else
        warn_unreadable(owner, name, text);
}

static void read_int(XMLElement* parent, const char* name, const char* owner, int* value)
{
    read_value(parent, name, owner, value, parse_int);
}

static void read_float(XMLElement* parent, const char* name, const char* owner, float* value)
{
    read_value(parent, name, owner, value, parse_float);
}

static void read_bool(XMLElement* parent, const char* name, const char* owner, bool* value)
{
    read_value(parent, name, owner, value, parse_bool);
}

static void read_text(XMLElement* parent, const char* name, std::string* value)
{
    const char* text = child_text(parent, name);
    if (text != nullptr) *value = text;
}

// Registers every element from the first child named item on (and the
// elements that follow it) that has text.
template <typename Add>
static void read_list(XMLElement* parent, const char* list, const char* item, Add add)
{
    XMLElement* holder = parent->FirstChildElement(list);
    if (holder == nullptr) return;
    // Items without text are skipped; a duplicate name is dropped by the callers' AddMap and
    // AddMask with overwrite 0.
    for (XMLElement* e = holder->FirstChildElement(item); e; e = e->NextSiblingElement())
        if (e->GetText()) add(e->GetText());
}

std::unique_ptr<RuvoKzmModelConf> RuvoKzmModelConf::LoadModel(XMLElement* element)
{
    // Returns null for a wrong element name, a name that cannot be a folder component, or a folder
    // outside the data folder; a bad number only warns and keeps its default.
    if (strcmp(element->Name(), MODEL_NAME) != 0) {
        printf("Not a model %s\n", element->Name());
        return nullptr;
    }
    const char* name = element->Attribute("Name");
    if (!model_name_usable(name)) {
        fprintf(stderr, "Model entry at line %d: the name '%s' cannot be a folder name\n",
                element->GetLineNum(), name ? name : "");
        return nullptr;
    }
    // Every member that has no element in the file keeps the value the constructor gave it.
    std::unique_ptr<RuvoKzmModelConf> m(new RuvoKzmModelConf(name));
    std::string owner = std::string("model '") + name + "'";
    const char* o = owner.c_str();

    read_text(element, "Folder", &m->m_folder);
    // Checked after the read, so the default "analysis_<name>" and a folder from the file pass the
    // same test.
    if (!model_folder_usable(m->m_folder)) {
        fprintf(stderr, "Model '%s': folder '%s' is not a folder inside the data folder\n", name,
                m->m_folder.c_str());
        return nullptr;
    }
    read_int(element, "nImputs", o, &m->m_nImputs);
    read_int(element, "nPermutations", o, &m->m_nPermutations);
    read_int(element, "VoxelMM", o, &m->m_voxelMM);
    read_int(element, "VoxelsMask", o, &m->m_voxelsMask);
    read_int(element, "nThreads", o, &m->m_nThreads);
    read_int(element, "nStudies", o, &m->m_nStudies);
    read_int(element, "MleNLeaveOneOut", o, &m->m_mleNLeaveOneOut);
    read_int(element, "VartMaxIterations", o, &m->m_vartMaxIters);
    read_float(element, "MleCoefSmooth", o, &m->m_mleCoefSmooth);
    read_float(element, "MleTau2Smooth", o, &m->m_mleTau2Smooth);
    read_float(element, "MleTau2Scale", o, &m->m_mleTau2Scale);
    read_float(element, "VartTol", o, &m->m_vartTol);
    read_float(element, "VartLearningScale", o, &m->m_vartLearningScale);
    for (int i = 0; i < 5; i++) read_float(element, HYPOTHESIS_NAMES[i], o, &m->m_hyp[i]);
    read_text(element, "CorrelationTemplate", &m->m_corTemplate);
    read_text(element, "Var1", &m->m_var1);
    read_text(element, "Var2", &m->m_var2);
    read_text(element, "Var3", &m->m_var3);
    read_text(element, "Var4", &m->m_var4);
    read_text(element, "Filter", &m->m_filter);
    read_bool(element, "PermOnlyMeta", o, &m->m_permOnlyMeta);
    read_bool(element, "AccurateHeterogeneity", o, &m->m_accurateHeterogeneity);
    RuvoKzmModelConf* model = m.get();
    // Map names are registered in file order; overwrite 0 keeps the first of any duplicates.
    read_list(element, "Maps", "Map", [model](const char* s) { model->AddMap(s, 0); });
    read_list(element, "Masks", "Mask", [model](const char* s) { model->AddMask(s, 0); });
    return m;
}

// ---------------------------------------------------------------------------
// RuvoKzmConf

RuvoKzmConf::RuvoKzmConf() : m_confPath("kzmqov_params.xml")
{
    // Until a file or a setter says otherwise: all hardware threads, 2 mm.
    m_nThreads = std::max(1, (int)std::thread::hardware_concurrency());
    // Per-model defaults come from these values when AddNewModel creates a model.
    m_voxelMM = 2;
}

// Reads m_confPath whatever the argument is.
int RuvoKzmConf::LoadConf(const char*) { return LoadConf(); }

int RuvoKzmConf::LoadConf()
{
    // The file is replaced whole, but a change of the settings holds the
    // folder's exclusive lock from its read to its write: a read waits for it.
    Q_folder_lock reading(false);
    // Set before any early return, so each failing path below leaves SaveConf refusing to
    // overwrite the file; only a complete load clears it.
    m_loadFailed = true;
    // Whitespace inside element text is kept for the parsers, which trim it themselves.
    XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    if (doc.LoadFile(m_confPath.c_str()) != tinyxml2::XML_SUCCESS) return KZM_CONF_UNREADABLE;
    XMLElement* root = doc.RootElement();
    if (root == nullptr) return KZM_CONF_UNREADABLE;
    // Any root name other than this older one is read as the current format.
    if (strcmp(root->Name(), OLD_ROOT_NAME) == 0) return KZM_CONF_OLD_FORMAT;

    // Read every model first, so that a failed load adds none of them.
    std::map<std::string, std::unique_ptr<RuvoKzmModelConf>> read;
    bool failed = false;
    // Children that are neither a model nor the global block are skipped without a message.
    for (XMLElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
        if (strcmp(e->Name(), MODEL_NAME) == 0) {
            std::unique_ptr<RuvoKzmModelConf> m = RuvoKzmModelConf::LoadModel(e);
            if (m == nullptr) {
                failed = true;
            } else if (read.count(m->GetName())) {
                fprintf(stderr, "Model '%s' appears twice in '%s'\n", m->GetName(),
                        m_confPath.c_str());
                failed = true;
            } else {
                const std::string name = m->GetName();
                read.emplace(name, std::move(m));
            }
        } else if (strcmp(e->Name(), GLOBAL_NAME) == 0) {
            // Global values go into the members at once, so they stay set even when a bad model
            // later makes the load fail.
            read_int(e, "nThreads", GLOBAL_NAME, &m_nThreads);
            read_int(e, "VoxelMM", GLOBAL_NAME, &m_voxelMM);
            const char* text = child_text(e, "CorrelationTemplate");
            if (text) m_corTemplate = text;
        }
    }
    if (failed) return KZM_CONF_BAD_MODEL;
    // A name the set holds already keeps its model.
    for (auto& entry : read) m_models.emplace(entry.first, std::move(entry.second));
    m_loadFailed = false;
    return KZM_CONF_OK;
}

// ---------------------------------------------------------------------------
// Writing

static void add_text(XMLDocument& doc, XMLElement* parent, const char* name, const char* text)
{
    XMLElement* e = doc.NewElement(name);
    // An empty value is written as an empty element, which reads back as null and so keeps the
    // default on the next load.
    if (text[0] != '\0') e->SetText(text);
    parent->InsertEndChild(e);
}

static void add_int(XMLDocument& doc, XMLElement* parent, const char* name, int value)
{
    char s[32];
    snprintf(s, sizeof s, "%d", value);
    add_text(doc, parent, name, s);
}

static void add_float(XMLDocument& doc, XMLElement* parent, const char* name, float value)
{
    char s[64];
    // Eight significant digits: 0.1f is written as "0.1".
    snprintf(s, sizeof s, "%.8g", (double)value);
    add_text(doc, parent, name, s);
}

static void add_bool(XMLDocument& doc, XMLElement* parent, const char* name, bool value)
{
    add_text(doc, parent, name, value ? "true" : "false");
}

// LoadModel looks children up by name, so the order of elements written here is free.
static void add_model(XMLDocument& doc, XMLElement* root, RuvoKzmModelConf* m)
{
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
    add_bool(doc, e, "PermOnlyMeta", m->PermOnlyMeta());
    add_bool(doc, e, "AccurateHeterogeneity", m->AccurateHeterogeneity());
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
    XMLElement* masks = doc.NewElement("Masks");
    e->InsertEndChild(masks);
    for (const std::string& s : m->GetMasks()) add_text(doc, masks, "Mask", s.c_str());
}

// Why the last change or save of the settings in this thread wrote nothing
// (kzm1_conf_failure).
static thread_local std::string last_failure;

// The file is either the old one or the complete new one (the library's
// outputs are written beside their file and renamed over it), and on the
// disk like every set of results: file and folder synced. A failure names
// the file or folder and the error.
static bool write_replacing(const std::string& path, const char* text, size_t length)
{
    // fwrite may stop short; only a full write followed by a successful fclose counts as written.
    FILE* f = Q_openw_synced("%s", path.c_str());
    const bool written = f != nullptr && fwrite(text, 1, length, f) == length;
    // Abandoning the output leaves the old file in place rather than a partial one.
    if (f != nullptr && !written) Q_abandon_output(f);
    if (written && fclose(f) == 0) return true;
    // Records the library's description of its last output failure, for kzm1_conf_failure.
    last_failure = Q_output_failure_text(Q_last_output_failure());
    return false;
}

int RuvoKzmConf::SaveConf() { return SaveConf(m_confPath.c_str()); }

int RuvoKzmConf::SaveConf(const char* path)
{
    // A set whose file could not be read whole must not replace that file.
    if (m_loadFailed) {
        last_failure = "'" + m_confPath + "' could not be read whole, and is not replaced";
        return KZM_CONF_NOT_WRITTEN;
    }
    XMLDocument doc;
    XMLElement* root = doc.NewElement(ROOT_NAME);
    doc.InsertEndChild(root);
    XMLElement* global = doc.NewElement(GLOBAL_NAME);
    root->InsertEndChild(global);
    add_text(doc, global, "CorrelationTemplate", m_corTemplate.c_str());
    add_int(doc, global, "VoxelMM", m_voxelMM);
    add_int(doc, global, "nThreads", m_nThreads);
    // Models are written in m_models order, sorted by name, not in the order they were added.
    for (auto& entry : m_models) add_model(doc, root, entry.second.get());

    tinyxml2::XMLPrinter printer(nullptr, false);
    doc.Print(&printer);
    // CStrSize counts the terminating null, which must not reach the file.
    size_t length = (size_t)printer.CStrSize() - 1;  // without the terminator
    return write_replacing(path, printer.CStr(), length) ? KZM_CONF_OK : KZM_CONF_NOT_WRITTEN;
}

int RuvoKzmConf::AddNewModel(const char* name)
{
    // Returns -1 for a name that cannot be a folder component or that already has a model.
    if (!model_name_usable(name)) return -1;
    if (m_models.count(name)) return -1;
    RuvoKzmModelConf* m = new RuvoKzmModelConf(name);
    m_models.emplace(name, std::unique_ptr<RuvoKzmModelConf>(m));
    // A new model inherits the current global voxel size, correlation template and thread count.
    m->SetVoxelMM(m_voxelMM);
    m->SetCorTemplate(m_corTemplate.c_str());
    m->SetNThreads(m_nThreads);
    return 0;
}

void RuvoKzmConf::PutModel(const RuvoKzmModelConf& model)
{
    // Inserts a copy of the model or replaces the entry under that name; the caller keeps its own
    // object.
    m_models[model.GetName()].reset(new RuvoKzmModelConf(model));
}

RuvoKzmModelConf* RuvoKzmConf::GetModelConf(const char* name)
{
    auto it = m_models.find(name);
    return it == m_models.end() ? nullptr : it->second.get();
}

// Counts by position in name order; an index out of range gives null.
RuvoKzmModelConf* RuvoKzmConf::GetModelConf(int i)
{
    if (i < 0 || i >= (int)m_models.size()) return nullptr;
    auto it = m_models.begin();
    std::advance(it, i);
    return it->second.get();
}

bool RuvoKzmConf::SetNThreads(int n)
{
    // Refuses a count below 1 and keeps the current one.
    if (n < 1) return false;
    m_nThreads = n;
    return true;
}

// Does nothing with its argument.
void RuvoKzmConf::SetDefaultModel(const char*) {}

// Read-modify-write under the folder's exclusive lock: the file is loaded fresh, the change is
// applied to that copy and the result saved, so one command's change does not overwrite another's
// made in between. A failed load returns its code with the reason in last_failure; a non-zero
// result from change returns before anything is written.
int kzm1_conf_change(const std::function<int(RuvoKzmConf&)>& change, const char* path)
{
    Q_hook_pause("conf-change");
    // Held until return, covering the save as well as the load.
    Q_folder_lock writing(true);
    RuvoKzmConf fresh;
    const int loaded = fresh.LoadConf();
    if (loaded != KZM_CONF_OK) {
        last_failure = "'" + std::string(fresh.GetConfPath()) + "' cannot be read" +
                       (loaded == KZM_CONF_UNREADABLE ? " (it is missing or no well-formed XML)"
                        : loaded == KZM_CONF_OLD_FORMAT ? " (it is of the older format)"
                                                        : " (a model entry in it cannot be read)");
        return loaded;
    }
    if (const int changed = change(fresh)) return changed;
    // path only chooses where the result is written; the load always reads the default file.
    return path != nullptr ? fresh.SaveConf(path) : fresh.SaveConf();
}

// Saves the caller's copy of one model, merged with the file's current entry: the file keeps its
// permutation count, its masks and its maps outside "mi/" and "betaMaps/". E.g. own maps mi/a and
// betaMaps/b plus file maps mi/old and x give mi/a, betaMaps/b, x; mi/old is dropped.
int kzm1_conf_save_model(RuvoKzmConf& conf, const char* model)
{
    const RuvoKzmModelConf* own = conf.GetModelConf(model);
    if (own == nullptr) {
        last_failure = "the model '" + std::string(model) + "' has no entry to save";
        return KZM_CONF_NOT_WRITTEN;
    }
    Q_hook_pause("fit-settings-save");
    // own points into the caller's conf, which outlives this synchronous call.
    return kzm1_conf_change([own, model](RuvoKzmConf& fresh) -> int {
        // A fit step owns the model's definition, its imputations and the
        // maps it registers; the permutation count, and the names that other
        // commands registered, are the file's.
        RuvoKzmModelConf entry(*own);
        if (const RuvoKzmModelConf* now = fresh.GetModelConf(model)) {
            entry.SetNPermutations(now->GetNPermutations());
            for (const std::string& map : now->GetMaps())
                if (map.compare(0, 3, "mi/") != 0 && map.compare(0, 9, "betaMaps/") != 0) entry.AddMap(map.c_str(), 0);
            for (const std::string& mask : now->GetMasks()) entry.AddMask(mask.c_str(), 0);
        }
        fresh.PutModel(entry);
        return KZM_CONF_OK;
    });
}

// last_failure is set only on failure, so after a later success it still holds the earlier reason.
std::string kzm1_conf_failure() { return last_failure; }

void kzm1_print_conf_missing()
{
    fprintf(stderr, "Couldn't load configuration file.\n");
    fprintf(stderr, "Please check that you've already run preprocessing\n");
    fprintf(stderr, "and that you're on the correct folder.\n");
    fprintf(stderr, "Aborting...\n");
}

// *status becomes 0 on success, -1 when the file does not load and -2 when it has no such model;
// each failure prints its block on standard error.
RuvoKzmModelConf* kzm1_load_model(RuvoKzmConf& conf, const char* model, const char* prerequisites,
                                  int* status)
{
    if (status != nullptr)
        *status = 0;
    if (conf.LoadConf() != KZM_CONF_OK) {
        kzm1_print_conf_missing();
        if (status != nullptr)
            *status = -1;
        return nullptr;
    }
    RuvoKzmModelConf* mc = conf.GetModelConf(model);
    if (mc == nullptr) {
        if (status != nullptr)
            *status = -2;
        fprintf(stderr, "Couldn't find configuration for model/test named '%s'.\n", model);
        fprintf(stderr, "Please check that you've already run %s.\n", prerequisites);
        fprintf(stderr, "Aborting...\n");
    }
    return mc;
}

// The stop of a command without configuration, after the block on standard
// error. In a model's analysis folder (given as the data folder with -d)
// the settings lie in its data folder, which the line names.
static int cancel_conf_missing()
{
    std::string data_folder;
    // A non-empty model name means "." is that model's analysis folder, and data_folder receives
    // its data folder.
    const std::string model = kzm1_model_of_folder(".", &data_folder);
    if (!model.empty())
        return kzm1_cancel("Couldn't load configuration file kzmqov_params.xml: this folder is the analysis folder "
                           "of model '%s' in the data folder '%s', which holds it; run the command with -d naming "
                           "the data folder",
                           model.c_str(), data_folder.c_str());
    return kzm1_cancel("Couldn't load configuration file kzmqov_params.xml: please check that "
                       "you've already run preprocessing in this folder");
}

int kzm1_stop_conf_missing()
{
    kzm1_print_conf_missing();
    return cancel_conf_missing();
}

// Prints through kzm1_load_model, then ends the command with the line that matches the status; the
// status also goes to p_status.
RuvoKzmModelConf* kzm1_load_model_or_stop(RuvoKzmConf& conf, const char* model,
                                          const char* prerequisites, int* p_status)
{
    int status = 0;
    RuvoKzmModelConf* mc = kzm1_load_model(conf, model, prerequisites, &status);
    if (p_status != nullptr) *p_status = status;
    if (mc != nullptr) return mc;
    if (status == -1)
        cancel_conf_missing();
    else
        kzm1_cancel("Couldn't find configuration for model/test named '%s': please check that "
                    "you've already run %s", model, prerequisites);
    return nullptr;
}

// A positive model setting wins, then a positive global one, else one thread.
int kzm1_model_threads(const RuvoKzmConf& conf, const RuvoKzmModelConf* model)
{
    if (model->GetNThreads() > 0) return model->GetNThreads();
    if (conf.GetNThreads() > 0) return conf.GetNThreads();
    return 1;
}

// E.g. s_what "permutations", 4 threads and model "m1" gives "ask for fewer permutations or
// threads (the threads are set by ...)"; with one thread and no s_what it gives
// Q_MEMORY_FREE_ADVICE.
std::string kzm1_memory_advice(const char* s_what, int threads, const char* model)
{
    const std::string fewer = s_what ? std::string("ask for fewer ") + s_what : "";
    if (threads <= 1) return s_what ? fewer : Q_MEMORY_FREE_ADVICE;
    const std::string ask = s_what ? fewer + " or threads" : "ask for fewer threads";
    if (model == nullptr) return ask;
    return ask + " (the threads are set by <nThreads> in the entry <" + MODEL_NAME + " Name=\"" + model + "\"> of " +
           KZM_SETTINGS_FILE + ", or by that of <" + GLOBAL_NAME + "> while the model has no entry)";
}
