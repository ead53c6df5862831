#include "tools/build/binary_delta.h"

#include <lzma.h>

#include <algorithm>
#include <cstring>

#include "format/binary_delta.h"
#include "tools/build/suffix_array.h"

namespace norv::tools {
namespace {

// A match this many bytes longer than the old position's own run of equal
// bytes starts a new run.
constexpr int64_t kBetterMatch = 8;

int64_t MatchLength(const uint8_t* a, int64_t aSize, const uint8_t* b, int64_t bSize) {
  const int64_t most = std::min(aSize, bSize);
  int64_t length = 0;
  while (length < most && a[length] == b[length]) {
    ++length;
  }
  return length;
}

// The longest prefix of target that old holds, by binary search of the
// suffix array; position is where it starts in old.
int64_t LongestMatch(const std::vector<int32_t>& suffixes, const uint8_t* old, int64_t oldSize, const uint8_t* target,
                     int64_t targetSize, int64_t& position) {
  size_t low = 0;
  size_t high = suffixes.size() - 1;
  while (high - low >= 2) {
    const size_t middle = low + (high - low) / 2;
    const int64_t at = suffixes[middle];
    const auto compared = static_cast<size_t>(std::min(oldSize - at, targetSize));
    if (std::memcmp(old + at, target, compared) < 0) {
      low = middle;
    } else {
      high = middle;
    }
  }
  const int64_t lowLength = MatchLength(old + suffixes[low], oldSize - suffixes[low], target, targetSize);
  const int64_t highLength = MatchLength(old + suffixes[high], oldSize - suffixes[high], target, targetSize);
  position = lowLength >= highLength ? suffixes[low] : suffixes[high];
  return std::max(lowLength, highLength);
}

void AppendNumber(std::vector<uint8_t>& out, uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8) {
    out.push_back(static_cast<uint8_t>(value >> shift));
  }
}

void AppendUint32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<uint8_t>(value >> shift));
  }
}

// One stream as raw LZMA2 with the preset's settings and a dictionary no
// larger than the stream or cap.
bool CompressRaw(const std::vector<uint8_t>& input, uint32_t preset, uint32_t cap, std::vector<uint8_t>& output,
                 uint32_t& dictionary, std::string& error) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, preset) != 0) {
    error = "unsupported xz preset " + std::to_string(preset & LZMA_PRESET_LEVEL_MASK);
    return false;
  }
  const uint64_t wanted = std::min<uint64_t>({options.dict_size, cap, input.size()});
  options.dict_size = static_cast<uint32_t>(std::max<uint64_t>(wanted, LZMA_DICT_SIZE_MIN));
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&stream, filters) != LZMA_OK) {
    error = "cannot start the LZMA2 encoder of a delta";
    return false;
  }
  std::vector<uint8_t> out(lzma_stream_buffer_bound(input.size()));
  stream.next_in = input.data();
  stream.avail_in = input.size();
  stream.next_out = out.data();
  stream.avail_out = out.size();
  lzma_ret ret = LZMA_OK;
  while (ret == LZMA_OK && stream.avail_out > 0) {
    ret = lzma_code(&stream, LZMA_FINISH);
  }
  out.resize(static_cast<size_t>(stream.total_out));
  lzma_end(&stream);
  if (ret != LZMA_STREAM_END) {
    error = "the LZMA2 encoder of a delta failed";
    return false;
  }
  output = std::move(out);
  dictionary = options.dict_size;
  return true;
}

// The search of one delta: old, its suffix array and the new content.
class Matcher {
 public:
  Matcher(const uint8_t* old, size_t oldSize, const uint8_t* updated, size_t updatedSize)
      : old_(old),
        updated_(updated),
        oldSize_(static_cast<int64_t>(oldSize)),
        newSize_(static_cast<int64_t>(updatedSize)),
        suffixes_(BuildSuffixArray(old, oldSize)) {}

  [[nodiscard]] int64_t NewSize() const { return newSize_; }

  // From scan on, the first position whose longest match in old (length
  // bytes at position) is worth a run of its own against carrying on with
  // lastOffset, the previous alignment; scan stops at the end otherwise.
  // Returns whether the match is only the previous alignment again.
  [[nodiscard]] bool NextMatch(int64_t& scan, int64_t& length, int64_t& position, int64_t lastOffset) const {
    int64_t oldScore = 0;
    for (int64_t scored = scan; scan < newSize_; ++scan) {
      length = oldSize_ > 0 ? LongestMatch(suffixes_, old_, oldSize_, updated_ + scan, newSize_ - scan, position) : 0;
      for (; scored < scan + length; ++scored) {
        oldScore += Equal(scored + lastOffset, scored) ? 1 : 0;
      }
      if ((length == oldScore && length != 0) || length > oldScore + kBetterMatch) {
        break;
      }
      oldScore -= Equal(scan + lastOffset, scan) ? 1 : 0;
    }
    return length == oldScore && scan != newSize_;
  }

  // How far the alignment of lastScan and lastPosition carries on forward
  // before scan, taking as many bytes as it gets right and then some.
  [[nodiscard]] int64_t Forward(int64_t lastScan, int64_t lastPosition, int64_t scan) const {
    int64_t forward = 0;
    for (int64_t i = 0, score = 0, best = 0; lastScan + i < scan && lastPosition + i < oldSize_;) {
      score += old_[lastPosition + i] == updated_[lastScan + i] ? 1 : 0;
      ++i;
      if (score * 2 - i > best * 2 - forward) {
        best = score;
        forward = i;
      }
    }
    return forward;
  }

