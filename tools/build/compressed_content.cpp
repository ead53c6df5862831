/*
 * Buffers bytes in memory until an append would pass the limit, then moves them to a temporary
 * file and sends later appends there. Readers must ask which state it is in: Memory() is empty
 * once spilled, and ReadSpilled works by reopening the file's path. size_ counts the bytes in both
 * states and tells ReadSpilled where to stop.
 */
#include "tools/build/compressed_content.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "common/fdio.h"

namespace norv::tools {
namespace {

constexpr size_t kReadChunk = size_t{64} * 1024;

}  // namespace

bool CompressedContent::Append(const uint8_t* data, size_t count) {
  // With a limit of 100 and 60 bytes held, 40 more stay in memory; 41 more first move the 60 to
  // the file, then follow them.
  if (!spilled_ && memory_.size() + count > memoryLimit_ && !Spill()) {
    return false;
  }
  if (spilled_) {
    if (!spill_.Write(data, count)) {
      error_ = "cannot write temporary file " + spill_.TempPath() + ": " + std::strerror(errno);
      return false;
    }
  } else {
    memory_.insert(memory_.end(), data, data + count);
  }
  size_ += count;
  return true;
}

bool CompressedContent::Spill() {
  if (!spill_.Create(spillTarget_, 0600)) {
    error_ = "cannot create a temporary file beside " + spillTarget_ + ": " + std::strerror(errno);
    return false;
  }
  if (!spill_.Write(memory_.data(), memory_.size())) {
    error_ = "cannot write temporary file " + spill_.TempPath() + ": " + std::strerror(errno);
    return false;
  }
  // Swapping with an empty vector gives the capacity back; clear() would keep it.
  std::vector<uint8_t>().swap(memory_);
  spilled_ = true;
  return true;
}

bool CompressedContent::ReadSpilled(const Consumer& consumer) {
  norv::io::UniqueFd fd = norv::io::Open(spill_.TempPath(), O_RDONLY);
  if (!fd.Valid()) {
    error_ = "cannot reopen temporary file " + spill_.TempPath() + ": " + std::strerror(errno);
    return false;
  }
  std::vector<uint8_t> buffer(kReadChunk);
  uint64_t offset = 0;
  while (offset < size_) {
    ssize_t got = norv::io::ReadOnce(fd.Get(), buffer.data(), buffer.size());
    if (got < 0) {
      error_ = "cannot read temporary file " + spill_.TempPath() + ": " + std::strerror(errno);
      return false;
    }
    if (got == 0) {
      error_ = "temporary file " + spill_.TempPath() + " is shorter than what was written to it";
      return false;
    }
    if (!consumer(buffer.data(), static_cast<size_t>(got), offset)) {
      return false;
    }
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace norv::tools
