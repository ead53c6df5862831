#include "validator/base_version.h"

#include <utility>

#include "format/database_schema.h"
#include "validator/sqlite_statement.h"

namespace norv::upgrader {

bool FindMissingContent(sqlite3* db, const std::vector<std::string>& filesToWrite, MissingContent& missing,
                        bool storedOnce) {
  Statement statement;
  // A row whose content is kept elsewhere is not missing it; without those
  // tables the plain question is asked.
  if (!(storedOnce && PrepareStatement(db, format::kFileContentIsMissing, statement)) &&
      !PrepareStatement(db, format::kFileContentIsEmpty, statement)) {
    // Without a content column there is no delta either; the repair's own
    // lookup fails on it and says so.
    missing = MissingContent();
    return true;
  }
  MissingContent found;
  for (const std::string& path : filesToWrite) {
    sqlite3_reset(statement.get());
    if (!BindText(statement.get(), 1, path)) {
      return false;
    }
    const int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_DONE) {
      continue;  // the repair finds no row either and reports it
    }
    if (rc != SQLITE_ROW) {
      return false;
    }
    if (sqlite3_column_int(statement.get(), 0) != 0) {
      if (found.count == 0) {
        found.first = path;
      }
      ++found.count;
    }
  }
  missing = std::move(found);
  return true;
}

BaseCheck CheckBaseVersion(sqlite3* db, const Validator& validator, MissingContent& missing) {
  if (!validator.OurFormat()) {
    missing = MissingContent();
    return BaseCheck::kAtBase;
  }
  MissingContent found;
  if (!FindMissingContent(db, validator.FilesToWrite(), found, validator.StoresContentOnce())) {
    return BaseCheck::kLookupFailed;
  }
  const bool atBase = found.count == 0;
  missing = std::move(found);
  return atBase ? BaseCheck::kAtBase : BaseCheck::kNotAtBase;
}

std::string NotAtBaseLine(const MissingContent& missing) {
  return "Device is not at the base version of this package: " + std::to_string(missing.count) +
         " files differ, first " + missing.first;
}

}  // namespace norv::upgrader
