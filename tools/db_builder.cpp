#include "tools/db_builder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "common/atomic_file.h"
#include "common/fdio.h"
#include "common/unique_dir.h"
#include "format/database_schema.h"
#include "format/sha1_digest.h"
#include "format/sqlite_handles.h"
#include "tools/compressed_content.h"

namespace norv::tools {
namespace {

constexpr size_t kReadChunk = size_t{64} * 1024;

std::string JoinPath(const std::string& directory, const std::string& name) {
  if (!directory.empty() && directory.back() == '/') {
    return directory + name;
  }
  return directory + "/" + name;
}

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

const char* SkippedKind(mode_t mode) {
  if (S_ISCHR(mode)) {
    return "character device";
  }
  if (S_ISBLK(mode)) {
    return "block device";
  }
  if (S_ISFIFO(mode)) {
    return "FIFO";
  }
  if (S_ISSOCK(mode)) {
    return "socket";
  }
  return "file of unknown type";
}

// Names in a directory, sorted bytewise so the output does not depend on the
// order the file system returns them in. Unless followLink is set, a link
// that took the directory's place since it was examined is not followed.
bool ListDirectory(const std::string& directory, bool followLink, std::vector<std::string>& names, std::string& error) {
  norv::io::UniqueFd fd = norv::io::Open(directory, O_RDONLY | O_DIRECTORY | (followLink ? 0 : O_NOFOLLOW));
  if (!fd.Valid()) {
    error = ErrnoText("cannot open directory " + directory);
    return false;
  }
  norv::io::UniqueDir listing(::fdopendir(fd.Get()));
  if (!listing) {
    error = ErrnoText("cannot list directory " + directory);
    return false;
  }
  fd.Release();  // now owned by the listing

  std::vector<std::string> found;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) {
        error = ErrnoText("cannot list directory " + directory);
        return false;
      }
      break;
    }
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      found.emplace_back(entry->d_name);
    }
  }
  std::sort(found.begin(), found.end());
  names = std::move(found);
  return true;
}

bool ReadLinkText(const std::string& path, size_t sizeHint, std::string& target, std::string& error) {
  std::string buffer(std::max<size_t>(sizeHint + 1, 64), '\0');
  for (;;) {
    ssize_t got = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (got < 0) {
      error = ErrnoText("cannot read link " + path);
      return false;
    }
    if (static_cast<size_t>(got) < buffer.size()) {
      buffer.resize(static_cast<size_t>(got));
      target = std::move(buffer);
      return true;
    }
    buffer.resize(buffer.size() * 2);  // the link grew since lstat
  }
}

bool ResolvePath(const std::string& path, std::string& resolved) {
  std::unique_ptr<char, decltype(&std::free)> result(::realpath(path.c_str(), nullptr), &std::free);
  if (!result) {
    return false;
  }
  resolved = result.get();
  return true;
}

// Fills the tables of one database inside one transaction.
class DatabaseWriter {
 public:
  DatabaseWriter(const DbBuildOptions& options, std::string spillTarget)
      : options_(options), spillTarget_(std::move(spillTarget)), buffer_(kReadChunk) {}

