#include "validator/base_version.h"

#include <utility>

#include "common/unique_fd.h"
#include "format/database_schema.h"
#include "validator/content_deltas.h"
#include "validator/sqlite_statement.h"

namespace norv::upgrader {

bool FindMissingContent(sqlite3* db, const std::vector<std::string>& filesToWrite, ContentDeltas& deltas,
                        MissingContent& missing, bool storedOnce) {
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
    bool isDelta = false;
    DeltaRecord delta;
    if (!deltas.Find(path, isDelta, delta)) {
      return false;
    }
    // A delta applies only to the file it was made against.
    io::UniqueFd base;
    if (sqlite3_column_int(statement.get(), 0) != 0 || (isDelta && !OpenDeltaBase(path, delta.baseSha1, base))) {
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
  ContentDeltas deltas;
  if (!deltas.Load(db, validator.OurFormat(), validator.FormatVersion()) ||
      !FindMissingContent(db, validator.FilesToWrite(), deltas, found, validator.StoresContentOnce())) {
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
