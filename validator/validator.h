#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/atomic_file.h"
#include "common/unique_fd.h"
#include "validator/blob_source.h"
#include "validator/content_deltas.h"
#include "validator/content_lookup.h"
#include "validator/database_format.h"
#include "validator/finding.h"
#include "validator/path_lookup.h"
#include "validator/recorded_metadata.h"
#include "validator/recorded_schema.h"

namespace norv::upgrader {

// The state of one validation-and-repair run over a package database
// (docs/database.md). The validation passes record each difference as a
// finding (its path, what differs, the repair it needs), in the order they
// meet them; the repair passes mark each finding repaired or failed, so
// whatever stays open afterwards is what could not be repaired. The lists
// (DirsToCreate and the others) are views of the open findings of one
// repair. The database connection is used, not owned.
//
// A database of ours (its header's mark, validator/database_format.h) that
// records owners, twelve-bit modes, extended attributes or hard links
// (format/database_schema.h) is checked for them too; any other database is
// read for the basic columns alone. Each
// differing entry still gets exactly one finding: a mode that differs alone
// goes on the permission lists; a wrong owner, group or attribute puts the
// entry on the attribute list, whose repair sets owner, mode and attributes
// together in that order; a hard link that is missing, split into a copy or
// left behind by a rewrite of its file goes on the hard-link list.
class Validator {
 public:
  Validator(sqlite3* db, bool debug);

  ~Validator() = default;
  Validator(const Validator&) = delete;
  Validator& operator=(const Validator&) = delete;

  void Debug(bool debug) { debug_ = debug; }
  [[nodiscard]] bool Debug() const { return debug_; }

  // Estimated bytes the file writes need beyond what the replaced files free;
  // saturates at 4294967295.
  [[nodiscard]] uint32_t SpaceRequired() const { return extraSpaceRequired_; }
  // The most bytes of old content that stand beside their replacements at
  // one time: the largest old copy (OldCopyBytes) among the files put on the
  // write list, 0 when none replaces a file. The space rule adds it to
  // SpaceRequired, and the write batch holds no more than it.
  [[nodiscard]] uint64_t OldCopiesHeld() const { return oldCopiesHeld_; }

  // Reads the database's mark, once; the passes read it themselves when it
  // has not been read. False, with why, as ReadDatabaseFormat.
  [[nodiscard]] bool ReadFormat(std::string& why);
  // Whether the database carries our mark (false before ReadFormat).
  [[nodiscard]] bool OurFormat() const { return format_ == DatabaseFormat::kOurs; }
  // Whether the database may hold the records of format version 2 (ours,
  // marked 2 or later).
  [[nodiscard]] bool FormatTwo() const { return OurFormat() && formatVersion_ >= 2; }
  // The version of our format (0 for another builder's database, or before
  // ReadFormat).
  [[nodiscard]] int FormatVersion() const { return formatVersion_; }
  // Whether rows may keep their content elsewhere than in their own blob
  // (marked, version 2 or later).
  [[nodiscard]] bool StoresContentOnce() const { return OurFormat() && formatVersion_ >= 2; }

  // Run summary to syslog: the counters, then one line per non-empty list.
  void Report() const;
  // True when every pending list is empty.
  [[nodiscard]] bool Complete() const;

  // Validation: each reads its whole table (paths matching prefix under SQL
  // LIKE, when given) and lists what differs. False when the query cannot be
  // prepared, returns too few columns, or a step fails.
  [[nodiscard]] bool ValidateDirectories();
  [[nodiscard]] bool ValidateFiles(const std::string& prefix = std::string());
  [[nodiscard]] bool ValidateLinks(const std::string& prefix = std::string());

  // Repair: each works through its lists (paths beginning with prefix, byte
  // for byte, when given). False only when the database fails a lookup.
  [[nodiscard]] bool RepairDirectories();
  [[nodiscard]] bool RepairFiles(const std::string& prefix = std::string());
  [[nodiscard]] bool RepairLinks(const std::string& prefix = std::string());

  // The paths of a delta's removed table (format version 2) that stand on
  // the device, each reached without following any link: listed by
  // ValidateRemoved, removed by RemoveDropped after the repair, deepest
  // first, a folder only when empty (else kept, and not counted as a
  // change). A path beneath a link is not the entry it names and is left.
  // False only when the database fails.
  [[nodiscard]] bool ValidateRemoved();
  [[nodiscard]] bool RemoveDropped();
  [[nodiscard]] std::vector<std::string> EntriesToRemove() const { return Pending(Repair::kRemove); }

  // The content bytes of the files put on the write list.
  [[nodiscard]] uint64_t BytesToWrite() const { return bytesToWrite_; }

  // Called by the repair passes as they go: once per entry handled, with
  // the content bytes it wrote. Each call hands the totals so far to
  // observer, when one is set (it is not owned).
  struct RepairProgress {
    uint64_t entries = 0;
    uint64_t bytes = 0;
  };
  class ProgressObserver {
   public:
    virtual ~ProgressObserver() = default;
    virtual void Progressed(const RepairProgress& progress) = 0;
  };
  void ObserveProgress(ProgressObserver* observer) { observer_ = observer; }
  [[nodiscard]] const RepairProgress& Progress() const { return progress_; }

