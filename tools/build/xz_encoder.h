#pragma once

#include <lzma.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "format/xz_limits.h"

namespace norv::tools {

inline constexpr uint32_t kDefaultXzPreset = 6;

// What kind of bytes a stream holds, which picks its filters on top of the
// preset. Chosen once per file from its first bytes (ClassifyContent), so
// that the choice costs nothing and every piece of a file gets the same.
enum class XzContent {
  kPlain,    // LZMA2 with the preset's settings
  kArmCode,  // 32-bit ARM machine code (Thumb-2): ARM-Thumb branch filter,
             // then LZMA2 tuned for 2-byte instructions
};

// Parses "0" to "9", optionally followed by "e" for the extreme variant,
// into a liblzma preset value.
[[nodiscard]] bool ParseXzPreset(const std::string& text, uint32_t& preset);

// True when the preset's own dictionary is larger than the device allows
// (format::kMaxDictionarySize), so the encoder uses a smaller one.
[[nodiscard]] bool XzPresetIsCapped(uint32_t preset);

// Writes one .xz stream, with a CRC64 check unless told otherwise. Owns its
// lzma_stream and ends it on destruction.
class XzEncoder {
 public:
  // Receives each piece of compressed output. A false result makes Update or
  // Finish return false without touching their error text.
  using Sink = std::function<bool(const uint8_t* data, size_t count)>;

  XzEncoder() = default;
  ~XzEncoder() { lzma_end(&stream_); }
  XzEncoder(const XzEncoder&) = delete;
  XzEncoder& operator=(const XzEncoder&) = delete;

  // Begins a stream with the preset's LZMA2 settings. The dictionary is
  // capped at format::kMaxDictionarySize and, for short inputs, at expectedSize: a
  // dictionary longer than the input gains nothing and only makes the
  // decoder allocate more.
  [[nodiscard]] bool Start(uint32_t preset, uint64_t expectedSize, std::string& error) {
    return Start(preset, XzContent::kPlain, expectedSize, LZMA_CHECK_CRC64, error);
  }
  // As above with the filters chosen for content. Every filter chain used
  // is one the device's .xz stream decoder reads without being told.
  [[nodiscard]] bool Start(uint32_t preset, XzContent content, uint64_t expectedSize, std::string& error) {
    return Start(preset, content, expectedSize, LZMA_CHECK_CRC64, error);
  }
  // As above with the stream's integrity check chosen (the device takes any).
  [[nodiscard]] bool Start(uint32_t preset, uint64_t expectedSize, lzma_check check, std::string& error) {
    return Start(preset, XzContent::kPlain, expectedSize, check, error);
  }
  [[nodiscard]] bool Start(uint32_t preset, XzContent content, uint64_t expectedSize, lzma_check check,
                           std::string& error);

  // For the next Start at the default preset: matches of this many bytes
  // end the search for a longer one (0: the preset's own nice_len). A
  // shorter one costs a little ratio and saves much time where a long window
  // holds many matches. Other presets are taken as they are: the lengths
  // were measured at the default, and a preset chosen is a choice of ratio.
  void SetNiceLength(uint32_t niceLength) { niceLength_ = niceLength; }

  [[nodiscard]] bool Update(const void* data, size_t count, const Sink& sink, std::string& error);

  // Flushes the rest of the stream to the sink.
  [[nodiscard]] bool Finish(const Sink& sink, std::string& error);

 private:
  [[nodiscard]] bool Run(lzma_action action, const Sink& sink, std::string& error);

  lzma_stream stream_ = LZMA_STREAM_INIT;
  std::vector<uint8_t> out_;
  uint32_t niceLength_ = 0;
};

}  // namespace norv::tools
