#pragma once

#include <string>
#include <vector>

namespace norv::upgradeFile {

// Writes a package whose inner files are the given files, in order (inner
// file 0 first), to outputPath, replacing it atomically. Each input is read
// once: its digest is computed while it is copied. On failure error holds a
// one-line reason and outputPath is left as it was. Every input is opened
// and checked before anything is written: inputs must be regular files (a
// FIFO or device is refused without blocking), there may be at most
// layout::kMaxInnerFiles of them, the package must stay below 2 GiB, and
// with more than one input the last must not be empty, since the device's
// reader stops before an empty last inner file.
//
// Of the fields the reader stores but never acts on, the package header's
// first text (textA) holds "fwpack <version>" and each inner file's text
// holds the input's base name cut to 32 bytes, both zero-padded; all other
// such fields and the uninterpreted bytes are zero.
[[nodiscard]] bool WritePackage(const std::vector<std::string>& innerFilePaths, const std::string& outputPath,
                                std::string& error);

}  // namespace norv::upgradeFile
