/*
 * Reads the package's facts in two steps: a probe of the table's columns, then one prepared lookup
 * run once per fact name. An absent table or fact counts as success with empty text, while an
 * SQLite error returns false with its message.
 */
#include "format/package_facts.h"

#include <utility>

#include "format/database_schema.h"
#include "format/sqlite_handles.h"

namespace norv::format {
namespace {

constexpr char kFactsHaveValues[] = "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2;";

bool Prepared(sqlite3* db, const char* sql, Statement& statement, std::string& error) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  statement.reset(raw);
  if (rc != SQLITE_OK) {
    error = sqlite3_errmsg(db);
    return false;
  }
  return true;
}

}  // namespace

bool PackageFacts::Thin() const { return thin == kThinValue; }

bool ReadPackageFacts(sqlite3* db, PackageFacts& facts, std::string& error) {
  Statement probe;
  if (!Prepared(db, kFactsHaveValues, probe, error)) {
    return false;
  }
  if (sqlite3_bind_text(probe.get(), 1, kFactsTable, -1, SQLITE_STATIC) != SQLITE_OK ||
      sqlite3_bind_text(probe.get(), 2, kFactValueColumn, -1, SQLITE_STATIC) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
    return false;
  }
  const int probed = sqlite3_step(probe.get());
  // Returning here matters: preparing kReadFact against a missing table or column would fail and
  // turn "none recorded" into an error.
  if (probed == SQLITE_DONE) {
    facts = PackageFacts();
    return true;
  }
  if (probed != SQLITE_ROW) {
    error = sqlite3_errmsg(db);
    return false;
  }
  // Filled apart from facts, so an error at a later name leaves the caller's values untouched.
  PackageFacts read;
  Statement fact;
  if (!Prepared(db, kReadFact, fact, error)) {
    return false;
  }
  for (auto [name, value] :
       {std::pair{kFactProducedState, &read.producedState}, std::pair{kFactNeededState, &read.neededState},
        std::pair{kFactCompatible, &read.compatible}, std::pair{kFactThin, &read.thin}}) {
    // SQLite refuses to bind to a statement that has been stepped and not reset.
    sqlite3_reset(fact.get());
    if (sqlite3_bind_text(fact.get(), 1, name, -1, SQLITE_STATIC) != SQLITE_OK) {
      error = sqlite3_errmsg(db);
      return false;
    }
    const int rc = sqlite3_step(fact.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      error = sqlite3_errmsg(db);
      return false;
    }
    // A missing row and a NULL value both become empty text. The byte count is asked for after the
    // text, so it matches the UTF-8 form.
    const unsigned char* text = rc == SQLITE_ROW ? sqlite3_column_text(fact.get(), 0) : nullptr;
    *value = text != nullptr ? std::string(reinterpret_cast<const char*>(text),
                                           static_cast<size_t>(sqlite3_column_bytes(fact.get(), 0)))
                             : std::string();
  }
  facts = std::move(read);
  return true;
}

}  // namespace norv::format
