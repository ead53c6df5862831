#include "validator/validate_all.h"

#include "validator/package_database.h"

namespace norv::upgrader {

bool ValidateAll(Validator& validator, sqlite3* db, std::string& why) {
  if (!validator.ReadFormat(why) || !RequirePlainTables(db, validator.OurFormat(), why)) {
    return false;
  }
  if (!validator.ValidateDirectories() || !validator.ValidateFiles() || !validator.ValidateLinks()) {
    why = sqlite3_errmsg(db);
    return false;
  }
  return true;
}

}  // namespace norv::upgrader
