#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "validator/blob_source.h"
#include "validator/lzma_guard.h"

namespace norv::upgrader {

// Writes the members of content groups (format/database_schema.h,
// content_groups): a member is the bytes [offset, offset + size) of its
// group's decoded content. The decoder of the last group read is kept at
// the end of the last member written, so that members written in the order
// of their rows decode each group once; any other member starts the group
// again. Its memory is the group's dictionary and a few fixed buffers.
class GroupReader {
 public:
  explicit GroupReader(sqlite3* db) : db_(db) {}

  // As DecodeCompressedFile: the member decoded into file's temporary file
  // beside path (made with mode, less the umask), closed unsynced, with
  // decodedBytes set. Fails, removing the temporary, when the group is
  // missing or damaged or ends before the member does; the caller checks the
  // member's digest.
  [[nodiscard]] bool Decode(const std::string& path, uint32_t mode, sqlite3_int64 group, uint64_t offset, uint32_t size,
                            io::AtomicFile& file, uint64_t& decodedBytes);

 private:
  [[nodiscard]] bool Start(sqlite3_int64 group);
  // Up to count decoded bytes into out; got < count only at the group's end.
  [[nodiscard]] bool Pull(uint8_t* out, size_t count, size_t& got);
  [[nodiscard]] bool Copy(const std::string& path, uint32_t mode, uint32_t size, io::AtomicFile& file);

  sqlite3* db_;
  bool open_ = false;  // a group is being read, at position_
  sqlite3_int64 group_ = 0;
  uint64_t position_ = 0;
  uint64_t handedOver_ = 0;
  bool ended_ = false;
  SqliteBlobSource blob_;
  std::unique_ptr<LzmaStream> stream_;
  std::vector<uint8_t> buffer_;  // decoded bytes on their way to the file, or skipped
};

}  // namespace norv::upgrader
