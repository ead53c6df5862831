#include "tools/build/db_builder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <utility>

#include "common/atomic_file.h"
#include "common/fdio.h"
#include "format/xz_limits.h"
#include "tools/build/build_jobs.h"
#include "tools/build/compressed_content.h"
#include "tools/build/content_encoder.h"
#include "tools/build/database_inserter.h"
#include "tools/build/encode_workers.h"
#include "tools/build/hard_link_groups.h"
#include "tools/build/metadata_overrides.h"
#include "tools/build/skipped_entries.h"
#include "tools/build/tree_entry_metadata.h"
#include "tools/build/tree_excludes.h"
#include "tools/build/tree_walk.h"
#include "tools/support/interrupt_cleanup.h"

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

// A tree made by an ordinary user (not under a fakeroot tool, which shows
// root as the owner of what it made) holds that user's owner throughout.
std::string NotRootsTreeText(const std::string& rootfs, uid_t owner) {
  return "root file system " + rootfs + " belongs to uid " + std::to_string(owner) +
         ", not root, so every entry would be stored with that owner: give --all-root to store every owner as 0,"
         " or --keep-owners to store the owners the tree has";
}

// Turns what the walk finds into rows: hands each file to the workers and
// inserts the entries in walk order on this thread as their content is
// ready, counting them and reporting progress and skips. At most a bounded
// number of files, and of compressed bytes in memory, are in flight.
class DatabaseBuilder : public TreeVisitor {
 public:
  DatabaseBuilder(const DbBuildOptions& options, std::string spillTarget)
      : options_(options),
        filesInFlightLimit_(std::max<size_t>(kFilesInFlightPerJob * Jobs(options), kMinFilesInFlight)),
        heldBytesLimit_(uint64_t{kHeldFilesOfMemoryLimit} * options.memoryLimit),
        overrides_(options.allRoot, options.deviceTable, options.warn),
        excludes_(options.defaultExcludes, options.excludes),
        workers_(EncodeWorkers::Settings{Jobs(options), options.xzPreset, options.memoryLimit, std::move(spillTarget),
                                         options.progress ? options.progressBytes : 0, options.beforeOpen, options.base,
                                         options.pieceSize}) {}

  [[nodiscard]] bool Open(const std::string& path) {
    return Check(inserter_.Open(path, options_.base != nullptr ? options_.base->Path() : std::string()) &&
                 (options_.base == nullptr || inserter_.MarkDelta(options_.base->Sha256(), options_.base->State())) &&
                 (options_.compatible.empty() || inserter_.SetCompatible(options_.compatible)));
  }

  [[nodiscard]] bool Directory(const TreeEntry& entry) override {
    pending_.push_back(PendingRow{PendingRow::kDirectory, entry, {}, nullptr});
    return Drain(false);
  }

  [[nodiscard]] bool Link(const TreeEntry& entry, const std::string& target) override {
    pending_.push_back(PendingRow{PendingRow::kLink, entry, target, nullptr});
    return Drain(false);
  }

  [[nodiscard]] bool File(const TreeEntry& entry) override {
    const uint64_t statSize = static_cast<uint64_t>(entry.st.st_size);
    if (statSize >= kFileSizeLimit) {
      error_ = TooLargeText(entry.hostPath, statSize);
      return false;
    }
    // A later path of an inode is found in walk order here. A delta's copy
    // of the first path's row could be one without content that this
    // path's device file does not match, so there each path is stored as a
    // file of its own.
    std::string firstPath;
    const bool laterPath = hardLinks_.SeenBefore(entry.st, entry.devicePath, firstPath);
    if (laterPath && options_.base == nullptr) {
      pending_.push_back(PendingRow{PendingRow::kHardLink, entry, firstPath, nullptr});
      return Drain(false);
    }
    if (laterPath && !Check(inserter_.AddHardLinkRow(entry.devicePath, firstPath))) {
      return false;
    }
    summary_.hardLinks += laterPath ? 1 : 0;
    // A file of several names is never grouped: the rows of its later names
    // copy its row, which must be in by then.
    if (StoresOnce() && statSize <= options_.groupedFileLimit && entry.st.st_nlink == 1) {
      return AddToGroup(entry);
    }
    auto job = std::make_unique<FileJob>(entry);
    workers_.Submit(*job);
    pending_.push_back(PendingRow{PendingRow::kFile, {}, {}, std::move(job)});
    ++filesInFlight_;
    return Drain(false);
  }

