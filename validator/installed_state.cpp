/*
 * Identifies the package rows kept from an earlier run by their digest, and replaces them with the
 * rows of another database. The replacement is built in a scratch database under a temporary name
 * and takes the real path only after it has been filled and closed.
 */
#include "validator/installed_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/atomic_file.h"
#include "common/fdio.h"
#include "format/state_digest.h"
#include "validator/package_database.h"
#include "validator/recorded_schema.h"
#include "validator/state_copy.h"

namespace norv::upgrader {

bool ReadInstalledStateDigest(const std::string& path, std::string& digest, std::string& why) {
  struct stat status {};
  // lstat does not follow links, so a symbolic link at path counts as no installed state.
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    why = "no installed state at " + path;
    return false;
  }
  Connection db;
  if (!OpenPackageDatabase(path, db)) {
    why = "cannot open " + path;
    return false;
  }
  return format::ComputeStateDigest(db.get(), digest, why);
}

bool KeepInstalledState(sqlite3* source, bool ours, const std::string& sourceUri, const std::string& path,
                        std::string& why) {
  // Stays empty for a database that is not ours, and is passed on like that to the copy.
  RecordedSchema schema;
  if (ours && !ReadRecordedSchema(source, schema)) {
    why = sqlite3_errmsg(source);
    return false;
  }
  const std::string folder = io::DirectoryOf(path);
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    why = "cannot make " + folder + ": " + std::strerror(errno);
    return false;
  }
  io::AtomicFile file;
  if (!file.Create(path, 0600)) {
    why = "cannot create a temporary beside " + path + ": " + std::strerror(errno);
    return false;
  }
  {
    Connection state;
    // The first step to fail ends the chain with its reason in why. COMMIT must precede DETACH, as
    // SQLite will not detach a database inside a transaction.
    if (!OpenScratchDatabase(file.TempPath(), state, why) || !WriteFullSchema(state.get(), why) ||
        !AttachUri(state.get(), sourceUri, "source", why) || !ExecSql(state.get(), "BEGIN;", why) ||
        !CopyRowsWithoutContent(state.get(), "source", schema, false, why) ||
        !ExecSql(state.get(), "COMMIT; DETACH source;", why)) {
      return false;  // file's destructor removes the temporary
    }
    // Closed by hand to see the result, which must be known before Commit renames the file.
    if (sqlite3_close(state.release()) != SQLITE_OK) {
      why = "cannot close the installed state";
      return false;
    }
  }
  if (!file.Commit(true)) {
    why = "cannot put " + path + " in place: " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace norv::upgrader
