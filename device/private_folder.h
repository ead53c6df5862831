#pragma once

#include <cstddef>
#include <string>

// A folder in which a program fwpilot starts leaves a file for fwpilot to
// read: made fresh under a random name, owned by this user, mode 0700, in a
// parent that no other user can rename entries of (owned by root or this
// user, and either not writable by others or sticky), so nobody else can
// put, swap or read a file there.
namespace norv::upgrader {

// Makes the folder in the first usable parent, "/tmp/ramdisk" before "/tmp".
// False with the reason when neither works; folder is written only on success.
[[nodiscard]] bool MakePrivateFolderIn(const char* const* parents, size_t count, std::string& folder,
                                       std::string& reason);

// Reads the regular file name in folder, never through a link, when it holds
// at most limit bytes. False with the reason ("missing" when there is none).
[[nodiscard]] bool ReadPrivateFolderFile(const std::string& folder, const std::string& name, size_t limit,
                                         std::string& content, std::string& reason);
// The same for the regular file at path, wherever it is.
[[nodiscard]] bool ReadCappedFile(const std::string& path, size_t limit, std::string& content, std::string& reason);

// Removes the files in folder, then folder itself; what cannot be removed stays.
void RemovePrivateFolderAndFiles(const std::string& folder);

}  // namespace norv::upgrader
