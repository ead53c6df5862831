#pragma once

#include <cstdint>
#include <string>

#include "common/atomic_file.h"
#include "format/xz_limits.h"
#include "validator/blob_source.h"

namespace norv::upgrader {

// Decoder memory cap for a file's content.
using format::kDecoderMemoryLimit;

// Decodes an xz blob (one or more concatenated streams) into a new file
// beside path, created with mode (less the umask), syncs it and renames it
// over path, only once the content decoded completely. Content longer than
// maxBytes (the row's size) fails the write as soon as its byte maxBytes + 1
// is decoded; no more than maxBytes are ever written. On any failure the
// temporary file is removed and whatever was at path stays as it was.
// A process running the old file keeps it. The blob is read in pieces; a
// piece that cannot be read fails the write like a decoding error.
[[nodiscard]] bool WriteCompressedFile(const std::string& path, uint32_t mode, BlobSource& blob, uint32_t maxBytes,
                                       bool debug);
// As above for a blob in memory.
[[nodiscard]] bool WriteCompressedFile(const std::string& path, uint32_t mode, const void* data, uint32_t length,
                                       uint32_t maxBytes, bool debug);

// As WriteCompressedFile up to the rename: decodes into file's temporary file
// beside path and closes it unsynced, keeping it for file.Rename once its
// content is confirmed and made durable. decodedBytes is set on success. On
// any failure the temporary file is removed.
[[nodiscard]] bool DecodeCompressedFile(const std::string& path, uint32_t mode, BlobSource& blob, uint32_t maxBytes,
                                        io::AtomicFile& file, uint64_t& decodedBytes);

}  // namespace norv::upgrader
