/*
 * Decides by name alone: two namespaces pass by prefix, the two ACL names only on an exact match.
 */
#include "format/carried_metadata.h"

namespace norv::format {
namespace {

// substr clamps the count, so a text shorter than the prefix compares unequal.
bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

bool IsCarriedAttribute(std::string_view name) {
  return StartsWith(name, "security.") || StartsWith(name, "user.") || name == "system.posix_acl_access" ||
         name == "system.posix_acl_default";
}

}  // namespace norv::format
