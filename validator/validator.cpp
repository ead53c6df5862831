#include "validator/validator.h"

#include <syslog.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "validator/log.h"

namespace norv::upgrader {

Validator::Validator(sqlite3* db, bool debug) : debug_(debug), db_(db) {}

void Validator::Report() const {
  Log(LOG_DEBUG, "Checked %u files, %u required updates. Extra space required was %u\n", entriesChecked_,
      updatesRequired_, extraSpaceRequired_);
  static const struct {
    const std::vector<std::string> Validator::*list;
    const char* format;
  } kLists[] = {
      {&Validator::dirsToCreate_, "%u directories were not updated\n"},
      {&Validator::dirPermsToRepair_, "%u directory permissions were not updated\n"},
      {&Validator::filesToWrite_, "%u files were not updated\n"},
      {&Validator::filePermsToRepair_, "%u file permissions were not updated\n"},
      {&Validator::linksToCreate_, "%u links were not updated\n"},
  };
  for (const auto& entry : kLists) {
    const std::vector<std::string>& list = this->*entry.list;
    if (!list.empty()) {
      Log(LOG_ERR, entry.format, static_cast<unsigned>(list.size()));
    }
  }
  // Only a database that records them can fill these.
  const size_t attributes =
      dirAttributesToRepair_.size() + fileAttributesToRepair_.size() + linkAttributesToRepair_.size();
  if (attributes != 0) {
    Log(LOG_ERR, "%u owners and attributes were not updated\n", static_cast<unsigned>(attributes));
  }
  if (!hardLinksToMake_.empty()) {
    Log(LOG_ERR, "%u hard links were not updated\n", static_cast<unsigned>(hardLinksToMake_.size()));
  }
}

std::vector<std::string> Validator::AttributesToRepair() const {
  std::vector<std::string> all = dirAttributesToRepair_;
  all.insert(all.end(), fileAttributesToRepair_.begin(), fileAttributesToRepair_.end());
  all.insert(all.end(), linkAttributesToRepair_.begin(), linkAttributesToRepair_.end());
  return all;
}

bool Validator::ReadFormat(std::string& why) {
  if (!formatRead_) {
    formatRead_ = ReadDatabaseFormat(db_, format_, why);
  }
  return formatRead_;
}

bool Validator::LoadSchema() {
  if (!schemaRead_) {
    std::string why;
    if (!ReadFormat(why)) {
      return false;
    }
    // Another builder's columns and tables are ignored, whatever their names.
    schemaRead_ = !OurFormat() || ReadRecordedSchema(db_, schema_);
  }
  return schemaRead_;
}

bool Validator::Complete() const {
  return dirsToCreate_.empty() && dirPermsToRepair_.empty() && filesToWrite_.empty() && filePermsToRepair_.empty() &&
         linksToCreate_.empty() && dirAttributesToRepair_.empty() && fileAttributesToRepair_.empty() &&
         linkAttributesToRepair_.empty() && hardLinksToMake_.empty();
}

void Validator::AddPending(std::vector<std::string>& list, const std::string& path) {
  list.push_back(path);
  ++updatesRequired_;
}

std::string Validator::RepairFailure(const std::string& path) const {
  const auto found = repairFailures_.find(path);
  return found == repairFailures_.end() ? std::string() : found->second;
}

void Validator::NoteRepairFailure(const std::string& path, const std::string& reason, bool withErrno) {
  const int error = errno;
  (void)repairFailures_.emplace(path, withErrno ? reason + ": " + std::strerror(error) : reason);
  errno = error;
}

void Validator::AddExtraSpace(uint32_t bytes) {
  extraSpaceRequired_ = bytes > UINT32_MAX - extraSpaceRequired_ ? UINT32_MAX : extraSpaceRequired_ + bytes;
}

}  // namespace norv::upgrader
