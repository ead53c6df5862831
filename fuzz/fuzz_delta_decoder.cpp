// DecodeDeltaFile on an arbitrary binary delta against an arbitrary old
// file, in a scratch folder.
//
// Input: a 16-bit big-endian length L, a 24-bit big-endian size limit, then
// L bytes of the old file (fewer when the input ends) and the delta blob.
//
// The result must be true exactly when an independent reading of the
// documented layout (format/binary_delta.h) succeeds: the three streams
// within the device's decoder memory, each raw LZMA2 that ends with its last
// byte, runs that read only inside the old file and use every stream up,
// and no more content than the limit. Then the temporary file holds exactly
// that content, with the mode less the umask, and is gone with its owner;
// otherwise nothing is left beside the old file.
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/unique_fd.h"
#include "format/binary_delta.h"
#include "format/xz_limits.h"
#include "fuzz/fuzz_support.h"
#include "validator/blob_source.h"
#include "validator/delta_writer.h"
#include "validator/log.h"

namespace {

// A control stream longer than this (runs that add nothing cost time only)
// is not tried.
constexpr size_t kControlLimit = size_t{24} << 16;
constexpr uint32_t kMode = 0640;

void DiscardLog(int /*priority*/, const std::string& /*message*/) {}

uint64_t Little(const uint8_t* p, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = bytes; i > 0; --i) {
    value = (value << 8) | p[i - 1];
  }
  return value;
}

enum class Decoded { kWhole, kBroken, kTooLong };

// One raw LZMA2 stream: kWhole only when it ends exactly with its last
// input byte and its output stays within limit bytes.
Decoded RawDecode(const uint8_t* data, size_t size, uint32_t dictionary, size_t limit, std::string& out) {
  lzma_options_lzma options{};
  if (lzma_lzma_preset(&options, 0) != 0) {
    return Decoded::kBroken;
  }
  options.dict_size = dictionary;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&stream, filters) != LZMA_OK) {
    return Decoded::kBroken;
  }
  out.assign(limit + 1, '\0');
  stream.next_in = data;
  stream.avail_in = size;
  stream.next_out = reinterpret_cast<uint8_t*>(out.data());
  stream.avail_out = out.size();
  lzma_ret ret = LZMA_OK;
  while (ret == LZMA_OK && stream.avail_out > 0) {
    ret = lzma_code(&stream, LZMA_FINISH);
  }
  const size_t made = out.size() - stream.avail_out;
  const bool usedUp = stream.avail_in == 0;
  lzma_end(&stream);
  out.resize(made);
  if (made > limit) {
    return Decoded::kTooLong;
  }
  return ret == LZMA_STREAM_END && usedUp ? Decoded::kWhole : Decoded::kBroken;
}

// The three streams of a delta, decoded.
struct Streams {
  std::string runs;
  std::string added;
  std::string copied;
};

// The header's dictionaries within the device's decoder memory, then the
// three streams. False with skip set when the input only costs time (a
// control stream past kControlLimit).
bool DecodeStreams(const uint8_t* blob, size_t size, uint32_t limit, Streams& streams, bool& skip) {
  if (size < norv::format::kPatchHeaderSize || !std::equal(blob, blob + 4, norv::format::kPatchMagic)) {
    return false;
  }
  uint32_t dictionaries[3];
  uint64_t memory = 0;
  for (size_t i = 0; i < 3; ++i) {
    dictionaries[i] = static_cast<uint32_t>(Little(blob + 4 + 4 * i, 4));
    lzma_options_lzma options{};
    if (lzma_lzma_preset(&options, 0) != 0) {
      return false;
    }
    options.dict_size = dictionaries[i];
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    const uint64_t needed = lzma_raw_decoder_memusage(filters);
    if (needed == UINT64_MAX) {
      return false;
    }
    memory += needed;
  }
  const uint64_t controlLength = Little(blob + 16, 8);
  const uint64_t diffLength = Little(blob + 24, 8);
  const uint64_t rest = size - norv::format::kPatchHeaderSize;
  if (memory > norv::format::kDecoderMemoryLimit || controlLength > rest || diffLength > rest - controlLength) {
    return false;
  }
  const uint8_t* control = blob + norv::format::kPatchHeaderSize;
  const uint8_t* diff = control + controlLength;
  const Decoded c = RawDecode(control, controlLength, dictionaries[0], kControlLimit, streams.runs);
  skip = c == Decoded::kTooLong;
  // Every byte of the diff and extra streams becomes a byte of the content.
  return c == Decoded::kWhole &&
         RawDecode(diff, diffLength, dictionaries[1], limit, streams.added) == Decoded::kWhole &&
         RawDecode(diff + diffLength, rest - controlLength - diffLength, dictionaries[2], limit, streams.copied) ==
             Decoded::kWhole &&
         streams.runs.size() % norv::format::kPatchRunSize == 0;
}

