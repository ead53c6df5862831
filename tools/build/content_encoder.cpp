/*
 * Streams an open file through SHA-1 and the xz encoder in one pass, so that the digest and the
 * compressed bytes describe the same read. The first chunk picks the filters before anything is
 * encoded, and the loop then handles that chunk and later ones alike. Compressed bytes leave
 * through a sink that appends to the caller's CompressedContent, whose error text is used when the
 * encoder reports none. The buffer is shared between calls, so one object encodes one file at a
 * time.
 */
#include "tools/build/content_encoder.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/fdio.h"
#include "format/sha1_digest.h"
#include "tools/build/content_class.h"
#include "tools/build/xz_encoder.h"

namespace norv::tools {
namespace {

constexpr size_t kReadChunk = size_t{64} * 1024;

}  // namespace

ContentEncoder::ContentEncoder(uint32_t xzPreset, ReadProgress progress)
    : xzPreset_(xzPreset), progress_(std::move(progress)), buffer_(kReadChunk) {}

std::string TooLargeText(const std::string& hostPath, uint64_t size) {
  return "cannot store " + hostPath + ": it is " + std::to_string(size) +
         " bytes; the database holds only files smaller than 4 GiB";
}

bool ContentEncoder::Encode(int fd, const std::string& hostPath, uint64_t expectedSize, CompressedContent& content,
                            EncodedFile& encoded, std::string& error) {
  format::Sha1Digest digest;
  XzEncoder encoder;
  encoder.SetNiceLength(kFileNiceLength);
  std::string failure;
  if (!digest.Start()) {
    error = "cannot start SHA-1 for " + hostPath;
    return false;
  }
  const XzEncoder::Sink sink = [&content](const uint8_t* data, size_t count) { return content.Append(data, count); };
  // The first chunk, read whole whatever the reads return, tells the
  // content's kind (an empty file is plain).
  ssize_t got = norv::io::ReadFull(fd, buffer_.data(), buffer_.size());
  // A failed first read skips Start and is reported by the loop below. An empty file starts and
  // finishes the encoder without entering the loop.
  if (got >= 0 &&
      !encoder.Start(xzPreset_, ClassifyContent(buffer_.data(), static_cast<size_t>(got)), expectedSize, failure)) {
    error = hostPath + ": " + failure;
    return false;
  }
  uint64_t size = 0;
  for (; got != 0; got = norv::io::ReadOnce(fd, buffer_.data(), buffer_.size())) {
    if (got < 0) {
      error = "cannot read " + hostPath + ": " + std::strerror(errno);
      return false;
    }
    size += static_cast<uint64_t>(got);
    // Counts the bytes actually read, so a file that grew after expectedSize was taken is refused
    // too.
    if (size >= kFileSizeLimit) {
      error = TooLargeText(hostPath, size);
      return false;
    }
    if (progress_) {
      progress_(size);
    }
    if (!digest.Update(buffer_.data(), static_cast<size_t>(got))) {
      error = "SHA-1 failed for " + hostPath;
      return false;
    }
    if (!encoder.Update(buffer_.data(), static_cast<size_t>(got), sink, failure)) {
      error = hostPath + ": " + (failure.empty() ? content.Error() : failure);
      return false;
    }
  }
  std::string sha1;
  if (!encoder.Finish(sink, failure)) {
    error = hostPath + ": " + (failure.empty() ? content.Error() : failure);
    return false;
  }
  if (!digest.Finish(sha1)) {
    error = "SHA-1 failed for " + hostPath;
    return false;
  }
  encoded.sha1 = std::move(sha1);
  encoded.size = size;
  return true;
}

}  // namespace norv::tools
