// Fits of a model and what derives from them. Every pooling of a model's
// imputations is one fit: it gets an identity, "kzm fit <time>-<random>",
// which its pooled maps carry in the description field of their NIfTI
// headers. Maps computed from them keep that header and so the identity: the
// permutation test writes its corrected maps with the header of the model's
// z map, and mapmath writes every output with the header of its first input
// (the threshold results, their region masks). Two maps that carry different
// identities come from different fits and are not read together.
//
// When a fit is complete, what was derived from the model's earlier fits (the
// corrected maps, the permutation maxima, threshold results, region masks,
// extractions and funnel plots) is set aside in the folder "earlier_fit" of
// the model's analysis folder, so that no command finds it beside the new
// fit's maps.
#ifndef LIBKZM1_FIT_H
#define LIBKZM1_FIT_H

#include <string>
#include <vector>

#include "Q_nifti.h"

// The folder of a model's analysis folder that holds the set-aside results.
extern const char KZM1_EARLIER_FIT_FOLDER[];

// A new fit identity, different at every call.
std::string kzm1_fit_new_identity();

// Writes the identity into the header's description field.
void kzm1_fit_stamp(nifti_1_header* hdr, const std::string& identity);

// The fit identity that a map carries (the name with or without its NIfTI
// ending); "" for a map that exists but no fit wrote, and for one that does
// not exist.
std::string kzm1_fit_identity_of(const std::string& map);

// What tells one writing of a map file (with its ending) from any other: the
// fit identity it carries, with its file's device, inode, size and time of
// change. A command that read a map compares it with the map's signature
// when it puts its results in place. "" when the file does not exist.
std::string kzm1_fit_signature(const std::string& file);

// Maps that a command reads together must come from one fit: when two of
// them carry different identities, a `w` line names both and a `c` line
// follows, and 1 is returned; otherwise 0. Maps without an identity are not
// compared.
int kzm1_fit_check_same(const std::vector<std::string>& maps);

// Sets aside, after a fit of the model is complete, every entry of its
// analysis folder that the fit did not write (the fit writes the folders
// "mi", "meta" and "betaMaps" and the pooled maps "<model><suffix>.nii.gz"
// of own_suffixes) into "earlier_fit", which replaces the one of an earlier
// refit. The moves are one output set (Q_outset.h): a run that ends on the
// way leaves the entries where they were, once the next command in the
// folder has undone it. Prints the step's `a` and `o` lines when there was
// anything to set aside. Returns 0, or 1 after a `w` line that says what
// could not be set aside and a `c` line.
int kzm1_fit_set_aside_derived(const char* model, const std::vector<std::string>& own_suffixes);

#endif
