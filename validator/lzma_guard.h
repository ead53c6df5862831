#pragma once

#include <lzma.h>

namespace norv::upgrader {

// Owns an lzma_stream and releases the coder on every path. lzma_end is safe
// on a stream whose coder was never set up.
class LzmaStream {
 public:
  LzmaStream() = default;
  ~LzmaStream() { lzma_end(&stream_); }

  LzmaStream(const LzmaStream&) = delete;
  LzmaStream& operator=(const LzmaStream&) = delete;

  lzma_stream* Get() { return &stream_; }
  lzma_stream* operator->() { return &stream_; }

 private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
};

}  // namespace norv::upgrader
