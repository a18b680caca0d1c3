// The journal of an output set's commit and the recovery of the sets that
// ended processes left: a set whose journal was written has its moves
// undone, whole, by whoever opens its folder next, and a staging folder
// whose owner lock is free is removed. The commit protocol that the
// journal records, and what a recovery finds after each of its steps, is
// told in the preface of Q_outset.h. The messages name a folder as
// Q_folder_shown (Q_ways.h) does.
#ifndef Q_JOURNAL_H
#define Q_JOURNAL_H

#include <string>

// Finishes what ended processes left in folder: the staging folders whose
// owner lock is free. A folder with an unfinished journal has its moves
// undone (an `i` line tells how many files were put back); the others are
// removed. Returns the number of sets that were undone, or -1 after a `w`
// line when a journal cannot be read, a file could not be put back, a sync
// failed or an owner lock cannot be tried (the staging folder then stays).
int Q_recover_sets(const char* folder);
// Q_recover_sets for the folder of path and every folder above it up to
// the folder whose lock guards it (its data folder, or an analysis folder of
// its own: Q_lock.h): the folders whose sets can hold the file. 0, or -1 as
// Q_recover_sets.
int Q_recover_sets_of(const std::string& path);
// Q_recover_sets_of, ending the process through Q_error when a recovery
// could not be made.
void Q_recover_sets_of_or_die(const std::string& path);

// The check of the first hold of a data folder's lock (Q_lock.h), cheap
// enough for every command: whether ended runs left sets in the data folder
// (absolute) or in a folder in it that is no data folder of its own (or
// whether an owner lock there cannot be tried). Then their undoing, as Q_recover_sets,
// by a caller that holds the data folder's exclusive lock: the number of
// sets undone, or -1.
bool Q_sets_abandoned_in(const std::string& data_folder);
int Q_undo_sets_abandoned_in(const std::string& data_folder);

#endif
