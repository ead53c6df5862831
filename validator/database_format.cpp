/*
 * Tells a marked database from a plain one by reading the application id first and, only when that
 * matches, the user version, which must lie in the supported range.
 */
#include "validator/database_format.h"

#include "format/database_schema.h"
#include "validator/sqlite_statement.h"

namespace norv::upgrader {
namespace {

bool ReadPragma(sqlite3* db, const char* sql, int& value) {
  Statement statement;
  if (!PrepareStatement(db, sql, statement) || sqlite3_step(statement.get()) != SQLITE_ROW) {
    return false;
  }
  value = sqlite3_column_int(statement.get(), 0);
  return true;
}

}  // namespace

// I12: our extensions are read only from a database that carries our mark.
bool ReadDatabaseFormat(sqlite3* db, DatabaseFormat& format, std::string& why) {
  int version = 0;
  return ReadDatabaseFormat(db, format, version, why);
}

bool ReadDatabaseFormat(sqlite3* db, DatabaseFormat& format, int& formatVersion, std::string& why) {
  int applicationId = 0;
  if (!ReadPragma(db, format::kReadApplicationId, applicationId)) {
    why = sqlite3_errmsg(db);
    return false;
  }
  // Another application may use the user version for its own ends, so without our mark it is
  // neither read nor judged, and 0 is reported.
  if (applicationId != format::kApplicationId) {
    format = DatabaseFormat::kPlain;
    formatVersion = 0;
    return true;
  }
  int version = 0;
  if (!ReadPragma(db, format::kReadUserVersion, version)) {
    why = sqlite3_errmsg(db);
    return false;
  }
  if (version < format::kFormatVersion || version > format::kNewestFormatVersion) {
    why = "the database is of format version " + std::to_string(version) + "; this treemend reads versions " +
          std::to_string(format::kFormatVersion) + " to " + std::to_string(format::kNewestFormatVersion);
    return false;
  }
  // Both outputs are set only once the version has passed, so a failed call changes neither.
  format = DatabaseFormat::kOurs;
  formatVersion = version;
  return true;
}

}  // namespace norv::upgrader
