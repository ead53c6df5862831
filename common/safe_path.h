#pragma once

#include <string>

#include "common/unique_fd.h"

// Opening directories on a device where other users can plant symbolic
// links. A path is walked one component at a time, each directory opened
// relative to the one before with O_NOFOLLOW, so that nothing can be swapped
// in between. A component that is a symbolic link is followed only when the
// link belongs to root or to this process's own user (so a merged /lib ->
// usr/lib works, and a link another user planted does not); its target is
// walked by the same rule.
namespace norv::io {

// Opens the directory that holds path's last component, and gives that
// component's name. The last component itself is not looked at. False with
// errno set: EPERM for a link of another user on the way, ELOOP for too many
// links, EINVAL for a path without a last component ("", "/", a trailing
// "/", ".", ".."). parent and leaf are written only on success.
[[nodiscard]] bool OpenParentDirectory(const std::string& path, UniqueFd& parent, std::string& leaf);

// As OpenParentDirectory, but no link on the way is followed, whoever owns
// it (ELOOP or ENOTDIR), and a ".." component is refused (EINVAL): the
// directory opened is the one the path's own folders lead to.
[[nodiscard]] bool OpenParentFollowingNoLink(const std::string& path, UniqueFd& parent, std::string& leaf);

// Opens the directory named by path for reading, by the same walk; a
// symbolic link as the last component is never followed (ELOOP or ENOTDIR).
[[nodiscard]] bool OpenDirectoryNoFollow(const std::string& path, UniqueFd& directory);

// Opens the regular file named by path for reading, by the same walk; a
// symbolic link as the last component is never followed (ELOOP), and a
// FIFO, device or directory there is refused (EINVAL) without blocking.
[[nodiscard]] bool OpenRegularFileNoFollow(const std::string& path, UniqueFd& file);

// The target of the symbolic link name in directory, whatever its length.
// An empty name reads the link that directory itself is (opened with
// O_PATH | O_NOFOLLOW): the very link examined. False with errno set.
[[nodiscard]] bool ReadLinkAt(int directory, const std::string& name, std::string& target);

// As OpenDirectoryNoFollow and OpenRegularFileNoFollow, except that a
// symbolic link as the last component is followed too when its owner is
// trusted, by the same walk (its target's links by the same rule): EPERM for
// a link of another user there.
[[nodiscard]] bool OpenDirectoryFollowingTrusted(const std::string& path, UniqueFd& directory);
[[nodiscard]] bool OpenRegularFileFollowingTrusted(const std::string& path, UniqueFd& file);

// Whether a link with this owner may be followed on the way to a path.
[[nodiscard]] bool TrustedLinkOwner(uid_t owner);

}  // namespace norv::io
