#pragma once

#include <sqlite3.h>

#include <string>

#include "validator/validator.h"

namespace norv::upgrader {

// Reads the database's mark, checks the tables and the paths
// (PreflightDatabase; each entry in the device's own records is refused),
// then runs the validation passes in order, stopping at the first that
// fails; why then says what failed. Nothing is changed.
[[nodiscard]] bool ValidateAll(Validator& validator, sqlite3* db, std::string& why);

}  // namespace norv::upgrader
