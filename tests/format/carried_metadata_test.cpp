/*
 * Checks which extended attribute names IsCarriedAttribute accepts, by a table of names and
 * answers. The security and user namespaces are taken by prefix, while the two POSIX ACL names
 * must match in full.
 */
#include "format/carried_metadata.h"

#include <string>

#include <gtest/gtest.h>

namespace norv::format {
namespace {

TEST(CarriedAttributeTest, CarriesTheTreesNamespacesAndNothingOfTheHosts) {
  static const struct {
    // A std::string and not a C string, because the last two names hold a zero byte and need their
    // explicit lengths to keep it.
    std::string name;
    bool carried;
  } cases[] = {
      {"security.capability", true},
      {"security.selinux", true},
      {"security.", true},
      {"user.origin", true},
      {"system.posix_acl_access", true},
      {"system.posix_acl_default", true},
      // The host's own: its kernel's and file system's names.
      {"trusted.overlay.opaque", false},
      {"system.nfs4_acl", false},
      {"system.posix_acl", false},
      {"system.posix_acl_access.x", false},
      // A namespace is a whole first component.
      {"security", false},
      {"user", false},
      {"userx.a", false},
      {"xuser.a", false},
      {"User.a", false},
      {"", false},
      {std::string("user.a\0b", 8), true},
      {std::string("system.posix_acl_access\0", 24), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsCarriedAttribute(c.name), c.carried);
  }
}

}  // namespace
}  // namespace norv::format
