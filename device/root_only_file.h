#pragma once

#include <string>

namespace norv::upgrader {

// Whether the absolute path names a regular file that no one but root can
// change: the file and every folder on the way, "/" included, owned by root
// and writable by neither group nor others, and no symbolic link anywhere.
// The walk opens each component relative to the folder before it with
// O_NOFOLLOW and checks what it opened with fstat, so what is checked is
// what the path leads to. False with the reason ("/usr/sbin is writable by
// group or others") otherwise.
[[nodiscard]] bool CheckRootOnlyFile(const std::string& path, std::string& reason);

}  // namespace norv::upgrader
