// The validation passes: compare each table with the live file system and
// list what differs. Nothing on disk is changed here.
#include <syslog.h>

#include <algorithm>
#include <string>

#include "common/fsutils.h"
#include "format/database_schema.h"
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

// Steps the scan to its end, handing each row to handle. False when a step
// fails, so that a damaged table is never taken for a shorter one, and when
// a row has fewer than columns result columns (after tooFew).
template <typename TooFew, typename Handle>
bool ScanRows(sqlite3_stmt* statement, int columns, TooFew tooFew, Handle handle) {
  for (;;) {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) {
      return true;
    }
    if (rc != SQLITE_ROW) {
      return false;
    }
    if (sqlite3_column_count(statement) < columns) {
      tooFew();
      return false;
    }
    handle(statement);
  }
}

void LogTooFewColumns() { Log(LOG_DEBUG, "Not enough columns returned\n"); }

}  // namespace

bool Validator::ValidateDirectories() {
  Statement statement;
  if (!PrepareStatement(db_, format::kScanDirectories, statement)) {
    return false;
  }
  return ScanRows(
      statement.get(), 2, [] { PrintLine("Directory validation expects path and permissions"); },
      [this](sqlite3_stmt* row) {
        ++entriesChecked_;
        ClassifyDirectory(ColumnText(row, 0), ColumnUint32(row, 1));
      });
}

bool Validator::ValidateFiles(const std::string& prefix) {
  Statement statement;
  if (!PrepareScan(db_, format::kScanFiles, format::kScanFilesUnder, prefix, statement)) {
    return false;
  }
  return ScanRows(statement.get(), 4, LogTooFewColumns, [this](sqlite3_stmt* row) {
    ++entriesChecked_;
    ClassifyFile(ColumnText(row, 0), ColumnUint32(row, 1), ColumnText(row, 2), ColumnSize(row, 3));
  });
}

bool Validator::ValidateLinks(const std::string& prefix) {
  Statement statement;
  if (!PrepareScan(db_, format::kScanLinks, format::kScanLinksUnder, prefix, statement)) {
    return false;
  }
  return ScanRows(statement.get(), 2, LogTooFewColumns, [this](sqlite3_stmt* row) {
    ++entriesChecked_;
    ClassifyLink(ColumnText(row, 0), ColumnText(row, 1));
  });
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
