#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace norv::upgrader {

// The object the validation saw at an existing entry, so that a repair
// through a descriptor acts on that object and not on one renamed over the
// entry since (another name of a file the repair must not change).
struct SeenObject {
  bool known = false;  // false: nothing was there to compare (a repair creates it)
  dev_t device = 0;
  ino_t inode = 0;
  // A regular file may have other names: the database lists them, or the
  // repair only replaces the name (a content write), never the inode.
  bool otherNamesAllowed = false;
};

// What status was taken of, as the validation sees it; status of an
// existing entry.
[[nodiscard]] SeenObject SeenFrom(const struct stat& status, bool otherNamesAllowed);

enum class SeenCheck {
  kSame,          // the object seen, or nothing was seen
  kOtherObject,   // another device or inode
  kUnlistedNames  // a regular file with other names nobody listed
};

// Whether now (an fstat of the descriptor the repair opened) shows the
// object seen: the same device and inode, and for a regular file one name
// only unless other names are allowed.
[[nodiscard]] SeenCheck CheckSeen(const struct stat& now, const SeenObject& seen);

// The reason a failed check leaves its entry open with; "" for kSame.
[[nodiscard]] const char* SeenCheckReason(SeenCheck check);

}  // namespace norv::upgrader
