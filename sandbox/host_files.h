#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The few host file operations the sandbox and the demo need around a run:
// staging copies, the run's records and the sample trees.
namespace norv::sandbox {

// The whole content of a file. False, with content untouched, when the file
// cannot be opened or read.
[[nodiscard]] bool ReadWholeFile(const std::string& path, std::string& content);

// The whole content of a file, or "" when it is missing or unreadable (a
// record that a run did not write).
[[nodiscard]] std::string ReadIfPresent(const std::string& path);

// Writes content to path, created if needed (0666 less the umask) and
// truncated. False when any step fails.
[[nodiscard]] bool WriteWholeFile(const std::string& path, const std::string& content);

// As above, then sets exactly mode (no umask; set-user-ID and sticky bits kept).
[[nodiscard]] bool WriteWholeFile(const std::string& path, const std::string& content, mode_t mode);

// Names in a folder, sorted, without "." and "..". Empty when the folder
// cannot be listed.
[[nodiscard]] std::vector<std::string> ListFolder(const std::string& directory);

// Pieces of text between separators; a missing final separator still ends a
// piece, and text ending in one gives no empty last piece.
[[nodiscard]] std::vector<std::string> Split(const std::string& text, char separator);

// Lines of text without their line ends.
[[nodiscard]] std::vector<std::string> Lines(const std::string& text);

}  // namespace norv::sandbox
