#pragma once

#include <string>

// Names of the temporary files that replace a file atomically, and the sweep
// of those that an earlier run left behind (a power cut between creating a
// temporary and renaming it). A temporary of NAME is ".NAME.TAG-XXXXXX": TAG
// is the program's own word, so no user file is mistaken for one, and X is
// random.
namespace norv::io {

// The tag of this process's temporaries ("fwup" until set). Set once at the
// start of a program.
void SetTemporaryTag(const std::string& tag);

// A fresh temporary name for the file named leaf, within NAME_MAX (a long
// leaf is shortened in the name).
[[nodiscard]] std::string TemporaryNameFor(const std::string& leaf);

// True when name is a temporary of leaf by this process's tag.
[[nodiscard]] bool IsTemporaryOf(const std::string& name, const std::string& leaf);

// Removes every leftover temporary of leaf in the open directory. Each
// directory is listed once per process, the first time it is asked about, so
// temporaries this process makes afterwards are never taken for leftovers
// and a sweep over many files in one directory costs one listing.
void RemoveLeftoverTemporaries(int directory, const std::string& leaf);

// Forgets which directories were listed. Directories are known by device and
// inode, which a file system may give to a new directory once the old one is
// gone: a process that removes the directories it wrote in and goes on
// (tests) calls this between them.
void ForgetListedDirectories();

}  // namespace norv::io
