#include "validator/compressed_writer.h"

#include <syslog.h>

#include <algorithm>
#include <cerrno>

#include "common/atomic_file.h"
#include "validator/log.h"
#include "validator/lzma_guard.h"

namespace norv::upgrader {
namespace {

constexpr size_t kOutputBufferSize = size_t{64} * 1024;

// Creates file's temporary file and decodes the blob into it, leaving it open.
// The decoder is given room for at most one byte beyond maxBytes, so content
// longer than its row says is caught as soon as it appears and never reaches
// the disk.
// I7: bounded by the decoder's memory limit and the row's size.
bool DecodeInto(const std::string& path, uint32_t mode, BlobSource& blob, uint32_t maxBytes, io::AtomicFile& file,
                uint64_t& decodedBytes) {
  LzmaStream stream;
  // A decoder that failed to set up is reported by the first step
  // (LZMA_PROG_ERROR), like any other decoder failure.
  [[maybe_unused]] lzma_ret setup = lzma_stream_decoder(stream.Get(), kDecoderMemoryLimit, LZMA_CONCATENATED);

  if (!file.Create(path, static_cast<mode_t>(mode))) {
    PrintLine("Unable to open \"" + path + "\": Error " + std::to_string(errno));
    return false;
  }

  const uint32_t length = blob.Length();
  uint64_t handedOver = 0;
  lzma_action action = LZMA_RUN;
  // Not zeroed: only bytes the decoder wrote are used, and zeroing 64 KiB
  // per file is measurable over a whole tree.
  uint8_t output[kOutputBufferSize];
  uint64_t written = 0;
  // written <= maxBytes whenever the buffer is empty, so the room is >= 1.
  auto emptyBuffer = [&] {
    stream->next_out = output;
    stream->avail_out = static_cast<size_t>(std::min<uint64_t>(sizeof output, uint64_t{maxBytes} + 1 - written));
  };
  emptyBuffer();

  lzma_ret ret = LZMA_OK;
  do {
    if (stream->avail_in == 0 && handedOver < length) {
      const uint8_t* piece = nullptr;
      size_t count = 0;
      if (!blob.Next(piece, count) || count == 0) {
        Log(LOG_ERR, "Unable to read the content of %s\n", path.c_str());
        file.Abandon();
        return false;
      }
      stream->next_in = piece;
      stream->avail_in = count;
      handedOver += count;
    }
    if (handedOver >= length) {
      action = LZMA_FINISH;
    }
    ret = lzma_code(stream.Get(), action);
    if (stream->total_out > maxBytes) {
      Log(LOG_ERR, "Content of %s is longer than its size of %u bytes\n", path.c_str(), maxBytes);
      file.Abandon();
      return false;
    }
    if (ret == LZMA_STREAM_END || stream->avail_out == 0) {
      size_t filled = static_cast<size_t>(stream->next_out - output);
      if (filled > 0 && !file.Write(output, filled)) {
        file.Abandon();
        return false;
      }
      written += filled;
      emptyBuffer();
    }
  } while (ret == LZMA_OK);

  if (ret != LZMA_STREAM_END) {
    Log(LOG_ERR, "ERROR Code: %d\n", static_cast<int>(ret));
    file.Abandon();
    return false;
  }
  decodedBytes = stream->total_out;
  return true;
}

}  // namespace

bool WriteCompressedFile(const std::string& path, uint32_t mode, const void* data, uint32_t length, uint32_t maxBytes,
                         bool debug) {
  MemoryBlobSource blob(data, length);
  return WriteCompressedFile(path, mode, blob, maxBytes, debug);
}

bool WriteCompressedFile(const std::string& path, uint32_t mode, BlobSource& blob, uint32_t maxBytes, bool /*debug*/) {
  io::AtomicFile file;
  uint64_t decodedBytes = 0;
  return DecodeInto(path, mode, blob, maxBytes, file, decodedBytes) && file.Commit(true);
}

bool DecodeCompressedFile(const std::string& path, uint32_t mode, BlobSource& blob, uint32_t maxBytes,
                          io::AtomicFile& file, uint64_t& decodedBytes) {
  uint64_t decoded = 0;
  if (!DecodeInto(path, mode, blob, maxBytes, file, decoded) || !file.Close()) {
    return false;
  }
  decodedBytes = decoded;
  return true;
}

}  // namespace norv::upgrader
