// The ways to a folder. A folder reached through a link (an analysis folder
// kept on another disk, linked back into its data folder) lies, for the
// user, in the folder that holds the link; the process knows only the
// folder the link leads to, unless the way is kept in PWD, as a shell's cd
// keeps it. Here: the working folder as it was reached, entering a folder
// by the way it is named, paths taken by their steps and their text, and a
// folder as the messages name it.
#ifndef Q_WAYS_H
#define Q_WAYS_H

#include <string>

// The working folder by the way it was reached: PWD when it still names the
// working folder (it differs from the resolved name only when the way led
// through a link), else the resolved name; "." when neither can be had.
std::string Q_working_folder_as_reached();
// Enters a folder by the way it is named, as a shell's cd does: a relative
// name is joined to the working folder as reached, its "." steps dropped and
// its ".." steps taken by the name (each takes the step before it away, not
// the folder above a link's target), and PWD receives that absolute name,
// so that this process and every program it starts know the way. Where that
// name cannot be entered, the folder is entered as named and PWD receives
// its resolved name. 0, or -1 (errno) when it cannot be entered.
int Q_enter_folder(const std::string& folder);
// An absolute path by its steps: without its "." steps, which name the
// folder they stand in, and without each ".." step with the step before it.
// by_name: every such pair goes, as a shell's cd takes them ("/a/b/../c/."
// is "/a/c"; ".." at "/" stays there). Otherwise only where the step before
// is a folder and no link, as the system takes ".." back to the same folder;
// a ".." after a link leads above the link's target, and stays.
std::string Q_absolute_path_by_steps(const std::string& path, bool by_name);

// The folder that holds a path, by its text: "a/b" (and "a/b/") is in "a",
// "a" in ".", "/a" in "/", "/" in itself. A path whose last step is "." or
// ".." (and "") names a folder that lies above that step, not in it: it is
// in "<path>/..". Each step up a path goes through it.
std::string Q_folder_of(const std::string& path);

// A folder as a message names it, from its name or its prefix (the form
// that paths in it are joined to: "" for the working folder, else ending in
// "/"): "." for "", "." and "./", "/" for "/", otherwise the name without
// its final "/". A path that names a file is named as it is. Every message
// of an output set, its commit and its recovery names a folder so (an
// output's message names the folder that Q_folder_of gives).
std::string Q_folder_shown(const std::string& folder);
// An absolute folder named from the working folder where it lies in it
// (the working folder, as reached or resolved, is "."; a folder in it is
// its path from there); other folders as they are.
std::string Q_folder_named_from_here(const std::string& folder);

#endif
