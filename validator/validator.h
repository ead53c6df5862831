#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace norv::upgrader {

// The state of one validation-and-repair run over a package database
// (docs/database.md). The validation passes fill five pending lists; the
// repair passes remove each entry whose fix is confirmed, so whatever remains
// afterwards is what could not be repaired. The database connection is used,
// not owned.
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
  // Largest `size` among the files put on the write list: while it is being
  // replaced, its old and new copies exist together.
  [[nodiscard]] uint32_t LargestWrite() const { return largestWrite_; }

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

  [[nodiscard]] const std::vector<std::string>& DirsToCreate() const { return dirsToCreate_; }
  [[nodiscard]] const std::vector<std::string>& DirPermsToRepair() const { return dirPermsToRepair_; }
  [[nodiscard]] const std::vector<std::string>& FilesToWrite() const { return filesToWrite_; }
  [[nodiscard]] const std::vector<std::string>& FilePermsToRepair() const { return filePermsToRepair_; }
  [[nodiscard]] const std::vector<std::string>& LinksToCreate() const { return linksToCreate_; }
  [[nodiscard]] uint32_t EntriesChecked() const { return entriesChecked_; }
  [[nodiscard]] uint32_t UpdatesRequired() const { return updatesRequired_; }
  // Why a repair pass could not fix path, when it told; empty otherwise.
  [[nodiscard]] std::string RepairFailure(const std::string& path) const;

 private:
  void ClassifyDirectory(const std::string& path, uint32_t perm);
  void ClassifyFile(const std::string& path, uint32_t perm, const std::string& sha1sum, uint32_t size);
  void ClassifyLink(const std::string& path, const std::string& target);
  void AddPending(std::vector<std::string>& list, const std::string& path);
  void AddExtraSpace(uint32_t bytes);
  // Keeps the first reason given for path, with errno's text when withErrno.
  void NoteRepairFailure(const std::string& path, const std::string& reason, bool withErrno);

  [[nodiscard]] bool CreateDirectories();
  [[nodiscard]] bool RepairDirectoryPermissions();
  [[nodiscard]] bool WriteFiles(const std::string& prefix);
  [[nodiscard]] bool RepairFilePermissions(const std::string& prefix);
  // Sets and checks the bits of the directory or regular file at path,
  // never through a link there; explains a failure on standard output with
  // the given text for bits that stay wrong.
  [[nodiscard]] bool ApplyPermissions(const std::string& path, bool directory, uint32_t perm,
                                      const char* stillWrongText) const;

  bool debug_;
  std::vector<std::string> dirsToCreate_;
  std::vector<std::string> dirPermsToRepair_;
  std::vector<std::string> filesToWrite_;
  std::vector<std::string> filePermsToRepair_;
  std::vector<std::string> linksToCreate_;
  uint32_t entriesChecked_ = 0;
  uint32_t updatesRequired_ = 0;
  uint32_t extraSpaceRequired_ = 0;
  uint32_t largestWrite_ = 0;
  std::map<std::string, std::string> repairFailures_;
  sqlite3* db_;
};

}  // namespace norv::upgrader
