// Model configuration: the models of a data folder with their settings, the
// global settings fixed at preprocessing, and the XML file kzmqov_params.xml
// that holds them.
#ifndef LIBKZM1_CONF_H
#define LIBKZM1_CONF_H

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

namespace tinyxml2 {
class XMLElement;
}

// Results of RuvoKzmConf::LoadConf.
enum {
    KZM_CONF_OK = 0,
    KZM_CONF_UNREADABLE = -1,    // missing file or not well-formed XML
    KZM_CONF_NOT_WRITTEN = -2,   // SaveConf: the file could not be written
    KZM_CONF_OLD_FORMAT = -3,    // the older configuration's root element
    KZM_CONF_BAD_MODEL = -4,     // a model entry that cannot be read
};

// Names in the order of registration, with an index so that a model with
// thousands of registered maps adds and finds a name at once.
class KzmNameList {
public:
    KzmNameList() = default;
    KzmNameList(const KzmNameList& other) : m_order(other.m_order) { reindex(); }
    KzmNameList& operator=(const KzmNameList& other)
    {
        m_order = other.m_order;
        reindex();
        return *this;
    }
    bool Has(const char* name) const { return m_where.count(name) != 0; }
    // Appends the name; an existing one stays where it is (returns false)
    // unless moveToEnd, which moves it to the end.
    bool Add(const char* name, bool moveToEnd);
    bool Remove(const char* name);
    const std::list<std::string>& Names() const { return m_order; }

private:
    void reindex();
    std::list<std::string> m_order;
    std::unordered_map<std::string, std::list<std::string>::iterator> m_where;
};

// One model: its analysis folder, settings, moderators, hypothesis and the
// maps and region masks it has produced.
class RuvoKzmModelConf {
public:
    explicit RuvoKzmModelConf(const char* name);

    const char* GetName() const { return m_name.c_str(); }
    void SetName(const char* name) { m_name = name; }
    const char* GetFolder() const { return m_folder.c_str(); }
    void SetFolder(const char* folder) { m_folder = folder; }
    int GetNImputs() const { return m_nImputs; }
    void SetNImputs(int n) { m_nImputs = n; }
    int GetNPermutations() const { return m_nPermutations; }
    void SetNPermutations(int n) { m_nPermutations = n; }
    int GetVoxelMM() const { return m_voxelMM; }
    void SetVoxelMM(int mm) { m_voxelMM = mm; }
    const char* GetCorTemplate() const { return m_corTemplate.c_str(); }
    void SetCorTemplate(const char* name) { m_corTemplate = name; }
    int GetVoxelsMask() const { return m_voxelsMask; }
    void SetVoxelsMask(int n) { m_voxelsMask = n; }
    int GetNThreads() const { return m_nThreads; }
    void SetNThreads(int n) { m_nThreads = n; }
    int GetNStudies() const { return m_nStudies; }
    void SetNStudies(int n) { m_nStudies = n; }
    bool PermOnlyMeta() const { return m_permOnlyMeta; }
    void SetPermOnlyMeta(bool on) { m_permOnlyMeta = on; }
    bool AccurateHeterogeneity() const { return m_accurateHeterogeneity; }
    void SetAccurateHeterogeneity(bool on) { m_accurateHeterogeneity = on; }
    float GetMleCoefSmooth() const { return m_mleCoefSmooth; }
    void SetMleCoefSmooth(float v) { m_mleCoefSmooth = v; }
    float GetMleTau2Smooth() const { return m_mleTau2Smooth; }
    void SetMleTau2Smooth(float v) { m_mleTau2Smooth = v; }
    float GetMleTau2Scale() const { return m_mleTau2Scale; }
    void SetMleTau2Scale(float v) { m_mleTau2Scale = v; }
    int GetMleNLeaveOneOut() const { return m_mleNLeaveOneOut; }
    void SetMleNLeaveOneOut(int n) { m_mleNLeaveOneOut = n; }
    const char* GetPermTmpFolder() const { return m_permTmpFolder.c_str(); }
    void SetPermTmpFolder(const char* folder) { m_permTmpFolder = folder; }
    int GetVartMaxIters() const { return m_vartMaxIters; }
    void SetVartMaxIters(int n) { m_vartMaxIters = n; }
    float GetVartTol() const { return m_vartTol; }
    void SetVartTol(float v) { m_vartTol = v; }
    float GetVartLearningScale() const { return m_vartLearningScale; }
    void SetVartLearningScale(float v) { m_vartLearningScale = v; }
    const char* GetVar1() const { return m_var1.c_str(); }
    void SetVar1(const char* name) { m_var1 = name; }
    const char* GetVar2() const { return m_var2.c_str(); }
    void SetVar2(const char* name) { m_var2 = name; }
    const char* GetVar3() const { return m_var3.c_str(); }
    void SetVar3(const char* name) { m_var3 = name; }
    const char* GetVar4() const { return m_var4.c_str(); }
    void SetVar4(const char* name) { m_var4 = name; }
    const char* GetFilter() const { return m_filter.c_str(); }
    void SetFilter(const char* name) { m_filter = name; }

