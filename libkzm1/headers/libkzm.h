// Per-user settings (kzm.conf in the folder .libkzm of the home folder) and the
// install root, the folder whose "share" folder holds the read-only resources.
#ifndef LIBKZM_H
#define LIBKZM_H

#include <cstdio>

// Writes the settings file path into the buffer (Q_BUFFER characters), creating
// the folder .libkzm when needed, and prints "Home dir %s". Returns 0, or -1
// (empty buffer) when the user has no home folder.
int getConfFilePath(char* p_buffer);
// Opens the settings file for reading; NULL when it cannot be opened.
FILE* open_conf_file();

// Resets the brain viewer to "mricron" and the data folder to empty, then reads
// the settings file when it exists. The first form reads the user's file, the
// second the given path. Returns 0.
int kzm_load_kzm_ini();
int kzm_load_kzm_ini(const char* s_path);
// Writes the four lines of the settings file; a file that cannot be written is
// fatal ("File '%s' not writable"). Returns 0.
int kzm_save_kzm_ini();
int kzm_save_kzm_ini(const char* s_path);

void kzm_set_data_dir(const char* s_dir);

// Setting buffers (Q_BUFFER characters each).
char* get_kzm_s_user_dir();
char* get_kzm_s_brain_viewer();
char* get_kzm_s_brain_viewer_exe();

// The install root: the running program's folder followed by "/../../",
// computed on the first call. The buffer holds Q_BUFFER characters; kzm_engine
// overwrites it with its own absolute root.
char* get_kzm_s_dir();

#endif
