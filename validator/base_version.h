#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "validator/content_deltas.h"
#include "validator/validator.h"

namespace norv::upgrader {

// A delta package carries no content for the files the device should hold
// already, as its base version has them, and for some changed files only a
// binary delta against the base's file at the same path. If one of the
// former is on the write list, or one of the latter whose file on the
// device (itself, not a link there) is not the base's, the device is not at
// that base and the package cannot bring it to its target.
struct MissingContent {
  uint32_t count = 0;  // files to write whose row has an empty content, or a delta against another file
  std::string first;   // the first of them in list order
};

// Looks up the content length of every file to write (the blobs are not
// read) and its delta record in deltas, hashing the file a delta applies
// to. False when a lookup fails; missing is then untouched. A table the
// statement cannot be prepared on (no content column) holds no delta. With
// storedOnce (Validator::StoresContentOnce), a row whose content is kept
// once for many rows has content.
[[nodiscard]] bool FindMissingContent(sqlite3* db, const std::vector<std::string>& filesToWrite, ContentDeltas& deltas,
                                      MissingContent& missing, bool storedOnce = false);

// Whether the device is at the base of the package the validator read:
// the one decision for both the repair run, which refuses, and the check,
// which reports. Only a database of ours can be a delta; any other is at its
// base. Checked after the validation and before anything changes.
enum class BaseCheck { kAtBase, kNotAtBase, kLookupFailed };
[[nodiscard]] BaseCheck CheckBaseVersion(sqlite3* db, const Validator& validator, MissingContent& missing);

// "Device is not at the base version of this package: N files differ,
// first PATH".
[[nodiscard]] std::string NotAtBaseLine(const MissingContent& missing);

}  // namespace norv::upgrader
