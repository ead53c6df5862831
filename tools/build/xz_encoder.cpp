/*
 * Compresses data into an xz stream with liblzma and passes the output to a sink in chunks. Start
 * chooses the filters and limits and must succeed before anything else; Update may then be called
 * repeatedly, and Finish ends the stream. Both go through Run, which drives the encoder with one
 * reused output buffer.
 */
#include "tools/build/xz_encoder.h"

#include <algorithm>

namespace norv::tools {
namespace {

constexpr size_t kOutputChunk = size_t{64} * 1024;

std::string LzmaErrorText(lzma_ret ret) {
  switch (ret) {
    case LZMA_MEM_ERROR:
      return "out of memory";
    case LZMA_MEMLIMIT_ERROR:
      return "memory limit reached";
    case LZMA_OPTIONS_ERROR:
      return "unsupported options";
    case LZMA_DATA_ERROR:
      return "data error";
    case LZMA_BUF_ERROR:
      return "no progress possible";
    case LZMA_PROG_ERROR:
      return "programming error";
    default:
      return "error " + std::to_string(static_cast<int>(ret));
  }
}

}  // namespace

// Accepts a digit with an optional "e": "6" gives 6, "6e" gives 6 with LZMA_PRESET_EXTREME set.
// Otherwise preset is left unchanged.
bool ParseXzPreset(const std::string& text, uint32_t& preset) {
  if (text.empty() || text.size() > 2 || text[0] < '0' || text[0] > '9') {
    return false;
  }
  uint32_t value = static_cast<uint32_t>(text[0] - '0');
  if (text.size() == 2) {
    if (text[1] != 'e') {
      return false;
    }
    value |= LZMA_PRESET_EXTREME;
  }
  preset = value;
  return true;
}

// Tells whether Start would cut the preset's own dictionary to the format's limit. An unsupported
// preset gives false, since lzma_lzma_preset returns nonzero for it.
bool XzPresetIsCapped(uint32_t preset) {
  lzma_options_lzma options;
  return lzma_lzma_preset(&options, preset) == 0 && options.dict_size > format::kMaxDictionarySize;
}

bool XzEncoder::Start(uint32_t preset, XzContent content, uint64_t expectedSize, lzma_check check, std::string& error) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, preset) != 0) {
    error = "unsupported xz preset " + std::to_string(preset & LZMA_PRESET_LEVEL_MASK);
    return false;
  }
  uint64_t dictionary = std::min<uint64_t>(options.dict_size, format::kMaxDictionarySize);
  // A dictionary larger than the content gains nothing and costs decoder memory. An expectedSize
  // of 1000 is raised again below to LZMA_DICT_SIZE_MIN, 4096.
  dictionary = std::min<uint64_t>(dictionary, expectedSize);
  options.dict_size = static_cast<uint32_t>(std::max<uint64_t>(dictionary, LZMA_DICT_SIZE_MIN));
  // Zero keeps the preset's value, and presets other than the default are not changed.
  if (niceLength_ != 0 && preset == kDefaultXzPreset) {
    options.nice_len = niceLength_;
  }

  // Both chains point to options, so the changes made for ARM code below still reach the encoder.
  // LZMA_VLI_UNKNOWN ends a chain, and LZMA2 has to be its last real filter.
  lzma_filter plain[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_filter armCode[] = {{LZMA_FILTER_ARMTHUMB, nullptr}, {LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_filter* filters = plain;
  if (content == XzContent::kArmCode) {
    // Measured on Debian's armhf binaries: the branch filter and 2-byte
    // alignment (lp=1, pb=1) with little literal context (lc=1) make them
    // about 2.6 % smaller than plain preset 6; the plain ARM filter, or
    // 4-byte alignment, loses.
    options.lc = 1;
    options.lp = 1;
    options.pb = 1;
    filters = armCode;
  }
  // Checked before encoding, so that no stream is made that the device would refuse to decode.
  // liblzma returns UINT64_MAX for an invalid chain, which fails here too.
  if (lzma_raw_decoder_memusage(filters) > format::kDecoderMemoryLimit) {
    error = "xz settings need more decoder memory than the device allows";
    return false;
  }
  lzma_ret ret = lzma_stream_encoder(&stream_, filters, check);
  if (ret != LZMA_OK) {
    error = "cannot start the xz encoder: " + LzmaErrorText(ret);
    return false;
  }
  // A non-empty buffer is also how Run knows that Start has succeeded.
  out_.resize(kOutputChunk);
  return true;
}

bool XzEncoder::Update(const void* data, size_t count, const Sink& sink, std::string& error) {
  // A successful Run has consumed all input, so the caller may reuse data afterwards.
  stream_.next_in = static_cast<const uint8_t*>(data);
  stream_.avail_in = count;
  return Run(LZMA_RUN, sink, error);
}

bool XzEncoder::Finish(const Sink& sink, std::string& error) {
  stream_.next_in = nullptr;
  stream_.avail_in = 0;
  return Run(LZMA_FINISH, sink, error);
}

bool XzEncoder::Run(lzma_action action, const Sink& sink, std::string& error) {
  if (out_.empty()) {
    error = "xz encoder not started";
    return false;
  }
  for (;;) {
    // The buffer is overwritten in each round, so the sink must use or copy its bytes before it
    // returns.
    stream_.next_out = out_.data();
    stream_.avail_out = out_.size();
    lzma_ret ret = lzma_code(&stream_, action);
    size_t produced = out_.size() - stream_.avail_out;
    if (ret != LZMA_OK && ret != LZMA_STREAM_END) {
      error = "xz compression failed: " + LzmaErrorText(ret);
      return false;
    }
    // Comes before the test for the stream's end, because the call that ends the stream can still
    // produce bytes.
    if (produced > 0 && !sink(out_.data(), produced)) {
      return false;  // the sink keeps its own reason
    }
    if (ret == LZMA_STREAM_END) {
      return true;
    }
    // With LZMA_RUN the encoder is done once it has consumed all input and
    // left room in the output; LZMA_FINISH runs until the stream ends.
    if (action == LZMA_RUN && stream_.avail_in == 0 && stream_.avail_out > 0) {
      return true;
    }
  }
}

}  // namespace norv::tools
