#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/atomic_file.h"

namespace norv::tools {

// Collects the compressed content of one file: in memory up to memoryLimit
// bytes, beyond that in a temporary file, so that a large file is never held
// whole. The temporary file is made beside spillTarget (never replacing it)
// and removed when the object goes.
class CompressedContent {
 public:
  CompressedContent(size_t memoryLimit, std::string spillTarget)
      : memoryLimit_(memoryLimit), spillTarget_(std::move(spillTarget)) {}

  ~CompressedContent() = default;
  CompressedContent(const CompressedContent&) = delete;
  CompressedContent& operator=(const CompressedContent&) = delete;

  // False with Error() set when the temporary file cannot be made or written.
  [[nodiscard]] bool Append(const uint8_t* data, size_t count);

  [[nodiscard]] uint64_t Size() const { return size_; }
  [[nodiscard]] bool InMemory() const { return !spilled_; }
  [[nodiscard]] const std::vector<uint8_t>& Memory() const { return memory_; }

  // Hands the spilled content to consumer in order, in pieces, each with its
  // offset. False with Error() set on a read failure or short content; a
  // false result from the consumer ends it with false and Error() untouched.
  using Consumer = std::function<bool(const uint8_t* data, size_t count, uint64_t offset)>;
  [[nodiscard]] bool ReadSpilled(const Consumer& consumer);

  [[nodiscard]] const std::string& Error() const { return error_; }

 private:
  [[nodiscard]] bool Spill();

  size_t memoryLimit_;
  std::string spillTarget_;
  std::vector<uint8_t> memory_;
  norv::io::AtomicFile spill_;  // never committed
  bool spilled_ = false;
  uint64_t size_ = 0;
  std::string error_;
};

}  // namespace norv::tools