  [[nodiscard]] bool Open(const std::string& path) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    db_.reset(db);  // a handle comes back even when the open fails
    if (rc != SQLITE_OK) {
      error_ = "cannot open database " + path + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
      return false;
    }
    // The file is a private temporary until it is renamed into place, so it
    // needs neither a rollback journal nor syncs; the rename is synced.
    return Exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA temp_store=MEMORY;") &&
           Exec(format::kSchema) && Exec("BEGIN") && Prepare(format::kInsertDirectory, insertDirectory_) &&
           Prepare(format::kInsertFile, insertFile_) && Prepare(format::kInsertLink, insertLink_);
  }

  // Adds everything below hostDirectory, whose device path is
  // deviceDirectory ("" for the root), parents before their contents.
  [[nodiscard]] bool Walk(const std::string& hostDirectory, const std::string& deviceDirectory) {
    std::vector<std::string> names;
    const bool isRoot = deviceDirectory.empty();
    if (!ListDirectory(hostDirectory, isRoot, names, error_)) {
      return false;
    }
    const std::string devicePrefix = deviceDirectory + "/";
    for (const std::string& name : names) {
      const std::string hostPath = JoinPath(hostDirectory, name);
      const std::string devicePath = devicePrefix + name;
      struct stat st {};
      if (::lstat(hostPath.c_str(), &st) != 0) {
        error_ = ErrnoText("cannot examine " + hostPath);
        return false;
      }
      bool ok = true;
      if (S_ISDIR(st.st_mode)) {
        ok = AddDirectory(devicePath, st) && Walk(hostPath, devicePath);
      } else if (S_ISREG(st.st_mode)) {
        ok = AddFile(hostPath, devicePath, st);
      } else if (S_ISLNK(st.st_mode)) {
        ok = AddLink(hostPath, devicePath, st);
      } else {
        Warn("skipping " + hostPath + ": a " + SkippedKind(st.st_mode) + " cannot be stored");
      }
      if (!ok) {
        return false;
      }
    }
    return true;
  }

  // Commits the transaction and closes the connection.
  [[nodiscard]] bool Finish() {
    if (!Exec("COMMIT")) {
      return false;
    }
    insertDirectory_.reset();
    insertFile_.reset();
    insertLink_.reset();
    int rc = sqlite3_close(db_.get());
    if (rc != SQLITE_OK) {
      error_ = std::string("cannot close the database: ") + sqlite3_errstr(rc);
      return false;
    }
    static_cast<void>(db_.release());  // closed above
    if (progressShown_) {
      Report(summary_.contentBytes, true);
    }
    return true;
  }

  [[nodiscard]] const std::string& Error() const { return error_; }
  [[nodiscard]] const DbBuildSummary& Summary() const { return summary_; }

 private:
  void Report(uint64_t contentBytes, bool finished) {
    if (options_.progress) {
      progressShown_ = true;
      bytesAtReport_ = contentBytes;
      options_.progress(DbBuildProgress{summary_.files, contentBytes, finished});
    }
  }

  void Warn(const std::string& message) {
    ++summary_.skipped;
    if (options_.warn) {
      options_.warn(message);
    }
  }

  [[nodiscard]] bool Exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
      error_ = std::string("database error: ") + (message != nullptr ? message : sqlite3_errmsg(db_.get()));
      sqlite3_free(message);
      return false;
    }
    return true;
  }

  [[nodiscard]] bool Prepare(const char* sql, format::Statement& statement) {
    sqlite3_stmt* prepared = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql, -1, &prepared, nullptr) != SQLITE_OK) {
      error_ = std::string("database error: ") + sqlite3_errmsg(db_.get());
      return false;
    }
    statement.reset(prepared);
    return true;
  }

  // Steps a bound INSERT once and makes it ready for the next row.
  [[nodiscard]] bool StepInsert(sqlite3_stmt* statement, const std::string& devicePath) {
    int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    if (rc != SQLITE_DONE) {
      error_ = "cannot store " + devicePath + ": " + sqlite3_errmsg(db_.get());
      return false;
    }
    return true;
  }

  [[nodiscard]] static bool BindText(sqlite3_stmt* statement, int index, const std::string& text) {
    return sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC) == SQLITE_OK;
  }

  [[nodiscard]] bool BindFailed(sqlite3_stmt* statement, const std::string& devicePath) {
    error_ = "cannot store " + devicePath + ": " + sqlite3_errmsg(db_.get());
    sqlite3_clear_bindings(statement);
    return false;
  }

  [[nodiscard]] bool AddDirectory(const std::string& devicePath, const struct stat& st) {
    sqlite3_stmt* statement = insertDirectory_.get();
    if (!BindText(statement, 1, devicePath) ||
        sqlite3_bind_int(statement, 2, static_cast<int>(st.st_mode & 0777)) != SQLITE_OK) {
      return BindFailed(statement, devicePath);
    }
    if (!StepInsert(statement, devicePath)) {
      return false;
    }
    ++summary_.directories;
    return true;
  }

  [[nodiscard]] bool AddLink(const std::string& hostPath, const std::string& devicePath, const struct stat& st) {
    std::string target;
    if (!ReadLinkText(hostPath, static_cast<size_t>(st.st_size), target, error_)) {
      return false;
    }
    if (target.empty() || target.size() > kMaxLinkTargetLength) {
      error_ = "cannot store link " + hostPath + ": its target is " + std::to_string(target.size()) +
               " bytes long; the device takes 1 to " + std::to_string(kMaxLinkTargetLength);
      return false;
    }
    sqlite3_stmt* statement = insertLink_.get();
    if (!BindText(statement, 1, devicePath) || !BindText(statement, 2, target)) {
      return BindFailed(statement, devicePath);
    }
    if (!StepInsert(statement, devicePath)) {
      return false;
    }
    ++summary_.links;
    return true;
  }

  [[nodiscard]] bool AddFile(const std::string& hostPath, const std::string& devicePath, const struct stat& st) {
    const uint64_t statSize = static_cast<uint64_t>(st.st_size);
    if (statSize >= kFileSizeLimit) {
      error_ = TooLarge(hostPath, statSize);
      return false;
    }
    norv::io::UniqueFd fd = norv::io::Open(hostPath, O_RDONLY | O_NOFOLLOW | O_NOCTTY);
    if (!fd.Valid()) {
      error_ = ErrnoText("cannot open " + hostPath);
      return false;
    }

    // One pass over the file feeds both the digest and the encoder.
    format::Sha1Digest digest;
    XzEncoder encoder;
    CompressedContent content(options_.memoryLimit, spillTarget_);
    std::string failure;
    if (!digest.Start()) {
      error_ = "cannot start SHA-1 for " + hostPath;
      return false;
    }
    if (!encoder.Start(options_.xzPreset, statSize, failure)) {
      error_ = hostPath + ": " + failure;
      return false;
    }
    const XzEncoder::Sink sink = [&content](const uint8_t* data, size_t count) { return content.Append(data, count); };
    uint64_t size = 0;
    if (!Feed(hostPath, fd.Get(), digest, encoder, sink, content, size)) {
      return false;
    }
    std::string sha1;
    if (!encoder.Finish(sink, failure)) {
      error_ = hostPath + ": " + (failure.empty() ? content.Error() : failure);
      return false;
    }
    if (!digest.Finish(sha1)) {
      error_ = "SHA-1 failed for " + hostPath;
      return false;
    }
    fd.Reset();

    if (!InsertFile(hostPath, devicePath, static_cast<int>(st.st_mode & 0777), sha1, size, content)) {
      return false;
    }
    ++summary_.files;
    summary_.contentBytes += size;
    summary_.compressedBytes += content.Size();
    if (summary_.files % kProgressInterval == 0) {
      Report(summary_.contentBytes, false);
    }
    return true;
  }

  // Reads the open file to its end into the digest and the encoder; size
  // counts the bytes read.
  [[nodiscard]] bool Feed(const std::string& hostPath, int fd, format::Sha1Digest& digest, XzEncoder& encoder,
                          const XzEncoder::Sink& sink, const CompressedContent& content, uint64_t& size) {
    std::string failure;
    for (;;) {
      ssize_t got = norv::io::ReadOnce(fd, buffer_.data(), buffer_.size());
      if (got < 0) {
        error_ = ErrnoText("cannot read " + hostPath);
        return false;
      }
      if (got == 0) {
        return true;
      }
      size += static_cast<uint64_t>(got);
      if (size >= kFileSizeLimit) {
        error_ = TooLarge(hostPath, size);
        return false;
      }
      if (summary_.contentBytes + size - bytesAtReport_ >= options_.progressBytes) {
        Report(summary_.contentBytes + size, false);
      }
      if (!digest.Update(buffer_.data(), static_cast<size_t>(got))) {
        error_ = "SHA-1 failed for " + hostPath;
        return false;
      }
      if (!encoder.Update(buffer_.data(), static_cast<size_t>(got), sink, failure)) {
        error_ = hostPath + ": " + (failure.empty() ? content.Error() : failure);
        return false;
      }
    }
  }

  static std::string TooLarge(const std::string& hostPath, uint64_t size) {
    return "cannot store " + hostPath + ": it is " + std::to_string(size) +
           " bytes; the database holds only files smaller than 4 GiB";
  }

  // Small content is bound as it is. Content that went to a temporary file
  // is bound as a zero-filled blob of its length and then copied into the
  // row piece by piece, so SQLite never holds it whole either.
  [[nodiscard]] bool InsertFile(const std::string& hostPath, const std::string& devicePath, int perm,
                                const std::string& sha1, uint64_t size, CompressedContent& content) {
    const uint64_t limit = static_cast<uint64_t>(sqlite3_limit(db_.get(), SQLITE_LIMIT_LENGTH, -1));
    if (content.Size() >= limit) {
      error_ = "cannot store " + hostPath + ": its compressed content is " + std::to_string(content.Size()) +
               " bytes, more than SQLite holds in one value (" + std::to_string(limit) + ")";
      return false;
    }
    sqlite3_stmt* statement = insertFile_.get();
    if (!BindText(statement, 1, devicePath) || sqlite3_bind_int(statement, 2, perm) != SQLITE_OK ||
        !BindText(statement, 3, sha1) ||
        sqlite3_bind_int64(statement, 4, static_cast<sqlite3_int64>(size)) != SQLITE_OK) {
      return BindFailed(statement, devicePath);
    }
    int rc = content.InMemory()
                 ? sqlite3_bind_blob64(statement, 5, content.Memory().data(), content.Size(), SQLITE_STATIC)
                 : sqlite3_bind_zeroblob64(statement, 5, content.Size());
    if (rc != SQLITE_OK) {
      return BindFailed(statement, devicePath);
    }
    if (!StepInsert(statement, devicePath)) {
      return false;
    }
    if (content.InMemory()) {
      return true;
    }

    sqlite3_blob* opened = nullptr;
    rc = sqlite3_blob_open(db_.get(), "main", format::kFilesTable, format::kContentColumn,
                           sqlite3_last_insert_rowid(db_.get()), 1, &opened);
    format::Blob blob(opened);
    if (rc != SQLITE_OK) {
      error_ = "cannot store " + devicePath + ": " + sqlite3_errmsg(db_.get());
      return false;
    }
    bool written = content.ReadSpilled([&](const uint8_t* data, size_t count, uint64_t offset) {
      if (sqlite3_blob_write(blob.get(), data, static_cast<int>(count), static_cast<int>(offset)) != SQLITE_OK) {
        error_ = "cannot store " + devicePath + ": " + sqlite3_errmsg(db_.get());
        return false;
      }
      return true;
    });
    if (!written) {
      if (error_.empty()) {
        error_ = hostPath + ": " + content.Error();
      }
      return false;
    }
    rc = sqlite3_blob_close(blob.release());
    if (rc != SQLITE_OK) {
      error_ = "cannot store " + devicePath + ": " + sqlite3_errstr(rc);
      return false;
    }
    return true;
  }

  const DbBuildOptions& options_;
  const std::string spillTarget_;
  std::vector<uint8_t> buffer_;
  DbBuildSummary summary_;
  bool progressShown_ = false;
  uint64_t bytesAtReport_ = 0;
  std::string error_;
  // The connection comes before its statements, so they are finalized first.
  format::Connection db_;
  format::Statement insertDirectory_;
  format::Statement insertFile_;
  format::Statement insertLink_;
};

}  // namespace