  [[nodiscard]] bool LeftOut(const std::string& devicePath) override {
    if (!excludes_.LeftOut(devicePath)) {
      return false;
    }
    ++summary_.leftOut;
    return true;
  }

  void Skipped(const TreeEntry& entry, const char* kind) override {
    ++summary_.skipped;
    skipped_.Add(entry.hostPath, kind);
  }

  // Inserts what is still in flight, commits the rows, ends the progress
  // reports and warns about what was left out.
  [[nodiscard]] bool Finish() {
    DatabaseInserter::DeltaRows delta;
    delta.thin = options_.base != nullptr && options_.thin;
    CloseGroup();
    if (!Drain(true) || !Check(inserter_.Finish(summary_.state, options_.base != nullptr ? &delta : nullptr))) {
      return false;
    }
    summary_.removed = delta.removed;
    summary_.thin = delta.thin;
    summary_.thinEntries = delta.entries;
    if (progressShown_) {
      Report(summary_.contentBytes, true);
    }
    skipped_.Warn(options_.warn);
    excludes_.Warn(options_.warn);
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
  // While a large file at the front is compressed, the other workers go on
  // with the files behind it: the window must hold many small files, or
  // the large ones would be compressed one after the other.
  static constexpr size_t kFilesInFlightPerJob = 256;
  static constexpr size_t kMinFilesInFlight = 4096;
  // Finished files waiting for their turn may hold this many times the
  // per-file memory limit (256 MiB at the default); a larger content is in
  // a temporary file.
  static constexpr unsigned kHeldFilesOfMemoryLimit = 32;

  // An entry of the walk whose row is not inserted yet.
  struct PendingRow {
    enum RowKind { kDirectory, kLink, kHardLink, kFile, kGroup } kind;
    TreeEntry entry;     // all but files, whose entry is in their job
    std::string target;  // a link's text, or the first path of a hard link
    std::unique_ptr<FileJob> job;
  };

  static unsigned Jobs(const DbBuildOptions& options) {
    return options.jobs != 0 ? options.jobs : DefaultJobs(options.xzPreset);
  }

  [[nodiscard]] bool StoresOnce() const { return options_.storeOnce && options_.base == nullptr; }

  // The walk alone decides which files share a group, by their lstat sizes
  // in walk order, so that the groups are the same at any number of jobs.
  [[nodiscard]] bool AddToGroup(const TreeEntry& entry) {
    if (!openGroup_) {
      openGroup_ = std::make_unique<ContentGroup>();
    }
    openGroup_->members.push_back(GroupMember{entry, {}, 0, 0});
    openGroup_->statBytes += static_cast<uint64_t>(entry.st.st_size);
    if (openGroup_->statBytes >= options_.groupSize) {
      CloseGroup();
    }
    return Drain(false);
  }

  void CloseGroup() {
    if (!openGroup_) {
      return;
    }
    auto job = std::make_unique<FileJob>(std::move(openGroup_));
    workers_.Submit(*job);
    pending_.push_back(PendingRow{PendingRow::kGroup, {}, {}, std::move(job)});
    ++filesInFlight_;
  }

  [[nodiscard]] bool MustWait(bool all) {
    return all || filesInFlight_ > filesInFlightLimit_ || workers_.HeldBytes() > heldBytesLimit_;
  }

  // Inserts the rows at the front whose content is ready; with all, or while
  // too much is in flight, waits for them.
  [[nodiscard]] bool Drain(bool all) {
    const EncodeWorkers::Progress progress = [this](uint64_t bytesRead) { ReportWithin(bytesRead); };
    for (;;) {
      workers_.TakeProgress(progress);
      if (pending_.empty()) {
        return true;
      }
      const PendingRow& row = pending_.front();
      if (row.job && !workers_.Done(*row.job)) {
        if (!MustWait(all)) {
          return true;
        }
        workers_.Wait(*row.job, progress);
        workers_.TakeProgress(progress);
      }
      if (!Insert(row)) {
        return false;
      }
      pending_.pop_front();
    }
  }

  [[nodiscard]] bool Insert(const PendingRow& row) {
    switch (row.kind) {
      case PendingRow::kDirectory:
        return InsertDirectory(row.entry);
      case PendingRow::kLink:
        return InsertLink(row.entry, row.target);
      case PendingRow::kHardLink:
        return InsertHardLink(row.entry, row.target);
      case PendingRow::kFile:
      case PendingRow::kGroup:
        break;
    }
    --filesInFlight_;
    workers_.Release(*row.job);
    return row.kind == PendingRow::kGroup ? InsertGroup(*row.job) : InsertFile(*row.job);
  }

  [[nodiscard]] bool InsertDirectory(const TreeEntry& entry) {
    format::EntryMetadata metadata;
    if (!Metadata(entry, metadata) || !Check(inserter_.AddDirectory(entry.devicePath, metadata))) {
      return false;
    }
    ++summary_.directories;
    return true;
  }

  [[nodiscard]] bool InsertLink(const TreeEntry& entry, const std::string& target) {
    if (target.empty() || target.size() > kMaxLinkTargetLength) {
      error_ = "cannot store link " + entry.hostPath + ": its target is " + std::to_string(target.size()) +
               " bytes long; the device takes 1 to " + std::to_string(kMaxLinkTargetLength);
      return false;
    }
    format::EntryMetadata metadata;
    if (!Metadata(entry, metadata) || !Check(inserter_.AddLink(entry.devicePath, target, metadata))) {
      return false;
    }
    ++summary_.links;
    return true;
  }

  // The one place a file's row goes in, in walk order.
  [[nodiscard]] bool InsertFile(FileJob& job) {
    if (!job.ok) {
      error_ = job.error;
      return false;
    }
    const TreeEntry& entry = job.entry;
    CompressedContent& content = *job.content;
    format::EntryMetadata metadata;
    if (!Metadata(entry, metadata)) {
      return false;
    }
    if (!job.unchanged && StoresOnce()) {
      const auto [stored, first] = storedAt_.try_emplace({job.encoded.sha1, job.encoded.size}, entry.devicePath);
      if (!first) {
        return InsertShared(entry, metadata, job.encoded, stored->second);
      }
    }
    if (!Check(inserter_.AddFile(entry.hostPath, entry.devicePath, metadata, job.encoded.sha1, job.encoded.size,
                                 content)) ||
        (!job.deltaBaseSha1.empty() && !Check(inserter_.AddContentDelta(entry.devicePath, job.deltaBaseSha1)))) {
      return false;
    }
    ++summary_.files;
    summary_.binaryDeltas += job.deltaBaseSha1.empty() ? 0 : 1;
    if (job.unchanged) {
      ++summary_.unchanged;
    } else {
      summary_.contentBytes += job.encoded.size;
      summary_.compressedBytes += content.Size();
    }
    job.content.reset();  // removes a temporary file now
    if (summary_.files % kProgressInterval == 0) {
      Report(summary_.contentBytes, false);
    }
    return true;
  }

  // A file whose content the row of source holds already.
  [[nodiscard]] bool InsertShared(const TreeEntry& entry, const format::EntryMetadata& metadata,
                                  const EncodedFile& encoded, const std::string& source) {
    if (!Check(inserter_.AddSharedFile(entry.devicePath, metadata, encoded.sha1, encoded.size, source))) {
      return false;
    }
    ++summary_.shared;
    CountFile(encoded.size);
    return true;
  }

  // The group's streams, then its members' rows in walk order; a member
  // whose content an earlier row holds refers to that row instead.
  [[nodiscard]] bool InsertGroup(FileJob& job) {
    if (!job.ok) {
      error_ = job.error;
      return false;
    }
    ContentGroup& group = *job.group;
    // Which members hold content no earlier row does: only their streams go in.
    std::vector<const std::string*> earlier(group.members.size(), nullptr);
    bool used[kGroupKindCount] = {};
    for (size_t m = 0; m < group.members.size(); ++m) {
      const GroupMember& member = group.members[m];
      const auto [stored, first] =
          storedAt_.try_emplace({member.encoded.sha1, member.encoded.size}, member.entry.devicePath);
      earlier[m] = first ? nullptr : &stored->second;
      used[member.stream] = used[member.stream] || first;
    }
    sqlite3_int64 ids[kGroupKindCount] = {};
    for (size_t i = 0; i < kGroupKindCount; ++i) {
      if (used[i] && !Check(inserter_.AddContentGroup(group.streams[i], ids[i]))) {
        return false;
      }
      summary_.compressedBytes += used[i] ? group.streams[i].size() : 0;
    }
    for (size_t m = 0; m < group.members.size(); ++m) {
      const GroupMember& member = group.members[m];
      format::EntryMetadata metadata;
      if (!Metadata(member.entry, metadata)) {
        return false;
      }
      if (earlier[m] != nullptr) {
        if (!InsertShared(member.entry, metadata, member.encoded, *earlier[m])) {
          return false;
        }
        continue;
      }
      if (!Check(inserter_.AddGroupedFile(member.entry.devicePath, metadata, member.encoded.sha1, member.encoded.size,
                                          ids[member.stream], member.offset))) {
        return false;
      }
      ++summary_.grouped;
      CountFile(member.encoded.size);
    }
    job.group.reset();
    return true;
  }

  void CountFile(uint64_t size) {
    ++summary_.files;
    summary_.contentBytes += size;
    if (summary_.files % kProgressInterval == 0) {
      Report(summary_.contentBytes, false);
    }
  }

  [[nodiscard]] bool Check(bool ok) {
    if (!ok) {
      error_ = inserter_.Error();
    }
    return ok;
  }

  // What the tree says of entry (its attributes read by path, never
  // through a link), with the overrides applied.
  [[nodiscard]] bool Metadata(const TreeEntry& entry, format::EntryMetadata& metadata) {
    if (!ReadEntryMetadata(entry, -1, metadata, error_)) {
      return false;
    }
    overrides_.Apply(entry, metadata);
    return true;
  }

  // A later path of an inode already stored: one inode has one mode and
  // owner, so a device-table line of its own cannot apply.
  [[nodiscard]] bool InsertHardLink(const TreeEntry& entry, const std::string& firstPath) {
    format::EntryMetadata unused;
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

  // Within files: every progressBytes of content read by the workers.
  void ReportWithin(uint64_t bytesRead) {
    if (bytesRead > bytesAtReport_) {
      Report(bytesRead, false);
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
  const size_t filesInFlightLimit_;
  const uint64_t heldBytesLimit_;
  DatabaseInserter inserter_;
  DbBuildSummary summary_;
  bool progressShown_ = false;
  uint64_t bytesAtReport_ = 0;
  size_t filesInFlight_ = 0;
  std::string error_;
  MetadataOverrides overrides_;
  TreeExcludes excludes_;
  HardLinkGroups hardLinks_;
  SkippedEntries skipped_;
  std::deque<PendingRow> pending_;
  std::unique_ptr<ContentGroup> openGroup_;  // small files walked, not yet submitted
  // The path of the first row holding each content, by SHA-1 and size.
  std::map<std::pair<std::string, uint64_t>, std::string> storedAt_;
  // After pending_, so that the workers stop before the jobs they hold go.
  EncodeWorkers workers_;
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
  if (rootStat.st_uid != 0 && !options.allRoot && !options.keepOwners) {
    error = NotRootsTreeText(rootfs, rootStat.st_uid);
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

  if (!CheckExcludePatterns(options.excludes, error)) {
    return false;
  }

  // The temporary files beside the output would otherwise be walked too.
  if (IsInsideTree(rootfs, outputPath)) {
    error = "cannot write " + outputPath + " inside the tree it describes (" + rootfs + ")";
    return false;
  }

  // Declared first, so that it outlives the temporary it guards.
  std::unique_ptr<InterruptCleanup> interrupt;
  norv::io::AtomicFile output;
  const auto makeTemporary = [&output, &outputPath](std::string& made) {
    made = outputPath;
    return output.Create(outputPath, 0644);
  };
  if (!InterruptCleanup::MakeRegistered(InterruptCleanup::Removal::kTemporariesOf, makeTemporary, interrupt)) {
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
