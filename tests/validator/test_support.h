#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/file_steps.h"
#include "tests/support/reference_digest.h"
#include "tests/support/scratch_test.h"
#include "tests/support/test_files.h"
#include "tests/support/umask_guard.h"

namespace norv::upgrader::test {

// The shared scratch folder, file helpers, digest and umask guard
// (tests/support), under their own names.
using norv::test::FileContent;
using norv::test::IsLink;
using norv::test::LinkTargetOf;
using norv::test::ListFolder;
using norv::test::MakeFolder;
using norv::test::MakeSymlink;
using norv::test::PermissionsOf;  // st_mode & 07777, links followed
using norv::test::Scratch;
using norv::test::Sha1Hex;
using norv::test::UmaskGuard;
using norv::test::WriteFile;

// Content helpers.
[[nodiscard]] std::string Xz(const std::string& data, uint32_t preset = 0);
// An .xz stream whose block header claims an LZMA2 dictionary of
// (2 | (prop & 1)) << (prop / 2 + 11) bytes, with its header CRC fixed.
[[nodiscard]] std::string XzClaimingDictionary(const std::string& data, uint8_t dictionaryProp);
[[nodiscard]] std::string Pattern(size_t size, uint32_t seed = 1);  // incompressible bytes

// A binary delta blob (format/binary_delta.h) made by hand from its runs
// and streams, as the format describes it.
struct PatchRun {
  uint64_t diff;
  uint64_t extra;
  int64_t seek;
};
struct Patch {
  std::vector<PatchRun> runs;
  std::string diff;
  std::string extra;
  uint32_t dictionaries[3] = {4096, 65536, 65536};
  std::string trailing;  // after the extra stream

  [[nodiscard]] std::string Blob() const;
};
// Little-endian bytes of value.
[[nodiscard]] std::string LittleEndianBytes(uint64_t value, int bytes);
// A delta from old to updated: one run over their common length, whose
// diff bytes turn old's bytes into updated's, then the rest of updated.
[[nodiscard]] std::string DeltaOf(const std::string& old, const std::string& updated);

// A package database built in the test.
class TestDb {
 public:
  // The schema of docs/database.md; withConstraints false drops UNIQUE and
  // NOT NULL so that invalid rows can be stored.
  explicit TestDb(const std::string& path, bool withConstraints = true);
  ~TestDb();
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  void Exec(const std::string& sql);
  // Rows are added with the statements fwpack uses.
  void AddDir(const std::optional<std::string>& path, int64_t perm);
  // Row for content, with its real digest, size and xz blob.
  void AddFile(const std::string& path, int64_t perm, const std::string& content);
  void AddFileRow(const std::optional<std::string>& path, int64_t perm, const std::optional<std::string>& sha1sum,
                  int64_t size, const std::optional<std::string>& blob);
  void AddLink(const std::optional<std::string>& path, const std::optional<std::string>& target);

  // The recorded metadata: adds the owner, group and mode columns and the
  // xattrs and hardlinks tables as fwpack writes them (all NULL until set),
  // and fwpack's mark, without which they are not read.
  void AddMetadataSchema();
  // Sets the owner and group (dirs, files, links) or the twelve-bit mode
  // (dirs, files) of a row; std::nullopt stores NULL.
  void SetOwner(const std::string& table, const std::string& path, std::optional<int64_t> uid,
                std::optional<int64_t> gid);
  void SetMode(const std::string& table, const std::string& path, std::optional<int64_t> mode);
  void AddXattr(const std::string& path, const std::string& name, const std::string& value);
  void AddHardLink(const std::string& path, const std::string& file);
  // A row whose content is a binary delta against a file with baseSha1,
  // and with it the table of such rows and the mark of format version 2.
  void AddDeltaFile(const std::string& path, int64_t perm, const std::string& content, const std::string& blob,
                    const std::string& baseSha1, const std::string& method = "lzma2-patch");

  [[nodiscard]] sqlite3* Handle() const { return db_; }
  [[nodiscard]] const std::string& Path() const { return path_; }
  void Close();

 private:
  // Runs sql with the texts and integers (NULL for std::nullopt) bound in order.
  void Run(const std::string& sql, const std::vector<std::optional<std::string>>& texts,
           const std::vector<std::optional<int64_t>>& numbers);

  std::string path_;
  sqlite3* db_ = nullptr;
};

// Makes one b-tree leaf page of a table unreadable: the first table-leaf page
// that holds marker gets an invalid page type.
void CorruptTablePageHolding(const std::string& dbPath, const std::string& marker);

struct LogLine {
  int priority;
  std::string message;
  bool operator==(const LogLine& other) const { return priority == other.priority && message == other.message; }
};

inline std::ostream& operator<<(std::ostream& out, const LogLine& line) {
  return out << "{" << line.priority << ", \"" << line.message << "\"}";
}

// Collects the validator's syslog messages while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] const std::vector<LogLine>& Lines() const;
  [[nodiscard]] std::vector<std::string> Messages(int priority) const;
  [[nodiscard]] bool Contains(int priority, const std::string& message) const;
  void Clear();
};

}  // namespace norv::upgrader::test
