/*
 * Builds one package database out of others on a single connection. A scratch database is opened
 * and hardened, given the full schema, and has its sources attached under names; rows then move
 * across with one INSERT ... SELECT per table. The copy relies on that order, because its SQL
 * names both main's tables and the attached source. No transaction is begun here, so a caller that
 * wants one must open it.
 */
#include "validator/state_copy.h"

#include <utility>

#include "format/database_schema.h"
#include "format/database_uri.h"
#include "validator/sqlite_statement.h"

namespace norv::upgrader {
namespace {

// SQLite writes the setting now in force into now; comparing it catches a library that accepts the
// call but leaves the option as it was. The starting -1 equals neither 0 nor 1, so an unwritten
// answer fails too.
bool Configure(sqlite3* db, int option, int value) {
  int now = -1;
  return sqlite3_db_config(db, option, value, &now) == SQLITE_OK && now == value;
}

// " WHERE path NOT IN skip" for a copy that leaves the listed paths out.
std::string Unlisted(const char* table, bool skipListed) {
  return skipListed ? std::string(" WHERE ") + table + ".path NOT IN (SELECT path FROM temp.skip)" : std::string();
}

}  // namespace

bool ExecSql(sqlite3* db, const std::string& sql, std::string& why) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // message is SQLite's own allocation, copied into why before it is freed; it can be null when
    // memory ran out.
    why = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return false;
  }
  return true;
}

bool AttachUri(sqlite3* db, const std::string& uri, const char* name, std::string& why) {
  Statement attach;
  // The URI is bound as a value and needs no quoting, but name is pasted into the SQL, so callers
  // must pass a plain identifier such as thin.
  const std::string sql = std::string("ATTACH ?1 AS ") + name + ";";
  if (!PrepareStatement(db, sql.c_str(), attach) || !BindText(attach.get(), 1, uri) ||
      sqlite3_step(attach.get()) != SQLITE_DONE) {
    why = sqlite3_errmsg(db);
    return false;
  }
  return true;
}

bool AttachImmutable(sqlite3* db, const std::string& path, const char* name, std::string& why) {
  // An attached URI without a VFS takes the connection's: a file attached
  // to a database in memory would be another, empty, one in memory.
  const sqlite3_vfs* files = sqlite3_vfs_find(nullptr);
  // With a default VFS called unix, for example, the parameters become immutable=1&vfs=unix.
  const std::string vfs = files != nullptr && files->zName != nullptr ? std::string("&vfs=") + files->zName : "";
  return AttachUri(db, format::DatabaseUri(path, "immutable=1" + vfs), name, why);
}

bool OpenScratchDatabase(const std::string& path, Connection& db, std::string& why) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW, nullptr);
  // SQLite can hand back a handle even when opening fails, so it is owned before rc is looked at
  // and each early return closes it. db is assigned only once every setting has taken effect.
  format::Connection opened(raw);
  if (rc != SQLITE_OK || !Configure(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0) ||
      !Configure(raw, SQLITE_DBCONFIG_DEFENSIVE, 1)) {
    why = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return false;
  }
  // A small page cache: the rows pass through, they are not kept.
  if (!ExecSql(raw, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-2048;", why)) {
    return false;
  }
  db = std::move(opened);
  return true;
}

bool CopyRowsWithoutContent(sqlite3* db, const char* from, const RecordedSchema& schema, bool skipListed,
                            std::string& why) {
  const std::string source = std::string(" FROM ") + from + ".";
  // DirColumns() follows dirs.perm directly, so it must bring its own leading comma and exactly
  // three expressions, for uid, gid and mode. FileColumns() and LinkColumns() are joined on in the
  // same way.
  std::string sql = "INSERT INTO main.dirs (path, perm, uid, gid, mode) SELECT dirs.path, dirs.perm" +
                    schema.DirColumns() + source + "dirs AS dirs" + Unlisted("dirs", skipListed) + ";";
  sql +=
      "INSERT INTO main.files (path, perm, sha1sum, size, file, uid, gid, mode) SELECT files.path, files.perm,"
      " files.sha1sum, files.size, x''" +
      schema.FileColumns() + source + "files AS files" + Unlisted("files", skipListed) + ";";
  sql += "INSERT INTO main.links (path, target, uid, gid) SELECT links.path, links.target" + schema.LinkColumns() +
         source + "links AS links" + Unlisted("links", skipListed) + ";";
  // Naming a table the source lacks would make the whole batch fail, so these two statements are
  // added only when schema reports the table.
  if (schema.xattrs) {
    sql += "INSERT INTO main.xattrs (path, name, value) SELECT xattrs.path, xattrs.name, xattrs.value" + source +
           "xattrs AS xattrs" + Unlisted("xattrs", skipListed) + ";";
  }
  if (schema.hardlinks) {
    sql += "INSERT INTO main.hardlinks (path, file) SELECT hardlinks.path, hardlinks.file" + source +
           "hardlinks AS hardlinks" + Unlisted("hardlinks", skipListed) + ";";
  }
  return ExecSql(db, sql, why);
}

bool WriteFullSchema(sqlite3* db, std::string& why) {
  return ExecSql(db, format::kRecordedSchema, why) && ExecSql(db, format::kFactsSchema, why) &&
         ExecSql(db, format::kRemovedSchema, why) && ExecSql(db, format::kMarkDatabase, why) &&
         ExecSql(db, format::kMarkFormatVersion2, why);
}

}  // namespace norv::upgrader
