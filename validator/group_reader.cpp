/*
 * Decodes one member of a compressed group at a time into a temporary file. Decode moves the
 * decoder to the member's offset, starting the group again if it must, and Copy then writes the
 * member's bytes; both draw on Pull, which feeds pieces of the blob to liblzma. position_ counts
 * the decoded bytes taken so far and decides whether the running decoder can serve the next
 * member.
 */
#include "validator/group_reader.h"

#include <syslog.h>

#include <algorithm>
#include <cerrno>

#include "format/database_schema.h"
#include "format/xz_limits.h"
#include "validator/log.h"

namespace norv::upgrader {
namespace {

constexpr size_t kBufferSize = size_t{64} * 1024;

}  // namespace

bool GroupReader::Start(sqlite3_int64 group) {
  // Cleared first, so that a failure further down leaves the reader closed and the next Decode
  // starts afresh.
  open_ = false;
  if (!blob_.Open(db_, format::kContentGroupsTable, format::kGroupContentColumn, group)) {
    return false;
  }
  stream_ = std::make_unique<LzmaStream>();
  buffer_.resize(kBufferSize);
  // With LZMA_CONCATENATED the decoder reports the end only once it is told LZMA_FINISH, which
  // Pull does when the whole blob is handed over.
  if (lzma_stream_decoder(stream_->Get(), format::kDecoderMemoryLimit, LZMA_CONCATENATED) != LZMA_OK) {
    return false;
  }
  group_ = group;
  position_ = 0;
  handedOver_ = 0;
  ended_ = false;
  open_ = true;
  return true;
}

bool GroupReader::Pull(uint8_t* out, size_t count, size_t& got) {
  lzma_stream* stream = stream_->Get();
  stream->next_out = out;
  stream->avail_out = count;
  while (stream->avail_out > 0 && !ended_) {
    if (stream->avail_in == 0 && handedOver_ < blob_.Length()) {
      const uint8_t* piece = nullptr;
      size_t pieceSize = 0;
      if (!blob_.Next(piece, pieceSize) || pieceSize == 0) {
        return false;
      }
      stream->next_in = piece;
      stream->avail_in = pieceSize;
      handedOver_ += pieceSize;
    }
    // On a blob cut short, LZMA_FINISH makes liblzma return an error once it can get no further,
    // so the loop cannot spin without input.
    const lzma_ret ret = lzma_code(stream, handedOver_ >= blob_.Length() ? LZMA_FINISH : LZMA_RUN);
    if (ret == LZMA_STREAM_END) {
      ended_ = true;
    } else if (ret != LZMA_OK) {
      Log(LOG_ERR, "ERROR Code: %d\n", static_cast<int>(ret));
      return false;
    }
  }
  got = count - stream->avail_out;
  position_ += got;
  return true;
}

bool GroupReader::Copy(const std::string& path, uint32_t mode, uint32_t size, io::AtomicFile& file) {
  if (!file.Create(path, static_cast<mode_t>(mode))) {
    PrintLine("Unable to open \"" + path + "\": Error " + std::to_string(errno));
    return false;
  }
  for (uint32_t left = size; left > 0;) {
    const size_t want = std::min<size_t>(buffer_.size(), left);
    size_t got = 0;
    if (!Pull(buffer_.data(), want, got) || got < want) {
      Log(LOG_ERR, "Content group of %s ends before its content does\n", path.c_str());
      file.Abandon();
      return false;
    }
    if (!file.Write(buffer_.data(), got)) {
      file.Abandon();
      return false;
    }
    left -= static_cast<uint32_t>(got);
  }
  return file.Close();
}

bool GroupReader::Decode(const std::string& path, uint32_t mode, sqlite3_int64 group, uint64_t offset, uint32_t size,
                         io::AtomicFile& file, uint64_t& decodedBytes) {
  // Going forward reuses the decoder: after a member at [0, 100), offset 250 of the same group
  // skips 150 bytes. Offset 40 would then lie behind position_, and a decoder cannot go back, so
  // the group starts again.
  if ((!open_ || group != group_ || offset < position_) && !Start(group)) {
    Log(LOG_ERR, "Unable to read the content group of %s\n", path.c_str());
    return false;
  }
  while (position_ < offset) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer_.size(), offset - position_));
    size_t got = 0;
    if (!Pull(buffer_.data(), want, got) || got < want) {
      open_ = false;
      Log(LOG_ERR, "Content group of %s ends before its content does\n", path.c_str());
      return false;
    }
  }
  if (!Copy(path, mode, size, file)) {
    // The decoder may have stopped partway through the member or failed, so it is not used again.
    open_ = false;
    return false;
  }
  decodedBytes = size;
  return true;
}

}  // namespace norv::upgrader
