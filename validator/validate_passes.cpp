// The validation passes: compare each table with the live file system and
// list what differs. Nothing on disk is changed here.
#include <syslog.h>

#include <algorithm>
#include <string>

#include "common/fsutils.h"
#include "validator/file_hash.h"
#include "validator/log.h"
#include "validator/sqlite_statement.h"
#include "validator/validator.h"

namespace norv::upgrader {
namespace {

// Prepares the scan; with a prefix, binds "prefix%" to the LIKE condition.
bool PrepareScan(sqlite3* db, const char* allRows, const char* matchingRows, const std::string& prefix,
                 Statement& statement) {
  if (prefix.empty()) {
    return PrepareStatement(db, allRows, statement);
  }
  Statement prepared;
  if (!PrepareStatement(db, matchingRows, prepared) || !BindText(prepared.get(), 1, prefix + "%")) {
    return false;
  }
  statement = std::move(prepared);
  return true;
}

// Steps the scan once. True with row set when a row came, true with row
// clear at the end; false when the step failed, so that a damaged table is
// never taken for a shorter one.
bool NextRow(sqlite3_stmt* statement, bool& row) {
  int rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
    row = rc == SQLITE_ROW;
    return true;
  }
  return false;
}

}  // namespace

bool Validator::ValidateDirectories() {
  Statement statement;
  if (!PrepareStatement(db_, "SELECT path, perm FROM dirs;", statement)) {
    return false;
  }
  bool row = false;
  while (NextRow(statement.get(), row)) {
    if (!row) {
      return true;
    }
    if (sqlite3_column_count(statement.get()) < 2) {
      PrintLine("Directory validation expects path and permissions");
      return false;
    }
    std::string path = ColumnText(statement.get(), 0);
    uint32_t perm = ColumnUint32(statement.get(), 1);
    ++entriesChecked_;
    ClassifyDirectory(path, perm);
  }
  return false;
}

bool Validator::ValidateFiles(const std::string& prefix) {
  Statement statement;
  if (!PrepareScan(db_, "SELECT path, perm, sha1sum, size FROM files;",
                   "SELECT path, perm, sha1sum, size FROM files WHERE path LIKE ?1;", prefix, statement)) {
    return false;
  }
  bool row = false;
  while (NextRow(statement.get(), row)) {
    if (!row) {
      return true;
    }
    if (sqlite3_column_count(statement.get()) < 4) {
      Log(LOG_DEBUG, "Not enough columns returned\n");
      return false;
    }
    std::string path = ColumnText(statement.get(), 0);
    uint32_t perm = ColumnUint32(statement.get(), 1);
    std::string sha1sum = ColumnText(statement.get(), 2);
    uint32_t size = ColumnUint32(statement.get(), 3);
    ++entriesChecked_;
    ClassifyFile(path, perm, sha1sum, size);
  }
  return false;
}

bool Validator::ValidateLinks(const std::string& prefix) {
  Statement statement;
  if (!PrepareScan(db_, "SELECT path, target FROM links;", "SELECT path, target FROM links WHERE path LIKE ?1;", prefix,
                   statement)) {
    return false;
  }
  bool row = false;
  while (NextRow(statement.get(), row)) {
    if (!row) {
      return true;
    }
    if (sqlite3_column_count(statement.get()) < 2) {
      Log(LOG_DEBUG, "Not enough columns returned\n");
      return false;
    }
    std::string path = ColumnText(statement.get(), 0);
    std::string target = ColumnText(statement.get(), 1);
    ++entriesChecked_;
    ClassifyLink(path, target);
  }
  return false;
}

void Validator::ClassifyDirectory(const std::string& path, uint32_t perm) {
  if (!utils::DirectoryExists(path)) {
    if (debug_) {
      PrintLine(path + " does not exist");
    }
    AddPending(dirsToCreate_, path);
  } else if (!utils::VerifyPermissions(path, perm, debug_)) {
    if (debug_) {
      PrintLine("Incorrect permissions for " + path);
    }
    AddPending(dirPermsToRepair_, path);
  }
}

void Validator::ClassifyFile(const std::string& path, uint32_t perm, const std::string& sha1sum, uint32_t size) {
  if (!utils::FileExists(path)) {
    if (debug_) {
      PrintLine(path + " does not exist");
    }
    AddPending(filesToWrite_, path);
    largestWrite_ = std::max(largestWrite_, size);
    AddExtraSpace(size);
    PrintLine(path + " requires " + std::to_string(size) + " bytes.");
    return;
  }
  if (VerifyFileHash(path, sha1sum, debug_)) {
    if (!utils::VerifyPermissions(path, perm, debug_)) {
      if (debug_) {
        PrintLine(path + "has the incorrect permissions");
      }
      AddPending(filePermsToRepair_, path);
    }
    return;
  }
  if (debug_) {
    PrintLine(path + " must be replaced");
  }
  AddPending(filesToWrite_, path);
  largestWrite_ = std::max(largestWrite_, size);
  uint32_t currentSize = 0;
  if (!utils::FileSize(path, currentSize)) {
    PrintLine("Unable to find file size for " + path);
    AddExtraSpace(size);
    PrintLine(path + " requires " + std::to_string(size) + " bytes.");
  } else if (currentSize < size) {
    uint32_t growth = size - currentSize;
    AddExtraSpace(growth);
    PrintLine(path + " requires " + std::to_string(growth) + " extra bytes.");
  }
}

void Validator::ClassifyLink(const std::string& path, const std::string& target) {
  if (!utils::LinkExists(path, debug_)) {
    if (debug_) {
      PrintLine("Attempting to create " + path);
    }
    AddPending(linksToCreate_, path);
  } else if (!utils::VerifyLink(path, target, debug_)) {
    if (debug_) {
      PrintLine("Incorrect link target for " + path);
    }
    AddPending(linksToCreate_, path);
  }
}

}  // namespace norv::upgrader