  // Every difference the validation found, in the order found, with its
  // state.
  [[nodiscard]] const std::vector<Finding>& Findings() const { return findings_; }
  // The paths of the open findings of repair, in the order found.
  [[nodiscard]] std::vector<std::string> Pending(Repair repair) const;
  [[nodiscard]] size_t PendingCount(Repair repair) const;

  [[nodiscard]] std::vector<std::string> DirsToCreate() const { return Pending(Repair::kCreateDirectory); }
  [[nodiscard]] std::vector<std::string> DirPermsToRepair() const { return Pending(Repair::kDirectoryBits); }
  [[nodiscard]] std::vector<std::string> FilesToWrite() const { return Pending(Repair::kWriteFile); }
  [[nodiscard]] std::vector<std::string> FilePermsToRepair() const { return Pending(Repair::kFileBits); }
  [[nodiscard]] std::vector<std::string> LinksToCreate() const { return Pending(Repair::kCreateLink); }
  // Directories, files and links whose owner, group or attributes differ,
  // in the order they were found (directories, files, links).
  [[nodiscard]] std::vector<std::string> AttributesToRepair() const;
  [[nodiscard]] std::vector<std::string> DirAttributesToRepair() const { return Pending(Repair::kDirectoryAttributes); }
  [[nodiscard]] std::vector<std::string> FileAttributesToRepair() const { return Pending(Repair::kFileAttributes); }
  [[nodiscard]] std::vector<std::string> LinkAttributesToRepair() const { return Pending(Repair::kLinkAttributes); }
  // files paths that must become another name of their hardlinks file.
  [[nodiscard]] std::vector<std::string> HardLinksToMake() const { return Pending(Repair::kMakeHardLink); }
  [[nodiscard]] uint32_t EntriesChecked() const { return entriesChecked_; }
  [[nodiscard]] uint32_t UpdatesRequired() const { return updatesRequired_; }
  // Why a repair pass could not fix path, when it told (the first reason
  // given for any of its findings); empty otherwise.
  [[nodiscard]] std::string RepairFailure(const std::string& path) const;

  // Called before validation: the entry at path is to be left alone. It goes
  // on no other list and no pass touches it; it stays pending, so the run
  // cannot end complete, and reason is its repair failure. The line saying
  // so goes to standard output.
  void RefuseEntry(const std::string& path, const std::string& reason);
  [[nodiscard]] std::vector<std::string> EntriesRefused() const { return Pending(Repair::kRefuse); }

 private:
  // Which records the database holds, read once (none unless it is of our
  // format). False when the mark or the schema cannot be read.
  [[nodiscard]] bool LoadSchema();
  // The bits of an existing entry: the twelve of mode when recorded, else
  // perm's nine as VerifyPermissions checks them.
  [[nodiscard]] bool BitsMatch(const std::string& path, uint32_t perm, const RecordedMetadata& metadata) const;
  // Records on the finding just added for path's bits what they should be
  // and what they are.
  void NoteBits(const std::string& path, uint32_t perm, const RecordedMetadata& metadata);

  // One row of the files scan; false when a lookup of its attributes or
  // hard links fails. Hard links found in place are added to linked as
  // (path, file).
  [[nodiscard]] bool ValidateFileRow(sqlite3_stmt* row, PathLookup& xattrs, PathLookup& groups,
                                     std::vector<std::pair<std::string, std::string>>& linked);
  // Lists again each of linked whose file is to be written.
  void RelinkRewrittenFiles(const std::vector<std::pair<std::string, std::string>>& linked);
  void ClassifyDirectory(const std::string& path, uint32_t perm, const RecordedMetadata& metadata);
  // shared: the file has other names it must not have, so it is written
  // anew whatever its content; namesListed: the database lists its other
  // names, so a change of its bits or owner may reach them.
  void ClassifyFile(const std::string& path, uint32_t perm, const std::string& sha1sum, uint32_t size,
                    const RecordedMetadata& metadata, bool shared, bool namesListed);
  // True when path already is another name of file.
  [[nodiscard]] bool ClassifyHardLink(const std::string& path, const std::string& file);
  void ClassifyLink(const std::string& path, const std::string& target, const RecordedMetadata& metadata);
  // The finding added, nullptr for a refused path (valid until the next).
  Finding* AddFinding(const std::string& path, Difference kind, Repair repair);
  // Whether an open finding of repair is at path.
  [[nodiscard]] bool IsPending(Repair repair, const std::string& path) const;
  void AddExtraSpace(uint32_t bytes);
  // Records a file to write (size bytes of content), and its old copy into
  // OldCopiesHeld.
  void AddFileToWrite(const std::string& path, Difference kind, uint64_t size);
  // Keeps the first reason given for finding, with errno's text when
  // withErrno.
  void NoteRepairFailure(Finding& finding, const std::string& reason, bool withErrno);
  // One entry handled by a repair pass, having written bytes of content.
  void NoteProgress(uint64_t bytes);