    // Hypothesis weights of the intercept and var1 ... var4.
    float* GetHyp() { return m_hyp; }
    void SetHyp(float h0, float h1, float h2, float h3, float h4);

    // Degrees of freedom: included studies minus the coefficients.
    float GetDF() const;

    int MapExists(const char* name) const;
    int MaskExists(const char* name) const;
    // 0 registered (appended; with overwrite an existing name moves to the
    // end), -1 already present and overwrite 0.
    int AddMap(const char* name, int overwrite);
    int AddMask(const char* name, int overwrite);
    // Removes a registered map name: 0 removed, -1 not registered.
    int RemoveMap(const char* name);
    std::list<std::string> GetMaps() const { return m_maps.Names(); }
    std::list<std::string> GetMasks() const { return m_masks.Names(); }

    // A new model read from a "Model" element, or nullptr when the element
    // is no model or cannot be read (missing or unusable name, unusable
    // folder). Missing optional children keep their defaults; a number that
    // cannot be read keeps its default and is reported as a warning.
    static std::unique_ptr<RuvoKzmModelConf> LoadModel(tinyxml2::XMLElement* element);

private:
    std::string m_name;
    std::string m_folder;
    int m_nImputs = 0;
    int m_nPermutations = 0;
    int m_voxelMM = 2;
    std::string m_corTemplate;
    int m_voxelsMask = 0;
    int m_nThreads = 0;
    int m_nStudies = 2;
    bool m_permOnlyMeta = false;
    bool m_accurateHeterogeneity = false;
    float m_mleCoefSmooth = 1.0f;
    float m_mleTau2Smooth = 1.0f;
    float m_mleTau2Scale = 1.0f;
    int m_mleNLeaveOneOut = 1;
    std::string m_permTmpFolder;
    int m_vartMaxIters = 30;
    float m_vartTol = 0.01f;
    float m_vartLearningScale = 2.0f;
    std::string m_var1, m_var2, m_var3, m_var4;
    std::string m_filter;
    float m_hyp[5] = {0, 0, 0, 0, 0};
    KzmNameList m_maps;
    KzmNameList m_masks;
};

// The set of models of a data folder with the global settings. The set owns
// its models: a model's pointer stays valid while the set lives.
class RuvoKzmConf {
public:
    RuvoKzmConf();

    // Reads the file at the configuration path (the argument is not used),
    // under the data folder's shared lock (Q_lock.h).
    // KZM_CONF_OK, KZM_CONF_UNREADABLE, KZM_CONF_OLD_FORMAT or
    // KZM_CONF_BAD_MODEL. After a failed load SaveConf refuses to write, so a
    // file whose models could not all be read is never overwritten.
    int LoadConf();
    int LoadConf(const char* path);
    // Writes the whole file through a temporary file in the same folder that
    // then replaces it: 0, or KZM_CONF_NOT_WRITTEN.
    int SaveConf();
    int SaveConf(const char* path);
    // The configuration path, relative to the data folder.
    const char* GetConfPath() const { return m_confPath.c_str(); }

