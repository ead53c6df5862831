#pragma once

#include <string>
#include <vector>

namespace norv::upgradeFile {

// Writes a package whose inner files are the given files, in order (inner
// file 0 first), to outputPath, replacing it atomically. Each input is read
// once: its digest is computed while it is copied. On failure error holds a
// one-line reason and outputPath is left as it was.
[[nodiscard]] bool WritePackage(const std::vector<std::string>& innerFilePaths, const std::string& outputPath,
                                std::string& error);

}  // namespace norv::upgradeFile