bool IsInsideTree(const std::string& tree, const std::string& path) {
  std::string resolvedTree;
  std::string resolvedDirectory;
  if (!ResolvePath(tree, resolvedTree) || !ResolvePath(norv::io::DirectoryOf(path), resolvedDirectory)) {
    return false;
  }
  if (resolvedTree == "/") {
    return true;
  }
  return resolvedDirectory == resolvedTree || (resolvedDirectory.size() > resolvedTree.size() &&
                                               resolvedDirectory.compare(0, resolvedTree.size(), resolvedTree) == 0 &&
                                               resolvedDirectory[resolvedTree.size()] == '/');
}

bool BuildDatabase(const std::string& rootfs, const std::string& outputPath, const DbBuildOptions& options,
                   DbBuildSummary& summary, std::string& error) {
  struct stat rootStat {};
  if (rootfs.empty() || ::stat(rootfs.c_str(), &rootStat) != 0) {
    error = ErrnoText("cannot examine root file system " + rootfs);
    return false;
  }
  if (!S_ISDIR(rootStat.st_mode)) {
    error = "root file system " + rootfs + " is not a directory";
    return false;
  }
  if (XzPresetIsCapped(options.xzPreset) && options.warn) {
    options.warn("xz preset " + std::to_string(options.xzPreset & LZMA_PRESET_LEVEL_MASK) +
                 " uses its dictionary up to " + std::to_string(format::kMaxDictionarySize >> 20) +
                 " MiB only: larger ones do not fit the device's " + std::to_string(format::kDecoderMemoryLimit >> 20) +
                 " MiB decoder limit");
  }

  // The temporary files beside the output would otherwise be walked too.
  if (IsInsideTree(rootfs, outputPath)) {
    error = "cannot write " + outputPath + " inside the tree it describes (" + rootfs + ")";
    return false;
  }

  norv::io::AtomicFile output;
  if (!output.Create(outputPath, 0644)) {
    error = ErrnoText("cannot create a temporary file beside " + outputPath);
    return false;
  }
  DatabaseWriter writer(options, outputPath);
  // The root maps to "/", which is not listed itself.
  if (!writer.Open(output.TempPath()) || !writer.Walk(rootfs, "") || !writer.Finish()) {
    error = writer.Error();
    return false;  // output's destructor removes the temporary file
  }
  if (!output.Commit(true)) {
    error = ErrnoText("cannot write " + outputPath);
    return false;
  }
  summary = writer.Summary();
  return true;
}

}  // namespace norv::tools
