#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/build/compressed_content.h"

namespace norv::tools {

// Files this size or larger cannot be described: `size` is 32-bit.
inline constexpr uint64_t kFileSizeLimit = uint64_t{1} << 32;

// A file larger than this is compressed in pieces of this many bytes (the
// last one shorter), each its own .xz stream and all on the workers at once;
// the device decodes the streams back to back as one content. A large file
// would otherwise be compressed on one core while the others idle. Fixed,
// never derived from the number of jobs, so that the output is the same
// whatever that number.
inline constexpr uint64_t kContentPieceSize = uint64_t{4} << 20;

// Matches of this many bytes end the encoder's search for a longer one in
// a file's own stream (XzEncoder::SetNiceLength). Measured once on Debian's
// armhf tree at preset 6: against the preset's 64, 32 takes 8 to 10 % less
// processor time for the whole tree and makes the database 0.4 % larger.
inline constexpr uint32_t kFileNiceLength = 32;

// One file's content as a row holds it: its SHA-1 text, its length and its
// xz stream.
struct EncodedFile {
  std::string sha1;
  uint64_t size = 0;
};

// Reads open files once each, feeding the SHA-1 and the xz encoder from the
// same bytes.
class ContentEncoder {
 public:
  // Told the bytes read so far of the current file after each read.
  using ReadProgress = std::function<void(uint64_t bytesRead)>;

  ContentEncoder(uint32_t xzPreset, ReadProgress progress);

  // Encodes what fd holds to its end into content; expectedSize (the lstat
  // size) sizes the dictionary. A file reaching kFileSizeLimit is refused.
  // False with error set, naming hostPath; encoded is written only on
  // success.
  [[nodiscard]] bool Encode(int fd, const std::string& hostPath, uint64_t expectedSize, CompressedContent& content,
                            EncodedFile& encoded, std::string& error);

 private:
  uint32_t xzPreset_;
  ReadProgress progress_;
  std::vector<uint8_t> buffer_;
};

// "cannot store PATH: it is N bytes; the database holds only files smaller
// than 4 GiB".
[[nodiscard]] std::string TooLargeText(const std::string& hostPath, uint64_t size);

}  // namespace norv::tools
