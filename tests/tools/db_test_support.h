#pragma once

#include <lzma.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/xz_limits.h"
#include "tests/support/file_steps.h"
#include "tests/support/program_run.h"
#include "tests/support/reference_digest.h"
#include "tests/support/scratch_test.h"
#include "tests/support/test_files.h"

// Helpers for the database-builder tests. They use plain system calls,
// SQLite and liblzma directly, and the reference digests, so that they check
// the builder without sharing its code.
namespace norv::test {

// Deterministic content: noise that does not compress, text that compresses
// very well, and words that compress moderately.
[[nodiscard]] std::string Noise(size_t size, uint32_t seed);
[[nodiscard]] std::string Text(size_t size);
[[nodiscard]] std::string Words(size_t size, uint32_t seed);

// An ELF header (64 bytes) of the given class, byte order, type and machine.
[[nodiscard]] std::string ElfHeader(uint8_t elfClass, uint8_t encoding, uint16_t type, uint16_t machine);

// A 32-bit little-endian ARM library of size bytes (at least the header's
// 64): the header, then Thumb-2 code calling a few functions with BL from
// every place, as compiled code does, with noise between the calls.
[[nodiscard]] std::string ThumbLibrary(size_t size, uint32_t seed);

// Decodes an .xz blob as the device does (stream decoder, concatenated
// streams, the given memory limit, by default the device's). Returns the liblzma result:
// LZMA_STREAM_END on success, with the content in out.
[[nodiscard]] int XzDecode(const std::string& blob, std::string& out,
                           uint64_t memoryLimit = format::kDecoderMemoryLimit);

// The decoded size of each .xz stream of a blob, in order, each decoded on
// its own within the device's memory limit; false when the blob is not
// streams back to back.
[[nodiscard]] bool XzStreamSizes(const std::string& blob, std::vector<uint64_t>& sizes);

// The filter IDs of each stream of a blob (those of its first block; none
// for a stream without blocks), in order; empty when the blob is not
// streams back to back that the device can decode.
[[nodiscard]] std::vector<std::vector<lzma_vli>> XzStreamFilters(const std::string& blob);

// Applies a binary delta blob (format/binary_delta.h) to old in memory,
// written from the format's description, not the builder's or the
// device's code. False when the blob is malformed or does not fit old.
[[nodiscard]] bool PatchDecode(const std::string& old, const std::string& blob, std::string& out);

// A wrong call of fwpack: exit status 2, one line on standard error that
// names mentions and points to --help, nothing on standard output.
void ExpectUsageError(const ProgramRun& result, const std::string& mentions);

struct DbDirectory {
  std::string path;
  int64_t perm = 0;
  bool operator==(const DbDirectory& other) const { return path == other.path && perm == other.perm; }
};

struct DbFile {
  std::string path;
  int64_t perm = 0;
  std::string sha1sum;
  int64_t size = 0;
  std::string blob;
  bool operator==(const DbFile& other) const {
    return path == other.path && perm == other.perm && sha1sum == other.sha1sum && size == other.size &&
           blob == other.blob;
  }
};

// What a files row of database holds: its blob decoded as xz, or, for a
// row that content_deltas lists, as a delta against old (the base's
// content at its path).
[[nodiscard]] bool StoredContent(const std::string& database, const DbFile& file, const std::string& old,
                                 std::string& out);

struct DbLink {
  std::string path;
  std::string target;
  bool operator==(const DbLink& other) const { return path == other.path && target == other.target; }
};

// The three tables in rowid order, and the storage class of every value.
struct DbContent {
  std::vector<DbDirectory> dirs;
  std::vector<DbFile> files;
  std::vector<DbLink> links;
  std::vector<std::string> typeErrors;  // "table.column of path: type"
  // Content stored once for many rows, where the database has it: each
  // group's blob in id order, and "path = file" and "path @ grp+offset" for
  // the rows that refer to them.
  std::vector<std::string> groups;
  std::vector<std::string> references;
  bool operator==(const DbContent& other) const {
    return dirs == other.dirs && files == other.files && links == other.links && groups == other.groups &&
           references == other.references;
  }
};

[[nodiscard]] ::testing::AssertionResult ReadDatabase(const std::string& path, DbContent& content);

// Columns of the UNIQUE indexes on a table, e.g. {"path"}.
[[nodiscard]] std::vector<std::string> UniqueColumns(const std::string& databasePath, const std::string& table);

}  // namespace norv::test
