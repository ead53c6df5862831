#include "tools/db_builder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/atomic_file.h"
#include "common/fdio.h"
#include "format/xz_limits.h"
#include "tools/compressed_content.h"
#include "tools/content_encoder.h"
#include "tools/database_inserter.h"
#include "tools/entry_metadata.h"
#include "tools/hard_link_groups.h"
#include "tools/interrupt_cleanup.h"
#include "tools/metadata_overrides.h"
#include "tools/skipped_entries.h"
#include "tools/tree_walk.h"

namespace norv::tools {
namespace {

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

bool ResolvePath(const std::string& path, std::string& resolved) {
  std::unique_ptr<char, decltype(&std::free)> result(::realpath(path.c_str(), nullptr), &std::free);
  if (!result) {
    return false;
  }
  resolved = result.get();
  return true;
}

// Turns what the walk finds into rows: encodes each file's content and
// inserts the entries, counting them and reporting progress and skips.
class DatabaseBuilder : public TreeVisitor {
 public:
  DatabaseBuilder(const DbBuildOptions& options, std::string spillTarget)
      : options_(options),
        spillTarget_(std::move(spillTarget)),
        encoder_(options.xzPreset, [this](uint64_t bytesRead) { ReportWithin(bytesRead); }),
        overrides_(options.allRoot, options.deviceTable, options.warn) {}

  [[nodiscard]] bool Open(const std::string& path) {
    return Check(inserter_.Open(path) && (options_.base == nullptr || inserter_.MarkDelta(options_.base->Sha256())));
  }

  [[nodiscard]] bool Directory(const TreeEntry& entry) override {
    EntryMetadata metadata;
    if (!Metadata(entry, -1, metadata) || !Check(inserter_.AddDirectory(entry.devicePath, metadata))) {
      return false;
    }
    ++summary_.directories;
    return true;
  }

  [[nodiscard]] bool Link(const TreeEntry& entry, const std::string& target) override {
    if (target.empty() || target.size() > kMaxLinkTargetLength) {
      error_ = "cannot store link " + entry.hostPath + ": its target is " + std::to_string(target.size()) +
               " bytes long; the device takes 1 to " + std::to_string(kMaxLinkTargetLength);
      return false;
    }
    EntryMetadata metadata;
    if (!Metadata(entry, -1, metadata) || !Check(inserter_.AddLink(entry.devicePath, target, metadata))) {
      return false;
    }
    ++summary_.links;
    return true;
  }

  [[nodiscard]] bool File(const TreeEntry& entry) override {
    const uint64_t statSize = static_cast<uint64_t>(entry.st.st_size);
    if (statSize >= kFileSizeLimit) {
      error_ = TooLargeText(entry.hostPath, statSize);
      return false;
    }
    // A delta's copy of the first path's row could be one without content
    // that this path's device file does not match, so there each path is
    // stored as a file of its own.
    std::string firstPath;
    const bool laterPath = hardLinks_.SeenBefore(entry.st, entry.devicePath, firstPath);
    if (laterPath && options_.base == nullptr) {
      return HardLink(entry, firstPath);
    }
    if (laterPath && !Check(inserter_.AddHardLinkRow(entry.devicePath, firstPath))) {
      return false;
    }
    summary_.hardLinks += laterPath ? 1 : 0;
    norv::io::UniqueFd fd = norv::io::Open(entry.hostPath, O_RDONLY | O_NOFOLLOW | O_NOCTTY);
    if (!fd.Valid()) {
      error_ = ErrnoText("cannot open " + entry.hostPath);
      return false;
    }
    EntryMetadata metadata;
    if (!Metadata(entry, fd.Get(), metadata)) {
      return false;
    }
    CompressedContent content(options_.memoryLimit, spillTarget_);
    EncodedFile encoded;
    bool unchanged = false;
    if (options_.base != nullptr && !MatchBaseFile(*options_.base, fd.Get(), entry.devicePath, entry.hostPath, statSize,
                                                   encoded, unchanged, error_)) {
      return false;
    }
    if (unchanged) {
      fd.Reset();
      return AddUnchanged(entry, metadata, encoded, content);
    }
    if (!encoder_.Encode(fd.Get(), entry.hostPath, statSize, content, encoded, error_)) {
      return false;
    }
    fd.Reset();
    if (!Check(inserter_.AddFile(entry.hostPath, entry.devicePath, metadata, encoded.sha1, encoded.size, content))) {
      return false;
    }
    ++summary_.files;
    summary_.contentBytes += encoded.size;
    summary_.compressedBytes += content.Size();
    if (summary_.files % kProgressInterval == 0) {
      Report(summary_.contentBytes, false);
    }
    return true;
  }

  // A file the base has as it is: its row without content.
  [[nodiscard]] bool AddUnchanged(const TreeEntry& entry, const EntryMetadata& metadata, const EncodedFile& encoded,
                                  CompressedContent& empty) {
    if (!Check(inserter_.AddFile(entry.hostPath, entry.devicePath, metadata, encoded.sha1, encoded.size, empty))) {
      return false;
    }
    ++summary_.files;
    ++summary_.unchanged;
    if (summary_.files % kProgressInterval == 0) {
      Report(summary_.contentBytes, false);
    }
    return true;
  }

