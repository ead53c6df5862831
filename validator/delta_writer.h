#pragma once

#include <cstdint>
#include <string>

#include "common/atomic_file.h"
#include "validator/blob_source.h"

namespace norv::upgrader {

// Applies a binary delta (format/binary_delta.h) to the old file open at
// oldFd, read with pread only, into file's temporary file beside path
// (created with mode, less the umask), and closes it unsynced for
// file.Rename once its content is confirmed. The three decoders' memory is
// checked against the decoder limit before any byte is decoded; content
// longer than maxBytes, a run that reads outside the old file, a stream cut
// short or one with bytes left over fails it. decodedBytes is set on
// success; on any failure the temporary file is removed.
[[nodiscard]] bool DecodeDeltaFile(const std::string& path, uint32_t mode, int oldFd, BlobSource& blob,
                                   uint32_t maxBytes, io::AtomicFile& file, uint64_t& decodedBytes);

}  // namespace norv::upgrader
