#pragma once

#include <cstdint>
#include <string>

namespace norv::upgrader {

// Decoder memory cap for a file's content.
constexpr uint64_t kDecoderMemoryLimit = 0x1000000;

// Decodes an xz blob (one or more concatenated streams) into a new file
// beside path, created with mode (less the umask), syncs it and renames it
// over path, only once the content decoded completely. On any failure the
// temporary file is removed and whatever was at path stays as it was.
// A process running the old file keeps it.
[[nodiscard]] bool WriteCompressedFile(const std::string& path, uint32_t mode, const void* data, uint32_t length,
                                       bool debug);

}  // namespace norv::upgrader
