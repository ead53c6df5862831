/*
 * Builds an entry's metadata from its lstat result and, for directories and regular files, its
 * extended attributes. The attribute names are listed first, then each carried one is read; both
 * steps use the same loop that asks for a size and then reads. Results are gathered in local
 * values and handed over only on success.
 */
#include "tools/build/tree_entry_metadata.h"

#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace norv::tools {
namespace {

// One of the two calls below, through fd or by path, as the entry allows.
struct AttributeSource {
  // A negative value selects the calls by path; path is also used in error messages either way.
  int fd;
  const std::string& path;

  ssize_t List(char* buffer, size_t size) const {
    return fd >= 0 ? ::flistxattr(fd, buffer, size) : ::llistxattr(path.c_str(), buffer, size);
  }
  ssize_t Get(const std::string& name, char* buffer, size_t size) const {
    return fd >= 0 ? ::fgetxattr(fd, name.c_str(), buffer, size)
                   : ::lgetxattr(path.c_str(), name.c_str(), buffer, size);
  }
};

// Calls read with a buffer until the result fits (the attributes may grow
// between asking for the size and reading). got < 0 passes errno through.
template <typename Read>
bool ReadGrowing(const Read& read, std::string& out) {
  for (;;) {
    ssize_t size = read(nullptr, 0);
    if (size < 0) {
      return false;
    }
    std::string buffer(static_cast<size_t>(size), '\0');
    // A read with size 0 would only ask for the length again, so an empty result is taken as it
    // is.
    ssize_t got = size == 0 ? 0 : read(buffer.data(), buffer.size());
    if (got >= 0) {
      buffer.resize(static_cast<size_t>(got));
      out = std::move(buffer);
      return true;
    }
    // ERANGE means the data outgrew the buffer, so the loop asks for the new size.
    if (errno != ERANGE) {
      return false;
    }
  }
}

bool NoAttributes(int error) { return error == ENOTSUP || error == ENOSYS; }

bool ReadXattrs(const AttributeSource& source, std::vector<format::Xattr>& xattrs, std::string& error) {
  std::string names;
  if (!ReadGrowing([&](char* buffer, size_t size) { return source.List(buffer, size); }, names)) {
    if (NoAttributes(errno)) {
      xattrs.clear();
      return true;
    }
    error = "cannot list the extended attributes of " + source.path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<format::Xattr> found;
  for (size_t start = 0; start < names.size();) {
    size_t end = names.find('\0', start);
    if (end == std::string::npos) {
      end = names.size();
    }
    format::Xattr xattr{names.substr(start, end - start), {}};
    // Steps over the NUL: "user.a\0user.b\0" is 14 bytes, so start goes 0, 7, 14 and the loop
    // ends.
    start = end + 1;
    if (!format::IsCarriedAttribute(xattr.name)) {
      continue;
    }
    if (!ReadGrowing([&](char* buffer, size_t size) { return source.Get(xattr.name, buffer, size); }, xattr.value)) {
      if (errno == ENODATA) {
        continue;  // removed since the listing
      }
      error = "cannot read extended attribute " + xattr.name + " of " + source.path + ": " + std::strerror(errno);
      return false;
    }
    found.push_back(std::move(xattr));
  }
  // The order of the listing is up to the file system; sorting by name makes the result
  // independent of it.
  std::sort(found.begin(), found.end(), [](const format::Xattr& a, const format::Xattr& b) { return a.name < b.name; });
  xattrs = std::move(found);
  return true;
}

}  // namespace

bool ReadEntryMetadata(const TreeEntry& entry, int fd, format::EntryMetadata& metadata, std::string& error) {
  format::EntryMetadata read;
  read.uid = entry.st.st_uid;
  read.gid = entry.st.st_gid;
  // Keeps the permission, set-user-ID, set-group-ID and sticky bits and drops the file type.
  read.mode = entry.st.st_mode & 07777;
  if ((S_ISDIR(entry.st.st_mode) || S_ISREG(entry.st.st_mode)) &&
      !ReadXattrs(AttributeSource{fd, entry.hostPath}, read.xattrs, error)) {
    return false;
  }
  metadata = std::move(read);
  return true;
}

}  // namespace norv::tools
