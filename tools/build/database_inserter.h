#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "format/carried_metadata.h"
#include "format/sqlite_handles.h"
#include "tools/build/compressed_content.h"

namespace norv::tools {

// Adds rows to a new package database inside one transaction. Every
// operation returns false with Error() set on failure.
class DatabaseInserter {
 public:
  // Opens the empty database file at path and writes the schema, with the
  // tables and columns of the recorded metadata. A delta's base database,
  // when basePath is given, is attached read-only for Finish.
  [[nodiscard]] bool Open(const std::string& path, const std::string& basePath = std::string());

  // perm is metadata.mode & 0777; a link has no mode and its attributes are
  // not carried.
  [[nodiscard]] bool AddDirectory(const std::string& devicePath, const format::EntryMetadata& metadata);
  [[nodiscard]] bool AddLink(const std::string& devicePath, const std::string& target,
                             const format::EntryMetadata& metadata);
  // Small content is bound as it is (empty content as an empty blob). Content that went to a temporary file
  // is bound as a zero-filled blob of its length and then copied into the
  // row piece by piece, so SQLite never holds it whole either. hostPath
  // names the file in errors about its content.
  [[nodiscard]] bool AddFile(const std::string& hostPath, const std::string& devicePath,
                             const format::EntryMetadata& metadata, const std::string& sha1, uint64_t size,
                             CompressedContent& content);
  // A file whose content is stored once elsewhere: a files row with an
  // empty content blob, and the row saying where the content is: in the row
  // of source (which holds content of its own), or at offset in the decoded
  // content of group.
  [[nodiscard]] bool AddSharedFile(const std::string& devicePath, const format::EntryMetadata& metadata,
                                   const std::string& sha1, uint64_t size, const std::string& source);
  [[nodiscard]] bool AddGroupedFile(const std::string& devicePath, const format::EntryMetadata& metadata,
                                    const std::string& sha1, uint64_t size, sqlite3_int64 group, uint64_t offset);
  // One group's .xz stream; group is its id.
  [[nodiscard]] bool AddContentGroup(const std::vector<uint8_t>& stream, sqlite3_int64& group);

  // A further path of the inode stored as files row firstPath: a files row
  // with the same values, attributes and content (copied within the
  // database, not encoded again), and the hardlinks row naming firstPath.
  [[nodiscard]] bool AddHardLink(const std::string& devicePath, const std::string& firstPath);
  // Only the hardlinks row, for a path whose files row was added itself.
  [[nodiscard]] bool AddHardLinkRow(const std::string& devicePath, const std::string& firstPath);

  // Records that the files row just added for devicePath holds a binary
  // delta against the file with SHA-1 baseSha1 at that path. The first
  // makes the table and marks the database as of format version 2.
  [[nodiscard]] bool AddContentDelta(const std::string& devicePath, const std::string& baseSha1);

  // Makes the database a delta: the base table with the base's SHA-256,
  // and the state digest of the base as the state it needs.
  [[nodiscard]] bool MarkDelta(const std::string& baseSha256, const std::string& baseState);

  // Records the product the package is built for.
  [[nodiscard]] bool SetCompatible(const std::string& compatible);

  // What Finish adds to a delta (a base given to Open): the removed paths,
  // and with thin only the entries that differ from the base are kept.
  struct DeltaRows {
    bool thin = false;
    uint64_t removed = 0;  // paths of the base the rows lack
    uint64_t entries = 0;  // thin: the dirs, files and links rows kept
  };

  // Records the state digest of the rows added, then (a delta) the removed
  // paths and for a thin one deletes the unchanged entries, commits the
  // transaction and closes the connection. state is the digest recorded.
  [[nodiscard]] bool Finish(std::string& state, DeltaRows* delta = nullptr);

  [[nodiscard]] const std::string& Error() const { return error_; }
  // Whether the last failure was SQLite finding the disk full.
  [[nodiscard]] bool DiskFull() const { return diskFull_; }

 private:
  [[nodiscard]] bool Exec(const char* sql);
  [[nodiscard]] bool Prepare(const char* sql, format::Statement& statement);
  [[nodiscard]] bool AddFact(const char* name, const std::string& value);
  [[nodiscard]] bool StepInsert(sqlite3_stmt* statement, const std::string& devicePath);
  [[nodiscard]] bool BindFailed(sqlite3_stmt* statement, const std::string& devicePath);
  [[nodiscard]] bool AddXattrs(const std::string& devicePath, const std::vector<format::Xattr>& xattrs);
  [[nodiscard]] bool CopyContent(const std::string& devicePath, sqlite3_int64 fromRow, sqlite3_int64 toRow);
  [[nodiscard]] bool AddFileWithoutContent(const std::string& devicePath, const format::EntryMetadata& metadata,
                                           const std::string& sha1, uint64_t size);
  [[nodiscard]] bool CopySpilled(const std::string& hostPath, const std::string& devicePath,
                                 CompressedContent& content);

  [[nodiscard]] bool AttachBase(const std::string& basePath);
  [[nodiscard]] bool FinishDelta(DeltaRows& delta);

  std::string error_;
  bool diskFull_ = false;
  bool baseAttached_ = false;
  // The connection comes before its statements, so they are finalized first.
  format::Connection db_;
  format::Statement insertDirectory_;
  format::Statement insertFile_;
  format::Statement insertLink_;
  format::Statement insertXattr_;
  format::Statement insertHardLink_;
  format::Statement copyFileRow_;
  format::Statement copyXattrRows_;
  format::Statement fileRowid_;
  format::Statement insertContentDelta_;  // prepared with its table
  format::Statement insertShared_;
  format::Statement insertGroup_;
  format::Statement insertGrouped_;
  format::Statement copyShared_;
  // Whether a row's content is stored elsewhere, which needs format version 2.
  bool storedElsewhere_ = false;
};

}  // namespace norv::tools