// The runs over the old file: the content, within limit bytes, reading the
// old file only where a run adds to it, every stream used up.
bool ApplyRuns(const std::string& old, const Streams& streams, uint32_t limit, std::string& made) {
  std::string out;
  uint64_t addedAt = 0;
  uint64_t copiedAt = 0;
  int64_t oldAt = 0;
  for (size_t at = 0; at < streams.runs.size(); at += norv::format::kPatchRunSize) {
    const auto* run = reinterpret_cast<const uint8_t*>(streams.runs.data()) + at;
    const uint64_t add = Little(run, 8);
    const uint64_t copy = Little(run + 8, 8);
    const auto seek = static_cast<int64_t>(Little(run + 16, 8));
    const bool oldHolds =
        add == 0 || (oldAt >= 0 && add <= old.size() && static_cast<uint64_t>(oldAt) <= old.size() - add);
    if (add > limit - out.size() || copy > limit - out.size() - add || add > streams.added.size() - addedAt ||
        !oldHolds || copy > streams.copied.size() - copiedAt) {
      return false;
    }
    for (uint64_t i = 0; i < add; ++i) {
      out.push_back(static_cast<char>(static_cast<uint8_t>(streams.added[addedAt + i]) +
                                      static_cast<uint8_t>(old[static_cast<size_t>(oldAt) + i])));
    }
    out.append(streams.copied, copiedAt, copy);
    addedAt += add;
    copiedAt += copy;
    if (__builtin_add_overflow(oldAt, static_cast<int64_t>(add), &oldAt) ||
        __builtin_add_overflow(oldAt, seek, &oldAt)) {
      return false;
    }
  }
  if (addedAt != streams.added.size() || copiedAt != streams.copied.size()) {
    return false;
  }
  made = std::move(out);
  return true;
}

// The documented reading. False with skip set when the input only costs
// time.
bool Reference(const std::string& old, const uint8_t* blob, size_t size, uint32_t limit, std::string& made,
               bool& skip) {
  skip = false;
  Streams streams;
  return DecodeStreams(blob, size, limit, streams, skip) && ApplyRuns(old, streams, limit, made);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  norv::upgrader::SetLogSinkForTesting(DiscardLog);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = norv::fuzz::MakeScratchDir();
  if (size < 5) {
    return 0;
  }
  const size_t oldSize = std::min<size_t>((static_cast<size_t>(data[0]) << 8) | data[1], size - 5);
  const uint32_t limit = (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 8) | data[4];
  const std::string old(reinterpret_cast<const char*>(data) + 5, oldSize);
  const uint8_t* blob = data + 5 + oldSize;
  const size_t blobSize = size - 5 - oldSize;

  std::string expected;
  bool skip = false;
  const bool decodes = Reference(old, blob, blobSize, limit, expected, skip);
  if (skip) {
    return 0;
  }

  const std::string oldPath = dir + "/old";
  norv::fuzz::WriteWholeFile(oldPath, old.data(), old.size(), 0600);
  norv::io::UniqueFd oldFd(::open(oldPath.c_str(), O_RDONLY | O_CLOEXEC));
  FUZZ_CHECK(oldFd.Valid());
  const mode_t mask = norv::fuzz::CurrentUmask();
  {
    norv::upgrader::MemoryBlobSource source(blob, static_cast<uint32_t>(blobSize));
    norv::io::AtomicFile file;
    uint64_t decoded = 0;
    const bool applied =
        norv::upgrader::DecodeDeltaFile(dir + "/target", kMode, oldFd.Get(), source, limit, file, decoded);
    FUZZ_CHECK_MSG(applied == decodes, std::string("applied=") + (applied ? "true" : "false") +
                                           " reference=" + (decodes ? "true" : "false"));
    if (applied) {
      FUZZ_CHECK(decoded == expected.size());
      std::string written;
      FUZZ_CHECK(norv::fuzz::ReadWholeFile(file.TempPath(), written));
      FUZZ_CHECK(written == expected);
      mode_t mode = 0;
      FUZZ_CHECK(norv::fuzz::LstatMode(file.TempPath(), mode));
      FUZZ_CHECK((mode & 07777) == (kMode & ~mask));
    } else {
      FUZZ_CHECK(norv::fuzz::ListDirectory(dir) == std::vector<std::string>{"old"});
    }
  }
  // Whatever the outcome, the owner leaves nothing behind.
  FUZZ_CHECK(norv::fuzz::ListDirectory(dir) == std::vector<std::string>{"old"});
  FUZZ_CHECK(::unlink(oldPath.c_str()) == 0);
  return 0;
}
