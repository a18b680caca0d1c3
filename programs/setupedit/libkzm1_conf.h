// The older model configuration: the models of a data folder with their
// settings and the global settings, held in the file ruvokzm_params.xml of
// the current folder. It has no region-mask list; model entries written by
// the current configuration (which adds one) are read all the same.
#ifndef SETUPEDIT_LIBKZM1_CONF_H
#define SETUPEDIT_LIBKZM1_CONF_H

#include <list>
#include <map>
#include <string>

namespace tinyxml2 {
class XMLElement;
}

// Results of RuvoKzmConf::LoadConf and SaveConf.
enum {
    KZM_CONF_OK = 0,
    KZM_CONF_UNREADABLE = -1,   // missing file or not well-formed XML
    KZM_CONF_NOT_WRITTEN = -2,  // SaveConf: the file was not (re)written
    KZM_CONF_NEWER_ROOT = -3,   // the root element of another configuration format
};

// One model: its folder, settings, moderators, hypothesis and the maps it
// has produced.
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
    // 0 registered (appended; with overwrite an existing name moves to the
    // end), -1 already present and overwrite 0, -2 not present afterwards.
    int AddMap(const char* name, int overwrite);
    std::list<std::string> GetMaps() const { return m_maps; }

    // A new model read from a "Model" element, or nullptr when the element is
    // no model, lacks one of the children from "Folder" to "Maps", or holds a
    // number or flag that cannot be read (said on standard error).
    static RuvoKzmModelConf* LoadModel(tinyxml2::XMLElement* element);

private:
    std::string m_name;
    std::string m_folder;
    int m_nImputs = 0;
    int m_nPermutations = 0;
    int m_voxelMM = 2;
    std::string m_corTemplate;
    int m_voxelsMask = 0;
    int m_nThreads = 1;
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
    std::list<std::string> m_maps;
};

// The set of models with the global settings. The models it points to live
// until the process ends.
class RuvoKzmConf {
public:
    RuvoKzmConf();

    // Reads ruvokzm_params.xml (the argument is not used): KZM_CONF_OK,
    // KZM_CONF_UNREADABLE or KZM_CONF_NEWER_ROOT. A model entry that cannot
    // be read is left out; the set then refuses to save, so that the rewrite
    // never drops it.
    int LoadConf();
    int LoadConf(const char* path);
    // Writes the whole file through a temporary file in the same folder that
    // then replaces it, synced with its folder: KZM_CONF_OK or
    // KZM_CONF_NOT_WRITTEN, and then SaveFailure tells why.
    int SaveConf();
    int SaveConf(const char* path);
    // Why the last SaveConf failed: the file or folder and the error
    // ("'ruvokzm_params.xml' (Input/output error) cannot be synced; it is
    // left as it was", "'.' (...) cannot be synced: the new
    // 'ruvokzm_params.xml' is in place, but may not be on the disk"); "" when
    // it refused to write (a model entry that could not be read).
    const std::string& SaveFailure() const { return m_saveFailure; }

    // 0, or -1 when a model of that name exists. The new model takes the
    // set's voxel size and correlation template and keeps its thread count.
    int AddNewModel(const char* name);
    // The model of that name; nullptr after "Not found '<name>'" on standard
    // error.
    RuvoKzmModelConf* GetModelConf(const char* name);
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
    std::map<std::string, RuvoKzmModelConf*> m_models;
    int m_nThreads = 1;
    int m_voxelMM = 2;
    std::string m_corTemplate;
    bool m_modelSkipped = false;
    std::string m_saveFailure;
};

#endif
