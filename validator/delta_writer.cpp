#include "validator/delta_writer.h"

#include <lzma.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/fdio.h"
#include "format/binary_delta.h"
#include "format/xz_limits.h"
#include "validator/log.h"
#include "validator/lzma_guard.h"

namespace norv::upgrader {
namespace {

constexpr size_t kChunk = size_t{64} * 1024;

uint64_t LittleEndian(const uint8_t* bytes, int count) {
  uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) {
    value = (value << 8) | bytes[i];
  }
  return value;
}

// One raw LZMA2 stream of the blob, from begin to end, decoded on demand.
class PatchStream {
 public:
  PatchStream(BlobSource& blob, uint64_t begin, uint64_t end) : blob_(blob), next_(begin), end_(end), input_(kChunk) {}

  [[nodiscard]] bool Start(const lzma_options_lzma& options) {
    options_ = options;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options_}, {LZMA_VLI_UNKNOWN, nullptr}};
    return lzma_raw_decoder(stream_.Get(), filters) == LZMA_OK;
  }

  // Decodes up to count bytes into out: got is less than count only at the
  // stream's end. False when the stream is damaged or its input cannot be
  // read.
  [[nodiscard]] bool Read(uint8_t* out, size_t count, size_t& got) {
    stream_->next_out = out;
    stream_->avail_out = count;
    const bool ok = Fill();
    got = count - stream_->avail_out;
    stream_->next_out = nullptr;  // out is the caller's, valid only during the call
    stream_->avail_out = 0;
    return ok;
  }

  // Exactly count bytes.
  [[nodiscard]] bool ReadExactly(uint8_t* out, size_t count) {
    size_t got = 0;
    return Read(out, count, got) && got == count;
  }

  // Whether the stream has ended with its last input byte.
  [[nodiscard]] bool UsedUp() {
    size_t got = 0;
    return Read(&probe_, 1, got) && got == 0 && next_ == end_ && stream_->avail_in == 0;
  }

 private:
  // Decodes into the output the stream stands on until it is full or the
  // stream has ended.
  [[nodiscard]] bool Fill() {
    while (stream_->avail_out > 0 && !ended_) {
      if (stream_->avail_in == 0 && next_ < end_) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(kChunk, end_ - next_));
        if (!blob_.ReadAt(static_cast<uint32_t>(next_), input_.data(), piece)) {
          return false;
        }
        next_ += piece;
        stream_->next_in = input_.data();
        stream_->avail_in = piece;
      }
      const lzma_action action = next_ == end_ && stream_->avail_in == 0 ? LZMA_FINISH : LZMA_RUN;
      const lzma_ret ret = lzma_code(stream_.Get(), action);
      if (ret == LZMA_STREAM_END) {
        ended_ = true;
      } else if (ret != LZMA_OK) {
        Log(LOG_ERR, "ERROR Code: %d\n", static_cast<int>(ret));
        return false;
      }
    }
    return true;
  }

  BlobSource& blob_;
  uint64_t next_;
  const uint64_t end_;
  std::vector<uint8_t> input_;
  lzma_options_lzma options_{};
  LzmaStream stream_;
  bool ended_ = false;
  uint8_t probe_ = 0;  // where UsedUp looks for a byte past the end
};

// The three streams' decoder settings from the header, within the device's
// memory.
bool ReadHeader(BlobSource& blob, lzma_options_lzma (&options)[3], uint64_t (&bounds)[4]) {
  uint8_t header[format::kPatchHeaderSize];
  if (blob.Length() < sizeof header || !blob.ReadAt(0, header, sizeof header) ||
      !std::equal(std::begin(format::kPatchMagic), std::end(format::kPatchMagic), header)) {
    return false;
  }
  uint64_t memory = 0;
  for (size_t i = 0; i < 3; ++i) {
    // Preset 0 only gives the other fields their defaults; the decoder takes
    // the dictionary size alone from them.
    if (lzma_lzma_preset(&options[i], 0) != 0) {
      return false;
    }
    options[i].dict_size = static_cast<uint32_t>(LittleEndian(header + 4 + (4 * i), 4));
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options[i]}, {LZMA_VLI_UNKNOWN, nullptr}};
    const uint64_t needed = lzma_raw_decoder_memusage(filters);
    if (needed == UINT64_MAX) {
      return false;  // settings the decoder refuses
    }
    memory += needed;
  }
  if (memory > format::kDecoderMemoryLimit) {
    Log(LOG_ERR, "The delta needs more decoder memory than the device allows\n");
    return false;
  }
  const uint64_t length = blob.Length();
  const uint64_t control = LittleEndian(header + 16, 8);
  const uint64_t diff = LittleEndian(header + 24, 8);
  bounds[0] = sizeof header;
  if (control > length - bounds[0] || diff > length - bounds[0] - control) {
    return false;
  }
  bounds[1] = bounds[0] + control;
  bounds[2] = bounds[1] + diff;
  bounds[3] = length;
  return true;
}

