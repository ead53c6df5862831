// The repair passes: work through the pending lists, fix each entry from its
// database row, and drop it from its list once the fix is confirmed.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/atomic_file.h"
#include "common/fdio.h"
#include "common/fsutils.h"
#include "common/safe_path.h"
#include "format/binary_delta.h"
#include "format/database_schema.h"
#include "validator/compressed_writer.h"
#include "validator/content_deltas.h"
#include "validator/content_lookup.h"
#include "validator/delta_writer.h"
#include "validator/file_hash.h"
#include "validator/log.h"
#include "validator/path_lookup.h"
#include "validator/recorded_metadata.h"
#include "validator/seen_object.h"
#include "validator/validator.h"
#include "validator/write_batch.h"

namespace norv::upgrader {
namespace {

// The length of a row's own content blob (0 when its content is kept
// elsewhere), as the debug log has always given it.
uint32_t OwnBlobLength(const ContentLookup::Located& content) {
  return content.blob != nullptr ? content.blob->Length() : 0u;
}

bool InPrefix(const std::string& path, const std::string& prefix) {
  return path.compare(0, prefix.size(), prefix) == 0;
}

// The outcome of handling one entry: repaired, tried and failed, left for
// later (no row, or it waits for another entry), or the database failed.
enum class Outcome { kRepaired, kFailed, kPending, kDatabaseFailed };

// The outcome of looking up an entry's row.
enum class Lookup { kFound, kNoRow, kDatabaseFailed };

// What an entry whose row was not found comes to: it stays pending when
// there is no row, and ends the pass when the database failed.
Outcome WithoutRow(Lookup looked) { return looked == Lookup::kNoRow ? Outcome::kPending : Outcome::kDatabaseFailed; }

// Whether the open finding is one of repair's within prefix.
bool Handles(const Finding& finding, Repair repair, const std::string& prefix) {
  return finding.repair == repair && finding.Open() && InPrefix(finding.path, prefix);
}

// Checks the decoded temporary against its digest and gives it the row's
// owner (unrecorded: the owner of the file it replaces), bits and
// attributes, in that order and all through descriptors, before it is
// renamed into place; bitsConfirmed tells whether all of them read back as
// the row's, and made is the file that will stand at path. Explains a
// failure on standard output.
bool PrepareReplacement(io::AtomicFile& file, const std::string& path, const std::string& sha1sum, uint32_t perm,
                        const RecordedMetadata& metadata, bool debug, bool& bitsConfirmed, SeenObject& made) {
  io::UniqueFd written;
  struct stat temporary {};
  if (!file.OpenTemporary(written) || ::fstat(written.Get(), &temporary) != 0 ||
      !VerifyOpenFileHash(written.Get(), path, sha1sum, debug)) {
    PrintLine("Failed to verify " + path);
    return false;
  }
  made = SeenFrom(temporary, true);
  // A file rewritten over an existing one keeps who owns it; anything else
  // at the path (a link, nothing) gives no owner to keep.
  struct stat old {};
  const bool keepOwner = file.TargetStatus(old) && S_ISREG(old.st_mode);
  if (metadata.Any()) {
    RecordedMetadata kept = metadata;
    if (!kept.uid && keepOwner) {
      kept.uid = old.st_uid;
    }
    if (!kept.gid && keepOwner) {
      kept.gid = old.st_gid;
    }
    // Through the descriptor the digest was read from: the temporary is
    // opened once for both.
    bitsConfirmed = ApplyRecorded(written.Get(), kept, BitsOf(perm, metadata));
    return true;
  }
  const uid_t owner = keepOwner ? old.st_uid : static_cast<uid_t>(-1);
  const gid_t group = keepOwner ? old.st_gid : static_cast<gid_t>(-1);
  struct stat now {};
  if (!io::SetOwnerAndMode(written.Get(), owner, group, static_cast<mode_t>(perm & 07777)) ||
      ::fstat(written.Get(), &now) != 0) {
    ReportFailedWrite(path);
    return false;
  }
  bitsConfirmed = (now.st_mode & 0777) == perm;
  return true;
}

// The row of path with at least columns result columns, readable through
// lookup.Row() when found. kDatabaseFailed when the lookup failed or the row
// is too short.
Lookup LookUpRow(PathLookup& lookup, const std::string& path, int columns) {
  bool found = false;
  if (!lookup.Find(path, found)) {
    return Lookup::kDatabaseFailed;
  }
  if (!found) {
    return Lookup::kNoRow;
  }
  if (lookup.ColumnCount() < columns) {
    Log(LOG_DEBUG, "Not enough columns returned\n");
    return Lookup::kDatabaseFailed;
  }
  return Lookup::kFound;
}

// The dirs row of path: as LookUpRow, with perm set. A row without columns
// is handled with perm 0 after missingColumnText.
Lookup LookUpDirectoryPerm(PathLookup& lookup, const std::string& path, const char* missingColumnText, uint32_t& perm) {
  if (const Lookup looked = LookUpRow(lookup, path, 0); looked != Lookup::kFound) {
    return looked;
  }
  perm = 0;
  if (lookup.ColumnCount() < 1) {
    PrintLine(missingColumnText);
  } else {
    perm = ColumnUint32(lookup.Row(), 0);
  }
  return Lookup::kFound;
}

}  // namespace

template <typename Handle>
bool Validator::Sweep(Repair repair, const std::string& prefix, Handle handle) {
  // Repairs add no findings: the references stay valid.
  for (Finding& finding : findings_) {
    if (!Handles(finding, repair, prefix)) {
      continue;
    }
    const Outcome outcome = handle(finding);
    NoteProgress(0);
    switch (outcome) {
      case Outcome::kRepaired:
        finding.state = FindingState::kRepaired;
        break;
      case Outcome::kFailed:
        finding.state = FindingState::kFailed;
        break;
      case Outcome::kPending:
        break;
      case Outcome::kDatabaseFailed:
        return false;
    }
  }
  return true;
}

// I2: a link is acted through only where validation met it, made by root, to the same object.
bool Validator::OpenEntry(Finding& finding, io::UniqueFd& fd) {
  const std::string& path = finding.path;
  const bool directory = finding.type == EntryType::kDirectory;
  const bool linked = linkedEntries_.count(path) != 0;
  io::UniqueFd opened;
  if (!linked) {
    // No link was there: one planted since, or a component swapped on the
    // way, is never acted through.
    if (!(directory ? io::OpenDirectoryNoFollow(path, opened) : io::OpenRegularFileNoFollow(path, opened))) {
      return false;
    }
  } else if (!(directory ? io::OpenDirectoryFollowingTrusted(path, opened)
                         : io::OpenRegularFileFollowingTrusted(path, opened))) {
    if (errno == EPERM) {
      NoteRepairFailure(finding,
                        "a link that another user owns stands at or above the path; only links root owns are followed",
                        false);
    }
    return false;
  }
  // A name of another object can be renamed over the entry at any time
  // since the validation: only the object it saw is changed.
  struct stat st {};
  if (::fstat(opened.Get(), &st) != 0) {
    return false;
  }
  const SeenCheck check = finding.seen.known ? CheckSeen(st, finding.seen) : SeenCheck::kOtherObject;
  if (check != SeenCheck::kSame) {
    const bool ledElsewhere = linked && check == SeenCheck::kOtherObject;
    NoteRepairFailure(
        finding, ledElsewhere ? "the link at the path leads elsewhere than at the validation" : SeenCheckReason(check),
        false);
    return false;
  }
  fd = std::move(opened);
  return true;
}

bool Validator::ApplyMetadata(Finding& finding, uint32_t perm, const RecordedMetadata& metadata) {
  io::UniqueFd fd;
  if (!OpenEntry(finding, fd) || !ApplyRecorded(fd.Get(), metadata, BitsOf(perm, metadata))) {
    PrintLine("Failed to repair owner or attributes on " + finding.path);
    return false;
  }
  return true;
}

bool Validator::ApplyPermissions(Finding& finding, WantedBits wanted, const char* stillWrongText) {
  const std::string& path = finding.path;
  // Changed and checked through the one descriptor opened.
  io::UniqueFd fd;
  const bool opened = OpenEntry(finding, fd);
  if (!opened || ::fchmod(fd.Get(), static_cast<mode_t>(wanted.bits)) != 0) {
    PrintLine("Unable to repair permissions on " + path);
  }
  struct stat st {};
  if (!opened || ::fstat(fd.Get(), &st) != 0) {
    if (debug_) {
      PrintLine("Unable to stat " + path);
    }
    PrintLine(stillWrongText + path);
    return false;
  }
  const uint32_t actual = st.st_mode & wanted.mask;
  if (actual != wanted.bits) {
    if (debug_) {
      PrintLine("Expected permissions " + std::to_string(wanted.bits));
      PrintLine("Actual permissions " + std::to_string(actual));
    }
    PrintLine(stillWrongText + path);
    return false;
  }
  return true;
}

bool Validator::RowMetadata(PathLookup& lookup, PathLookup* xattrs, const std::string& path, int first, bool withMode,
                            RecordedMetadata& metadata) const {
  if (!schema_.Any() || lookup.ColumnCount() < first + (withMode ? 3 : 2)) {
    metadata = RecordedMetadata();
    return true;
  }
  RecordedMetadata read = ReadRecorded(lookup.Row(), first, withMode);
  if (xattrs != nullptr && schema_.xattrs) {
    if (!LoadXattrs(*xattrs, path, read)) {
      return false;
    }
    // Done with it now: a statement left on a row would, when finalized,
    // clear the error text that a later failing lookup leaves for the caller.
    sqlite3_reset(xattrs->Row());
  }
  metadata = std::move(read);
  return true;
}

bool Validator::RepairDirectories() {
  return LoadSchema() && CreateDirectories() && RepairDirectoryPermissions() && RepairDirectoryAttributes();
}

bool Validator::CreateDirectories() {
  const std::string sql = schema_.DirectoryLookup();
  PathLookup lookup(db_, sql.c_str());
  PathLookup xattrs(db_, format::kEntryXattrs);
  return Sweep(Repair::kCreateDirectory, std::string(), [&](Finding& finding) {
    const std::string& path = finding.path;
    uint32_t perm = 0;
    if (const Lookup looked = LookUpDirectoryPerm(lookup, path, "Directory creation requires permissions", perm);
        looked != Lookup::kFound) {
      return WithoutRow(looked);
    }
    RecordedMetadata metadata;
    if (!RowMetadata(lookup, &xattrs, path, 1, true, metadata)) {
      return Outcome::kDatabaseFailed;
    }
    // One level only: parents come earlier in the list.
    io::UniqueFd parent;
    std::string leaf;
    if (!io::OpenParentDirectory(path, parent, leaf) ||
        ::mkdirat(parent.Get(), leaf.c_str(), static_cast<mode_t>(perm)) != 0) {
      NoteRepairFailure(finding, "cannot create the directory", true);
      PrintLine("ERROR: Unable to create " + path);
      return Outcome::kFailed;
    }
    struct stat made {};
    if (::fstatat(parent.Get(), leaf.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(made.st_mode)) {
      finding.seen = SeenFrom(made, false);
    }
    if (debug_) {
      PrintLine("Created " + path);
    }
    // mkdir's mode lost the umask bits; the database's bits are exact.
    if (metadata.Any()
            ? !ApplyMetadata(finding, perm, metadata)
            : !ApplyPermissions(finding, BitsOf(perm, metadata), "ERROR: Unable to set correct permissions for  ")) {
      NoteRepairFailure(finding, "the directory was made, but its permissions could not be set", false);
      // What differs there now is the bits of a directory this pass made.
      finding.kind = Difference::kBits;
      return Outcome::kFailed;
    }
    return Outcome::kRepaired;
  });
}

bool Validator::RepairDirectoryPermissions() {
  const std::string sql = schema_.DirectoryLookup();
  PathLookup lookup(db_, sql.c_str());
  return Sweep(Repair::kDirectoryBits, std::string(), [&](Finding& finding) {
    const std::string& path = finding.path;
    uint32_t perm = 0;
    if (const Lookup looked = LookUpDirectoryPerm(lookup, path, "Correct permissions are required", perm);
        looked != Lookup::kFound) {
      return WithoutRow(looked);
    }
    RecordedMetadata metadata;
    if (!RowMetadata(lookup, nullptr, path, 1, true, metadata)) {
      return Outcome::kDatabaseFailed;
    }
    if (!ApplyPermissions(finding, BitsOf(perm, metadata), "ERROR: Unable to set correct permissions for  ")) {
      return Outcome::kFailed;
    }
    if (debug_) {
      PrintLine("Correctly repaired permissions on " + path);
    }
    return Outcome::kRepaired;
  });
}

bool Validator::RepairDirectoryAttributes() {
  return RepairAttributes(Repair::kDirectoryAttributes, std::string(), schema_.DirectoryLookup());
}

bool Validator::RepairAttributes(Repair repair, const std::string& prefix, const std::string& sql) {
  PathLookup lookup(db_, sql.c_str());
  PathLookup xattrs(db_, format::kEntryXattrs);
  return Sweep(repair, prefix, [&](Finding& finding) {
    const std::string& path = finding.path;
    if (const Lookup looked = LookUpRow(lookup, path, 1); looked != Lookup::kFound) {
      return WithoutRow(looked);
    }
    const uint32_t perm = ColumnUint32(lookup.Row(), 0);
    RecordedMetadata metadata;
    if (!RowMetadata(lookup, &xattrs, path, 1, true, metadata)) {
      return Outcome::kDatabaseFailed;
    }
    if (!ApplyMetadata(finding, perm, metadata)) {
      return Outcome::kFailed;
    }
    if (debug_) {
      PrintLine("Repaired owner and attributes on " + path);
    }
    return Outcome::kRepaired;
  });
}

bool Validator::RepairFiles(const std::string& prefix) {
  // Hard links last: each is made once its file is in place.
  return LoadSchema() && WriteFiles(prefix) && RepairFilePermissions(prefix) && RepairFileAttributes(prefix) &&
         MakeHardLinks(prefix);
}

bool Validator::TargetAsSeen(Finding& finding, const io::AtomicFile& file) {
  if (!finding.seen.known) {
    return true;  // nothing was there: the write makes the file
  }
  struct stat there {};
  const SeenCheck check = file.TargetStatus(there) ? CheckSeen(there, finding.seen) : SeenCheck::kOtherObject;
  if (check != SeenCheck::kSame) {
    NoteRepairFailure(finding, SeenCheckReason(check), false);
    return false;
  }
  return true;
}

bool Validator::WriteFiles(const std::string& prefix) {
  const std::string byRowid = schema_.FileWriteLookup(true);
  const std::string whole = schema_.FileWriteLookup(false);
  ContentLookup lookup(db_, byRowid.c_str(), whole.c_str());
  std::string why;
  if (StoresContentOnce() && !lookup.ReadStoredContent(why)) {
    Log(LOG_DEBUG, "SQL Error: %s\n", why.c_str());
    return false;
  }
  PathLookup xattrs(db_, format::kEntryXattrs);
  // Indexed by finding: the batch tells which of them it put in place.
  std::vector<bool> placed(findings_.size(), false);
  // The findings batched, with the file each will put in place.
  std::vector<std::pair<size_t, SeenObject>> batched;
  WriteBatch batch(oldCopiesHeld_, debug_);

  bool databaseOk = true;
  for (size_t i = 0; i < findings_.size(); ++i) {
    Finding& finding = findings_[i];
    if (!Handles(finding, Repair::kWriteFile, prefix)) {
      continue;
    }
    const std::string& path = finding.path;
    const Lookup looked = LookUpRow(lookup.Rows(), path, 3);
    if (looked == Lookup::kDatabaseFailed) {
      databaseOk = false;
      break;
    }
    if (looked == Lookup::kNoRow) {
      continue;
    }
    sqlite3_stmt* row = lookup.Rows().Row();
    uint32_t perm = ColumnUint32(row, 0);
    std::string sha1sum = ColumnText(row, 1);
    uint64_t size = ColumnSize(row, 3);
    // The metadata first: reading the content may move the lookup off its row.
    RecordedMetadata metadata;
    ContentLookup::Located content;
    bool isDelta = false;
    DeltaRecord delta;
    if (!RowMetadata(lookup.Rows(), &xattrs, path, 4, true, metadata) || !lookup.Locate(path, content) ||
        !deltas_.Find(path, isDelta, delta)) {
      databaseOk = false;
      break;
    }
    // A temporary that will replace a file stands beside the old copy until
    // its rename: the batch keeps the old copies it holds within the room
    // the space rule reserved for them.
    const uint64_t oldCopy = OldCopyBytes(path);
    if (batch.MustFlushBefore(oldCopy)) {
      batch.Flush(placed);
    }
    if (debug_) {
      Log(LOG_DEBUG, "Attempting to write %s with fileLength %u\n", path.c_str(), OwnBlobLength(content));
    }
    auto file = std::make_unique<io::AtomicFile>();
    uint64_t decoded = 0;
    // Content longer than the row's size fails here, before it reaches the disk.
    const bool decodedWhole =
        DecodeContent(finding, lookup, content, isDelta, delta, perm, static_cast<uint32_t>(size), *file, decoded);
    NoteProgress(decoded);
    if (!decodedWhole) {
      NoteRepairFailure(finding, "the new content could not be decoded and written", false);
      finding.state = FindingState::kFailed;
      ReportFailedWrite(path);
      continue;
    }
    if (!TargetAsSeen(finding, *file)) {
      finding.state = FindingState::kFailed;
      ReportFailedWrite(path);
      continue;  // the temporary goes with file, whatever is there stays
    }
    bool bitsConfirmed = false;
    SeenObject made;
    if (!PrepareReplacement(*file, path, sha1sum, perm, metadata, debug_, bitsConfirmed, made)) {
      NoteRepairFailure(finding, "the new content could not be verified and prepared", false);
      finding.state = FindingState::kFailed;
      continue;  // the temporary goes with file, the old file stays
    }
    if (!batch.Add(i, std::move(file), bitsConfirmed, oldCopy)) {
      finding.state = FindingState::kFailed;
      ReportFailedWrite(path);
      continue;
    }
    batched.emplace_back(i, made);
  }
  batch.Flush(placed);
  SettleWrites(batched, placed);
  return databaseOk;
}

bool Validator::DecodeContent(Finding& finding, ContentLookup& lookup, const ContentLookup::Located& content,
                              bool isDelta, const DeltaRecord& delta, uint32_t perm, uint32_t size,
                              io::AtomicFile& file, uint64_t& decoded) {
  if (!isDelta) {
    return lookup.Decode(finding.path, perm, content, size, file, decoded);
  }
  // A binary delta is the row's own blob, never content kept elsewhere. The
  // file it applies to is hashed again through the descriptor it is then
  // read from: the validation's look at it may be out of date.
  io::UniqueFd old;
  return content.blob != nullptr && OpenDeltaSource(finding, delta, old) &&
         DecodeDeltaFile(finding.path, perm, old.Get(), *content.blob, size, file, decoded);
}

bool Validator::OpenDeltaSource(Finding& finding, const DeltaRecord& delta, io::UniqueFd& fd) {
  if (delta.method != format::kContentDeltaMethod) {
    NoteRepairFailure(finding, "its content is a delta of a kind this treemend cannot apply", false);
    return false;
  }
  io::UniqueFd opened;
  struct stat now {};
  if (!finding.seen.known || !OpenDeltaBase(finding.path, delta.baseSha1, opened) || ::fstat(opened.Get(), &now) != 0 ||
      CheckSeen(now, finding.seen) != SeenCheck::kSame) {
    NoteRepairFailure(finding, "the file there is no longer the one its delta applies to", false);
    return false;
  }
  fd = std::move(opened);
  return true;
}

void Validator::SettleWrites(const std::vector<std::pair<size_t, SeenObject>>& batched,
                             const std::vector<bool>& placed) {
  for (const auto& [i, made] : batched) {
    findings_[i].state = placed[i] ? FindingState::kRepaired : FindingState::kFailed;
    if (placed[i]) {
      findings_[i].seen = made;  // the file the path holds now, for the hard links to it
    }
  }
}

bool Validator::RepairFilePermissions(const std::string& prefix) {
  const std::string sql = schema_.FileLookup();
  PathLookup lookup(db_, sql.c_str());
  return Sweep(Repair::kFileBits, prefix, [&](Finding& finding) {
    const std::string& path = finding.path;
    if (const Lookup looked = LookUpRow(lookup, path, 1); looked != Lookup::kFound) {
      return WithoutRow(looked);
    }
    uint32_t perm = ColumnUint32(lookup.Row(), 0);
    RecordedMetadata metadata;
    if (!RowMetadata(lookup, nullptr, path, 1, true, metadata)) {
      return Outcome::kDatabaseFailed;
    }
    if (!ApplyPermissions(finding, BitsOf(perm, metadata), "Failed to repair permissions on ")) {
      return Outcome::kFailed;
    }
    if (debug_) {
      PrintLine("Repaired permissions on " + path);
    }
    return Outcome::kRepaired;
  });
}

bool Validator::RepairFileAttributes(const std::string& prefix) {
  return RepairAttributes(Repair::kFileAttributes, prefix, schema_.FileLookup());
}

const SeenObject& Validator::FileToLinkTo(const std::string& file, const SeenObject& validated) const {
  for (const Finding& written : findings_) {
    if (written.repair == Repair::kWriteFile && written.state == FindingState::kRepaired && written.path == file) {
      return written.seen;
    }
  }
  return validated;
}

bool Validator::MakeHardLinks(const std::string& prefix) {
  PathLookup lookup(db_, format::kHardLinkFile);
  return Sweep(Repair::kMakeHardLink, prefix, [&](Finding& finding) {
    const std::string& path = finding.path;
    if (const Lookup looked = LookUpRow(lookup, path, 1); looked != Lookup::kFound) {
      return WithoutRow(looked);
    }
    const std::string file = ColumnText(lookup.Row(), 0);
    // Linked to a file that is still to be written, it would keep the old
    // content: it waits for a later pass.
    if (IsPending(Repair::kWriteFile, file)) {
      return Outcome::kPending;
    }
    // Only to the file the validation saw there, or the one this run wrote:
    // another file renamed over it since is never given a new name.
    const SeenObject& expected = FileToLinkTo(file, finding.seen);
    struct stat wanted {};
    wanted.st_dev = expected.device;
    wanted.st_ino = expected.inode;
    struct stat made {};
    struct stat shared {};
    if (!expected.known || !io::ReplaceWithHardLink(path, file, &wanted)) {
      if (!expected.known || errno == ESTALE) {
        NoteRepairFailure(finding, "another file stands at " + file + " than the validation saw there", false);
      }
      PrintLine("Failed to link " + path + " to " + file);
      return Outcome::kFailed;
    }
    if (::lstat(path.c_str(), &made) != 0 || ::lstat(file.c_str(), &shared) != 0 || made.st_dev != shared.st_dev ||
        made.st_ino != shared.st_ino) {
      PrintLine("Failed to link " + path + " to " + file);
      return Outcome::kFailed;
    }
    if (debug_) {
      PrintLine("Linked " + path + " to " + file);
    }
    return Outcome::kRepaired;
  });
}

bool Validator::RepairLinks(const std::string& prefix) {
  if (!LoadSchema()) {
    return false;
  }
  const std::string sql = schema_.LinkLookup();
  PathLookup lookup(db_, sql.c_str());
  const bool swept = Sweep(Repair::kCreateLink, prefix, [&](Finding& finding) {
    const std::string& path = finding.path;
    if (const Lookup looked = LookUpRow(lookup, path, 1); looked != Lookup::kFound) {
      return WithoutRow(looked);
    }
    std::string target = ColumnText(lookup.Row(), 0);
    RecordedMetadata metadata;
    (void)RowMetadata(lookup, nullptr, path, 1, false, metadata);
    uid_t owner = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
    if (!OwnerIds(metadata, owner, group)) {
      Log(LOG_DEBUG, "ERROR: Unable to create %s\n", path.c_str());
      return Outcome::kFailed;
    }
    if (debug_ && utils::LinkExists(path, debug_)) {
      Log(LOG_DEBUG, "Must remove before recreating %s\n", path.c_str());
    }
    // The new link replaces whatever non-directory stands at path in one
    // rename, so the path is never missing; it has its owner before then.
    if (!io::ReplaceWithSymlink(path, target, owner, group)) {
      NoteRepairFailure(finding, "cannot put the link in place", true);
      Log(LOG_DEBUG, "ERROR: Unable to create %s\n", path.c_str());
      return Outcome::kFailed;
    }
    if (debug_) {
      Log(LOG_DEBUG, "Successfully linked %s to %s\n", path.c_str(), target.c_str());
    }
    return Outcome::kRepaired;
  });
  return swept && RepairLinkAttributes(prefix);
}

bool Validator::RepairLinkAttributes(const std::string& prefix) {
  const std::string sql = schema_.LinkLookup();
  PathLookup lookup(db_, sql.c_str());
  return Sweep(Repair::kLinkAttributes, prefix, [&](const Finding& finding) {
    const std::string& path = finding.path;
    if (const Lookup looked = LookUpRow(lookup, path, 1); looked != Lookup::kFound) {
      return WithoutRow(looked);
    }
    RecordedMetadata metadata;
    (void)RowMetadata(lookup, nullptr, path, 1, false, metadata);
    // The link itself, in the directory the safe walk reached: never what
    // it points to.
    io::UniqueFd parent;
    std::string leaf;
    if (!io::OpenParentDirectory(path, parent, leaf) || !ApplyLinkOwner(parent.Get(), leaf, metadata)) {
      PrintLine("Failed to repair owner or attributes on " + path);
      return Outcome::kFailed;
    }
    if (debug_) {
      PrintLine("Repaired owner and attributes on " + path);
    }
    return Outcome::kRepaired;
  });
}

}  // namespace norv::upgrader
