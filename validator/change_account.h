#pragma once

#include <cstddef>

#include "common/json_writer.h"
#include "validator/validator.h"

namespace norv::upgrader {

// Paths named per kind of change; the count covers them all.
inline constexpr size_t kChangedPathsListed = 1000;

// "changed", written into the open object: for each kind of change
// (created, rewritten, bits, attributes, link, hard_link) the number of
// entries the run changed so and the first kChangedPathsListed of their
// paths, in the order the repair reached them.
void WriteChanges(io::JsonWriter& json, const Validator& validator);

// One LOG_INFO line for each kind of change the run made ("3 entries
// created", ...), in the account's order.
void LogChanges(const Validator& validator);

}  // namespace norv::upgrader
