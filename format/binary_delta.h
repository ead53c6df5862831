#pragma once

#include <cstddef>
#include <cstdint>

// A changed file's content as a delta against the file the device holds at
// the same path: what fwpack writes into the files row's blob, and
// treemend applies, when the database lists the path in content_deltas.
//
// The new content is made of runs. Each run adds diffLength bytes of the
// diff stream to as many bytes of the old file (byte by byte, modulo 256),
// starting at the old position, then copies extraLength bytes of the extra
// stream; the old position then moves on by diffLength + seek (seek may be
// negative) and must stay within the old file. Three streams, each raw
// LZMA2 with a dictionary of its own:
//
//   offset  0  "NRVP" (kPatchMagic)
//           4  control dictionary size, 32-bit little-endian
//           8  diff dictionary size
//          12  extra dictionary size
//          16  control stream length (compressed), 64-bit little-endian
//          24  diff stream length
//          32  control stream, then diff stream, then extra stream (to the end)
//
// The control stream decodes to runs of 24 bytes: diffLength, extraLength
// (unsigned) and seek (two's complement), each 64-bit little-endian. Every
// stream must be used up exactly. The device reads the old file with pread
// as the runs ask, so its memory is the three dictionaries and a few fixed
// buffers, whatever the file's size.
namespace norv::format {

inline constexpr char kContentDeltaMethod[] = "lzma2-patch";

inline constexpr uint8_t kPatchMagic[4] = {'N', 'R', 'V', 'P'};
inline constexpr size_t kPatchHeaderSize = 32;
inline constexpr size_t kPatchRunSize = 24;

// The dictionaries the encoder uses at most: 13 MiB together, so that the
// three decoders stay within kDecoderMemoryLimit (xz_limits.h), which the
// device checks before it decodes a byte.
inline constexpr uint32_t kPatchControlDictionary = uint32_t{1} << 20;
inline constexpr uint32_t kPatchDiffDictionary = uint32_t{8} << 20;
inline constexpr uint32_t kPatchExtraDictionary = uint32_t{4} << 20;

}  // namespace norv::format
