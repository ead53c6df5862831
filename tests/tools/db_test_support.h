#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/xz_limits.h"
#include "tests/support/test_files.h"

// Helpers for the database-builder tests. They use plain system calls,
// SQLite, liblzma and libcrypto directly, so that they check the builder
// without sharing its code.
namespace norv::test {

// A scratch folder per test under $TMPDIR, or the build tree when that is
// unset; removed with everything in it afterwards.
class DbScratch : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  [[nodiscard]] std::string Path(const std::string& name) const { return root_ + "/" + name; }

  std::string root_;

 private:
  ScratchFolder scratch_;
};

// Writes content, then sets mode exactly (no umask, set-user-ID kept).
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
void MakeDirectory(const std::string& path, mode_t mode = 0755);
void MakeSymlink(const std::string& target, const std::string& path);
[[nodiscard]] std::string ReadFile(const std::string& path);
[[nodiscard]] bool Exists(const std::string& path);
// Names in a folder, sorted, without "." and "..".
[[nodiscard]] std::vector<std::string> List(const std::string& directory);

// Deterministic content: noise that does not compress, text that compresses
// very well, and words that compress moderately.
[[nodiscard]] std::string Noise(size_t size, uint32_t seed);
[[nodiscard]] std::string Text(size_t size);
[[nodiscard]] std::string Words(size_t size, uint32_t seed);

// SHA-1 in lowercase hexadecimal through libcrypto's one-shot call.
[[nodiscard]] std::string Sha1Hex(const std::string& data);

// Decodes an .xz blob as the device does (stream decoder, concatenated
// streams, the given memory limit, by default the device's). Returns the liblzma result:
// LZMA_STREAM_END on success, with the content in out.
[[nodiscard]] int XzDecode(const std::string& blob, std::string& out,
                           uint64_t memoryLimit = format::kDecoderMemoryLimit);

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
  bool operator==(const DbContent& other) const {
    return dirs == other.dirs && files == other.files && links == other.links;
  }
};

[[nodiscard]] ::testing::AssertionResult ReadDatabase(const std::string& path, DbContent& content);

// Columns of the UNIQUE indexes on a table, e.g. {"path"}.
[[nodiscard]] std::vector<std::string> UniqueColumns(const std::string& databasePath, const std::string& table);

struct RunResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs fwpack's commands in this process.
[[nodiscard]] RunResult RunFwpackInProcess(const std::vector<std::string>& args);

// Runs the fwpack program with args in directory cwd; stdout and stderr go
// through files in scratch.
[[nodiscard]] RunResult RunFwpack(const std::vector<std::string>& args, const std::string& cwd,
                                  const std::string& scratch);

}  // namespace norv::test