class DeltaApplier {
 public:
  DeltaApplier(int oldFd, uint32_t maxBytes, io::AtomicFile& file)
      : oldFd_(oldFd), maxBytes_(maxBytes), file_(file), bytes_(kChunk), old_(kChunk) {}

  // Runs the control stream to its end.
  [[nodiscard]] bool Apply(PatchStream& control, PatchStream& diff, PatchStream& extra, const std::string& path) {
    uint8_t run[format::kPatchRunSize];
    for (;;) {
      size_t got = 0;
      if (!control.Read(run, sizeof run, got)) {
        return false;
      }
      if (got == 0) {
        break;
      }
      if (got != sizeof run) {
        return false;
      }
      const uint64_t diffLength = LittleEndian(run, 8);
      const uint64_t extraLength = LittleEndian(run + 8, 8);
      const auto seek = static_cast<int64_t>(LittleEndian(run + 16, 8));
      if (diffLength > maxBytes_ - written_ || extraLength > maxBytes_ - written_ - diffLength) {
        Log(LOG_ERR, "Content of %s is longer than its size of %u bytes\n", path.c_str(), maxBytes_);
        return false;
      }
      if (!AddToOld(diff, diffLength) || !Copy(extra, extraLength) ||
          __builtin_add_overflow(oldPosition_, seek, &oldPosition_)) {
        return false;
      }
    }
    return control.UsedUp() && diff.UsedUp() && extra.UsedUp();
  }

  [[nodiscard]] uint64_t Written() const { return written_; }

 private:
  // The next length bytes: the diff stream's added to the old file's from
  // the old position on, which must all lie within the old file.
  [[nodiscard]] bool AddToOld(PatchStream& diff, uint64_t length) {
    for (uint64_t done = 0; done < length;) {
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(kChunk, length - done));
      if (oldPosition_ < 0 || !diff.ReadExactly(bytes_.data(), piece) ||
          io::PReadFull(oldFd_, old_.data(), piece, static_cast<off_t>(oldPosition_)) != static_cast<ssize_t>(piece)) {
        return false;
      }
      for (size_t i = 0; i < piece; ++i) {
        bytes_[i] = static_cast<uint8_t>(bytes_[i] + old_[i]);
      }
      if (!Put(piece)) {
        return false;
      }
      oldPosition_ += static_cast<int64_t>(piece);
      done += piece;
    }
    return true;
  }

  [[nodiscard]] bool Copy(PatchStream& extra, uint64_t length) {
    for (uint64_t done = 0; done < length;) {
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(kChunk, length - done));
      if (!extra.ReadExactly(bytes_.data(), piece) || !Put(piece)) {
        return false;
      }
      done += piece;
    }
    return true;
  }

  [[nodiscard]] bool Put(size_t count) {
    if (!file_.Write(bytes_.data(), count)) {
      return false;
    }
    written_ += count;
    return true;
  }

  const int oldFd_;
  const uint32_t maxBytes_;
  io::AtomicFile& file_;
  std::vector<uint8_t> bytes_;
  std::vector<uint8_t> old_;
  uint64_t written_ = 0;
  int64_t oldPosition_ = 0;
};

}  // namespace

bool DecodeDeltaFile(const std::string& path, uint32_t mode, int oldFd, BlobSource& blob, uint32_t maxBytes,
                     io::AtomicFile& file, uint64_t& decodedBytes) {
  lzma_options_lzma options[3];
  uint64_t bounds[4] = {};
  if (!ReadHeader(blob, options, bounds)) {
    Log(LOG_ERR, "The delta of %s cannot be read\n", path.c_str());
    return false;
  }
  PatchStream control(blob, bounds[0], bounds[1]);
  PatchStream diff(blob, bounds[1], bounds[2]);
  PatchStream extra(blob, bounds[2], bounds[3]);
  if (!control.Start(options[0]) || !diff.Start(options[1]) || !extra.Start(options[2])) {
    Log(LOG_ERR, "The delta of %s cannot be read\n", path.c_str());
    return false;
  }
  if (!file.Create(path, static_cast<mode_t>(mode))) {
    PrintLine("Unable to open \"" + path + "\": Error " + std::to_string(errno));
    return false;
  }
  DeltaApplier applier(oldFd, maxBytes, file);
  if (!applier.Apply(control, diff, extra, path)) {
    Log(LOG_ERR, "The delta of %s does not apply to the file there\n", path.c_str());
    file.Abandon();
    return false;
  }
  if (!file.Close()) {
    return false;
  }
  decodedBytes = applier.Written();
  return true;
}

}  // namespace norv::upgrader
