#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "device/replacement.h"
#include "driver/extraction.h"
#include "signature/block_format.h"
#include "signature/key_ring.h"

namespace norv::upgrader {

enum class UnpackOutcome {
  kInstalled,       // every extraction renamed into place
  kInvalidPackage,  // the package's own structure or digests failed
  kNotInstalled,    // the signature refused what was read, or a file could not be written
  kStopped,         // the signature vouched for it, but beforeInstall refused: nothing installed
};

// Told what the signature vouched for once it did, and what the pass read of
// each extraction (in the table's order), before the first file is renamed
// into place; false with message keeps every file as it was.
using BeforeInstall = std::function<bool(const signature::Statement& statement,
                                         const std::vector<ExtractedFile>& extracted, std::string& message)>;

// Verifies and extracts the package open at descriptor (the locator's; -1
// opens packagePath, never through a link) in one pass over one duplicate:
// every byte from 0 to the package end is read once, and that read feeds
// the SHA-256, each inner file's MD5 and the temporary files of the
// extractions (io::AtomicFile, exact modes; none for an empty inner file
// that may be empty, see LeftOut). Only when the signature block
// then vouches for that very digest (signature/package_check.h) are the
// temporary files renamed into place; otherwise they are removed and
// nothing is installed. The uploader may rewrite the file at any moment:
// whatever is installed is the signed content.
//
// With beforeInstall, it is called between the signature check and the
// first rename. statement is written on kInstalled and kStopped, message (the reader's texts where
// they apply, "PATH: reason" for the signature) otherwise. The reader's
// progress lines go to standard output as in a parse.
[[nodiscard]] UnpackOutcome VerifiedUnpack(const std::string& packagePath, int descriptor,
                                           const Extraction* extractions, size_t extractionCount,
                                           const signature::KeyRing& ring, uint64_t installedVersion,
                                           signature::Statement& statement, std::string& message);
// The same, the extracted files made by files; the form above uses the
// device's file system. With packageSha256, on kInstalled it is set to the
// SHA-256 of the whole file (the signature block included) as lowercase
// hexadecimal, from the same reading, or left empty when the end could not
// be read.
[[nodiscard]] UnpackOutcome VerifiedUnpack(const std::string& packagePath, int descriptor,
                                           const Extraction* extractions, size_t extractionCount,
                                           const signature::KeyRing& ring, uint64_t installedVersion, Replacer& files,
                                           signature::Statement& statement, std::string& message,
                                           const BeforeInstall& beforeInstall = nullptr,
                                           std::string* packageSha256 = nullptr);

}  // namespace norv::upgrader