  void Skipped(const TreeEntry& entry, const char* kind) override {
    ++summary_.skipped;
    skipped_.Add(entry.hostPath, kind);
  }

  // Commits the rows, ends the progress reports and warns about what was
  // left out.
  [[nodiscard]] bool Finish() {
    if (!Check(inserter_.Finish())) {
      return false;
    }
    if (progressShown_) {
      Report(summary_.contentBytes, true);
    }
    skipped_.Warn(options_.warn);
    overrides_.WarnUnused();
    return true;
  }

  [[nodiscard]] const std::string& Error() const { return error_; }
  [[nodiscard]] const DbBuildSummary& Summary() const { return summary_; }
  // Whether the failure was a full disk where the database or a spilled
  // content is written (both beside the output).
  [[nodiscard]] bool DiskFull() const {
    return inserter_.DiskFull() || error_.find(std::strerror(ENOSPC)) != std::string::npos;
  }

 private:
  [[nodiscard]] bool Check(bool ok) {
    if (!ok) {
      error_ = inserter_.Error();
    }
    return ok;
  }

  // What the tree says of entry (read through fd when it is open), with the
  // overrides applied.
  [[nodiscard]] bool Metadata(const TreeEntry& entry, int fd, EntryMetadata& metadata) {
    if (!ReadEntryMetadata(entry, fd, metadata, error_)) {
      return false;
    }
    overrides_.Apply(entry, metadata);
    return true;
  }

  // A later path of an inode already stored: one inode has one mode and
  // owner, so a device-table line of its own cannot apply.
  [[nodiscard]] bool HardLink(const TreeEntry& entry, const std::string& firstPath) {
    EntryMetadata unused;
    const DeviceTableLine* line = overrides_.Apply(entry, unused);
    if (line != nullptr && options_.warn) {
      options_.warn(IgnoredLineMessage(options_.deviceTable.fileName, *line,
                                       "it is a hard link to " + firstPath + ", whose mode and owner it shares"));
    }
    if (!Check(inserter_.AddHardLink(entry.devicePath, firstPath))) {
      return false;
    }
    ++summary_.files;
    ++summary_.hardLinks;
    return true;
  }

  // Within a file: every progressBytes of content read.
  void ReportWithin(uint64_t bytesRead) {
    if (summary_.contentBytes + bytesRead - bytesAtReport_ >= options_.progressBytes) {
      Report(summary_.contentBytes + bytesRead, false);
    }
  }

  void Report(uint64_t contentBytes, bool finished) {
    if (options_.progress) {
      progressShown_ = true;
      bytesAtReport_ = contentBytes;
      options_.progress(DbBuildProgress{summary_.files, contentBytes, finished});
    }
  }

  const DbBuildOptions& options_;
  const std::string spillTarget_;
  ContentEncoder encoder_;
  DatabaseInserter inserter_;
  MetadataOverrides overrides_;
  HardLinkGroups hardLinks_;
  SkippedEntries skipped_;
  DbBuildSummary summary_;
  bool progressShown_ = false;
  uint64_t bytesAtReport_ = 0;
  std::string error_;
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
  if (options.warn) {
    for (const std::string& note : options.deviceTable.ignored) {
      options.warn(note);
    }
  }

  // The temporary files beside the output would otherwise be walked too.
  if (IsInsideTree(rootfs, outputPath)) {
    error = "cannot write " + outputPath + " inside the tree it describes (" + rootfs + ")";
    return false;
  }

  // Registered before the temporaries exist, so that Ctrl-C never leaves one.
  const InterruptCleanup interrupt(InterruptCleanup::Kind::kTemporariesOf, outputPath);
  norv::io::AtomicFile output;
  if (!output.Create(outputPath, 0644)) {
    error = ErrnoText("cannot create a temporary file beside " + outputPath);
    return false;
  }
  DatabaseBuilder builder(options, outputPath);
  if (!builder.Open(output.TempPath())) {
    error = builder.Error();
    return false;  // output's destructor removes the temporary file
  }
  const std::string& name = options.outputName.empty() ? outputPath : options.outputName;
  // The database and the spilled contents are written beside the output:
  // a full disk there is told as the output's, not as the input file's.
  const std::string diskFull = "cannot write " + name + ": " + std::strerror(ENOSPC);
  std::string walkError;
  if (!WalkTree(rootfs, builder, walkError)) {
    error = walkError.empty() ? (builder.DiskFull() ? diskFull : builder.Error()) : walkError;
    return false;
  }
  if (!builder.Finish()) {
    error = builder.DiskFull() ? diskFull : builder.Error();
    return false;
  }
  if (!output.Commit(true)) {
    error = ErrnoText("cannot write " + name);
    return false;
  }
  summary = builder.Summary();
  return true;
}

}  // namespace norv::tools