    // 0, or -1 when a model of that name exists or the name cannot be a
    // folder name.
    int AddNewModel(const char* name);
    RuvoKzmModelConf* GetModelConf(const char* name);
    // Puts a copy of a model entry in place of the entry of its name (or
    // beside the others when there is none).
    void PutModel(const RuvoKzmModelConf& model);
    // The i-th model in name order, or nullptr when i is out of range.
    RuvoKzmModelConf* GetModelConf(int i);
    int GetNModels() const { return (int)m_models.size(); }

    int GetNThreads() const { return m_nThreads; }
    // Stores n and returns true when n is at least 1; else changes nothing.
    bool SetNThreads(int n);
    int GetVoxelMM() const { return m_voxelMM; }
    void SetVoxelMM(int mm) { m_voxelMM = mm; }
    const char* GetCorTemplate() const { return m_corTemplate.c_str(); }
    void SetCorTemplate(const char* name) { m_corTemplate = name; }
    void SetDefaultModel(const char* name);

private:
    std::string m_confPath;
    std::string m_defaultModelName;
    std::map<std::string, std::unique_ptr<RuvoKzmModelConf>> m_models;
    int m_nThreads;
    int m_voxelMM;
    std::string m_corTemplate;
    bool m_loadFailed = false;
};

// Changes the data folder's model configuration without writing back what
// another command changed meanwhile: under the folder's exclusive lock the
// file is read anew, change is applied to what was read (a command changes
// only its own model's entry, and the globals it owns), and the result
// replaces the file, or is written to path (a staged copy that an output set
// puts in place while the caller holds the lock). KZM_CONF_OK; the load's
// result when the file cannot be read; change's result when it is not
// KZM_CONF_OK (nothing is then written); or KZM_CONF_NOT_WRITTEN.
int kzm1_conf_change(const std::function<int(RuvoKzmConf&)>& change, const char* path = nullptr);
// Puts conf's entry of the model, as the command has made it, into the file
// (kzm1_conf_change); the other entries are those of the file.
int kzm1_conf_save_model(RuvoKzmConf& conf, const char* model);
// Why the last SaveConf, kzm1_conf_change or kzm1_conf_save_model of the
// calling thread that failed wrote nothing (other than a change that
// refused itself): words that name the file or folder and the error,
// "'kzmqov_params.xml' (Input/output error) cannot be synced" and the like
// (Q_output_failure_text of Q_outputs.h), or the settings that cannot be read.
std::string kzm1_conf_failure();

// The block a model command prints on standard error when the data folder has
// no readable configuration file.
void kzm1_print_conf_missing();
// Stops a command in a data folder without a readable configuration: that
// block, a `w` line that names the configuration file and a `c` line. Returns
// -1, the status the command then returns.
int kzm1_stop_conf_missing();
// Loads the data folder's configuration into conf and returns the model's
// entry; when either is missing, prints the block that says so (prerequisites
// names the commands that create the entry, e.g. "MLE and MI") and returns
// nullptr. With status given, *status is 0, -1 (no configuration) or -2 (no
// such model).
RuvoKzmModelConf* kzm1_load_model(RuvoKzmConf& conf, const char* model, const char* prerequisites,
                                  int* status = nullptr);
// As kzm1_load_model for a command that stops when the model is missing: the
// block on standard error is followed by a `w` line that names the missing
// configuration or model and by a `c` line.
RuvoKzmModelConf* kzm1_load_model_or_stop(RuvoKzmConf& conf, const char* model,
                                          const char* prerequisites, int* status = nullptr);
// Worker threads of a model's commands: the model's own count, else the
// configuration's global count, else 1.
int kzm1_model_threads(const RuvoKzmConf& conf, const RuvoKzmModelConf* model);
// The advice of a memory refusal of a model's step or permutation test on
// `threads` threads, with the place where the threads are set: "ask for
// fewer <what> or threads (the threads are set by <nThreads> in the entry
// <Model Name="M"> of kzmqov_params.xml, or by that of <Global_parameters>
// while the model has no entry)", without the parentheses for a null model
// (threads given otherwise); on one thread "ask for fewer <what>", and
// Q_MEMORY_FREE_ADVICE when what is null too.
std::string kzm1_memory_advice(const char* s_what, int threads, const char* model);

#endif
