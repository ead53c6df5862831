/*
 * Records a file's device and inode from one stat and later compares another stat with them;
 * identity is tested before the link count, so a replaced file is reported as another object even
 * when it also has extra names.
 */
#include "validator/seen_object.h"

namespace norv::upgrader {

SeenObject SeenFrom(const struct stat& status, bool otherNamesAllowed) {
  return SeenObject{true, status.st_dev, status.st_ino, otherNamesAllowed};
}

SeenCheck CheckSeen(const struct stat& now, const SeenObject& seen) {
  if (!seen.known) {
    // With nothing recorded, device and inode hold only their zero defaults, and comparing them
    // would mean nothing.
    return SeenCheck::kSame;
  }
  if (now.st_dev != seen.device || now.st_ino != seen.inode) {
    return SeenCheck::kOtherObject;
  }
  // Directories count their subdirectories' ".." as names; they cannot be
  // hard linked.
  if (S_ISREG(now.st_mode) && now.st_nlink != 1 && !seen.otherNamesAllowed) {
    return SeenCheck::kUnlistedNames;
  }
  return SeenCheck::kSame;
}

const char* SeenCheckReason(SeenCheck check) {
  switch (check) {
    case SeenCheck::kSame:
      return "";
    case SeenCheck::kOtherObject:
      return "another file stands at the path than the validation saw there";
    case SeenCheck::kUnlistedNames:
      return "the file has other names the database does not list; a change would reach them too";
  }
  return "";
}

}  // namespace norv::upgrader
