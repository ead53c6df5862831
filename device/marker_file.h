#pragma once

#include <string>

namespace norv::upgrader {

// Makes sure an empty marker file exists at path (an absolute path of a file
// in a folder), without following a symbolic link at the folder or the
// marker, without waiting on a FIFO and without writing to anything. An
// existing regular file counts as the marker and is left as it is. On
// failure returns false and reason says why (e.g. "it is a symbolic link").
[[nodiscard]] bool CreateMarkerFile(const std::string& path, std::string& reason);

}  // namespace norv::upgrader