  // As Forward, backward from the match at scan and position, down to lastScan.
  [[nodiscard]] int64_t Backward(int64_t scan, int64_t position, int64_t lastScan) const {
    int64_t backward = 0;
    for (int64_t i = 1, score = 0, best = 0; scan >= lastScan + i && position >= i; ++i) {
      score += old_[position - i] == updated_[scan - i] ? 1 : 0;
      if (score * 2 - i > best * 2 - backward) {
        best = score;
        backward = i;
      }
    }
    return backward;
  }

  // Where two extensions that overlap by overlap bytes meet: the split that
  // gets the most bytes right, as a count of the overlap's bytes left to
  // the forward one.
  [[nodiscard]] int64_t Split(int64_t forwardEnd, int64_t forwardOld, int64_t backwardStart, int64_t backwardOld,
                              int64_t overlap) const {
    int64_t split = 0;
    for (int64_t i = 0, score = 0, best = 0; i < overlap; ++i) {
      score += updated_[forwardEnd - overlap + i] == old_[forwardOld - overlap + i] ? 1 : 0;
      score -= updated_[backwardStart + i] == old_[backwardOld + i] ? 1 : 0;
      if (score > best) {
        best = score;
        split = i + 1;
      }
    }
    return split;
  }

  // One run: forward diff bytes from lastScan against lastPosition, the new
  // bytes up to extraEnd, then the old position moved to nextPosition.
  void Emit(int64_t lastScan, int64_t lastPosition, int64_t forward, int64_t extraEnd, int64_t nextPosition,
            PatchStreams& streams) const {
    for (int64_t i = 0; i < forward; ++i) {
      streams.diff.push_back(static_cast<uint8_t>(updated_[lastScan + i] - old_[lastPosition + i]));
    }
    const int64_t extraStart = lastScan + forward;
    streams.extra.insert(streams.extra.end(), updated_ + extraStart, updated_ + extraEnd);
    AppendNumber(streams.control, static_cast<uint64_t>(forward));
    AppendNumber(streams.control, static_cast<uint64_t>(extraEnd - extraStart));
    AppendNumber(streams.control, static_cast<uint64_t>(nextPosition - (lastPosition + forward)));
  }

 private:
  [[nodiscard]] bool Equal(int64_t at, int64_t i) const { return at >= 0 && at < oldSize_ && old_[at] == updated_[i]; }

  const uint8_t* old_;
  const uint8_t* updated_;
  const int64_t oldSize_;
  const int64_t newSize_;
  const std::vector<int32_t> suffixes_;
};

}  // namespace

// For each position of updated the longest match in old is found; a match
// that is not much better than carrying on with the previous alignment
// (counting equal bytes there) is not taken, so that a stretch of code whose
// addresses moved stays one run whose diff bytes are mostly zero. Between
// two runs' alignments, the forward extension of the last, the backward
// extension of the next and the new bytes in the middle are chosen by how
// many bytes each gets right.
PatchStreams MakePatchStreams(const uint8_t* old, size_t oldSize, const uint8_t* updated, size_t updatedSize) {
  const Matcher matcher(old, oldSize, updated, updatedSize);
  PatchStreams streams;
  int64_t scan = 0;
  int64_t length = 0;
  int64_t position = 0;
  int64_t lastScan = 0;
  int64_t lastPosition = 0;
  int64_t lastOffset = 0;
  while (scan < matcher.NewSize()) {
    scan += length;
    if (matcher.NextMatch(scan, length, position, lastOffset)) {
      continue;
    }
    int64_t forward = matcher.Forward(lastScan, lastPosition, scan);
    int64_t backward = scan < matcher.NewSize() ? matcher.Backward(scan, position, lastScan) : 0;
    if (lastScan + forward > scan - backward) {
      const int64_t overlap = (lastScan + forward) - (scan - backward);
      const int64_t split =
          matcher.Split(lastScan + forward, lastPosition + forward, scan - backward, position - backward, overlap);
      forward += split - overlap;
      backward -= split;
    }
    matcher.Emit(lastScan, lastPosition, forward, scan - backward, position - backward, streams);
    lastScan = scan - backward;
    lastPosition = position - backward;
    lastOffset = position - scan;
  }
  return streams;
}

bool EncodeBinaryDelta(const uint8_t* old, size_t oldSize, const uint8_t* updated, size_t updatedSize,
                       uint32_t xzPreset, std::vector<uint8_t>& blob, std::string& error) {
  const PatchStreams streams = MakePatchStreams(old, oldSize, updated, updatedSize);
  // Only changed files are encoded so: the extreme variant's extra time is
  // small, and it makes the diff stream of a rebuilt library about 7 %
  // smaller (libcrypto.so.3 of an OpenSSL security update).
  const uint32_t preset = xzPreset | LZMA_PRESET_EXTREME;
  std::vector<uint8_t> control;
  std::vector<uint8_t> diff;
  std::vector<uint8_t> extra;
  uint32_t controlDictionary = 0;
  uint32_t diffDictionary = 0;
  uint32_t extraDictionary = 0;
  if (!CompressRaw(streams.control, preset, format::kPatchControlDictionary, control, controlDictionary, error) ||
      !CompressRaw(streams.diff, preset, format::kPatchDiffDictionary, diff, diffDictionary, error) ||
      !CompressRaw(streams.extra, preset, format::kPatchExtraDictionary, extra, extraDictionary, error)) {
    return false;
  }
  std::vector<uint8_t> out(std::begin(format::kPatchMagic), std::end(format::kPatchMagic));
  AppendUint32(out, controlDictionary);
  AppendUint32(out, diffDictionary);
  AppendUint32(out, extraDictionary);
  AppendNumber(out, control.size());
  AppendNumber(out, diff.size());
  for (const std::vector<uint8_t>* stream : {&control, &diff, &extra}) {
    out.insert(out.end(), stream->begin(), stream->end());
  }
  blob = std::move(out);
  return true;
}

}  // namespace norv::tools