  [[nodiscard]] bool CreateDirectories();
  [[nodiscard]] bool RepairDirectoryPermissions();
  [[nodiscard]] bool WriteFiles(const std::string& prefix);
  // Whether the file whose replacement file was decoded still stands at the
  // finding's path as the validation saw it (the replacement keeps its
  // owner); notes why not.
  [[nodiscard]] bool TargetAsSeen(Finding& finding, const io::AtomicFile& file);
  // Decodes a files row's content, as lookup located it, into file beside
  // the finding's path: its xz stream (or group's), or with isDelta a
  // binary delta in the row's own blob applied to the file there
  // (OpenDeltaSource). The first reason for a failure is noted.
  [[nodiscard]] bool DecodeContent(Finding& finding, ContentLookup& lookup, const ContentLookup::Located& content,
                                   bool isDelta, const DeltaRecord& delta, uint32_t perm, uint32_t size,
                                   io::AtomicFile& file, uint64_t& decoded);
  // Opens the file the finding's delta applies to (its path itself, never
  // through a link) when it is the object the validation saw and holds the
  // delta's base SHA-1, and the delta is of a kind this validator applies;
  // notes why not.
  [[nodiscard]] bool OpenDeltaSource(Finding& finding, const DeltaRecord& delta, io::UniqueFd& fd);
  // Marks each batched write (finding index, the file it put in place)
  // repaired or failed as placed tells.
  void SettleWrites(const std::vector<std::pair<size_t, SeenObject>>& batched, const std::vector<bool>& placed);
  [[nodiscard]] bool RepairFilePermissions(const std::string& prefix);
  [[nodiscard]] bool RepairDirectoryAttributes();
  [[nodiscard]] bool RepairFileAttributes(const std::string& prefix);
  // Owner, mode and attributes of the directories or files of repair, each
  // looked up again with sql (perm, then the recorded columns).
  [[nodiscard]] bool RepairAttributes(Repair repair, const std::string& prefix, const std::string& sql);
  // One sweep over the open findings of repair within prefix, in order:
  // handle(finding) tells the outcome, and the finding's state follows it.
  // A database failure ends the sweep with false.
  template <typename Handle>
  [[nodiscard]] bool Sweep(Repair repair, const std::string& prefix, Handle handle);
  [[nodiscard]] bool RepairLinkAttributes(const std::string& prefix);
  [[nodiscard]] bool MakeHardLinks(const std::string& prefix);
  // The file a hard link must become another name of: the one a write of
  // this run put at file, else the one the validation saw (validated).
  [[nodiscard]] const SeenObject& FileToLinkTo(const std::string& file, const SeenObject& validated) const;
  // Notes that a symbolic link stood at path when the validation listed path
  // for a change of its bits, owner or attributes.
  void NoteLinkedEntry(const std::string& path);
  // Opens the finding's directory or regular file for such a change. A link
  // at its path itself is followed only where the validation met one, only when
  // root made it (as the walk's links); any other link there is never acted
  // through. What is opened must be the object the validation saw (compared
  // by fstat, CheckSeen): else the entry stays open with the reason.
  [[nodiscard]] bool OpenEntry(Finding& finding, io::UniqueFd& fd);
  // Sets and checks the bits of the finding's directory or regular file
  // (opened by OpenEntry); explains a failure on standard output with the
  // given text for bits that stay wrong.
  [[nodiscard]] bool ApplyPermissions(Finding& finding, WantedBits wanted, const char* stillWrongText);
  // Sets owner, bits and attributes of the finding's directory or regular
  // file (opened by OpenEntry; a FIFO is never opened for reading), and
  // checks them; explains a failure on standard output.
  [[nodiscard]] bool ApplyMetadata(Finding& finding, uint32_t perm, const RecordedMetadata& metadata);
  // The recorded metadata of the row the lookup stands on (its own columns
  // from first on), with its attributes through xattrs (when given and the
  // database lists them). False when the database fails.
  [[nodiscard]] bool RowMetadata(PathLookup& lookup, PathLookup* xattrs, const std::string& path, int first,
                                 bool withMode, RecordedMetadata& metadata) const;

  bool debug_;
  std::vector<Finding> findings_;
  uint32_t reasonsGiven_ = 0;
  DatabaseFormat format_ = DatabaseFormat::kPlain;
  int formatVersion_ = 0;
  bool formatRead_ = false;
  std::set<std::string> refused_;
  RecordedSchema schema_;
  ContentDeltas deltas_;  // read with the schema
  bool schemaRead_ = false;
  uint32_t entriesChecked_ = 0;
  uint32_t updatesRequired_ = 0;
  uint32_t extraSpaceRequired_ = 0;
  uint64_t oldCopiesHeld_ = 0;
  // Entries at which the validation met a link (what it led to is the
  // finding's seen object).
  std::set<std::string> linkedEntries_;
  uint64_t bytesToWrite_ = 0;
  RepairProgress progress_;
  ProgressObserver* observer_ = nullptr;
  sqlite3* db_;
};

}  // namespace norv::upgrader
