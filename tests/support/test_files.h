#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

// Small file-system helpers shared by the test suites. Plain system calls on
// purpose, so that they do not depend on the code under test.
namespace norv::test {

// Names in a folder, sorted, without "." and "..". Empty when the folder
// cannot be listed.
inline std::vector<std::string> ListFolder(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) {
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// The whole content of a file. False, with content untouched, when the file
// cannot be opened or read.
[[nodiscard]] inline bool ReadWholeFile(const std::string& path, std::string& content) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return false;
  }
  std::string read;
  char buffer[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      read.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  if (ok) {
    content = std::move(read);
  }
  return ok;
}

// The whole content of a file, or "<unreadable>", which shows up plainly in
// an assertion's message.
inline std::string FileContent(const std::string& path) {
  std::string content;
  return ReadWholeFile(path, content) ? content : std::string("<unreadable>");
}

// Writes content to path, created if needed (0666 less the umask) and
// truncated. False when any step fails.
[[nodiscard]] inline bool WriteWholeFile(const std::string& path, const std::string& content) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return false;
  }
  bool ok = true;
  for (size_t done = 0; ok && done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      ok = false;
    }
  }
  return ::close(fd) == 0 && ok;
}

// As above, then sets exactly mode (no umask; set-user-ID and sticky bits kept).
[[nodiscard]] inline bool WriteWholeFile(const std::string& path, const std::string& content, mode_t mode) {
  return WriteWholeFile(path, content) && ::chmod(path.c_str(), mode) == 0;
}

// st_mode & 07777 of path, links followed; (mode_t)-1 when it cannot be read.
inline mode_t PermissionsOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : static_cast<mode_t>(-1);
}

// Whether anything, a dangling link too, is at path.
inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline bool IsLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The target of the link at path, or "<not a link>".
inline std::string LinkTargetOf(const std::string& path) {
  std::vector<char> buffer(8192);
  const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  return n < 0 ? "<not a link>" : std::string(buffer.data(), static_cast<size_t>(n));
}

// Pieces of text between separators; a missing final separator still ends a
// piece, and text ending in one gives no empty last piece.
inline std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) {
      end = text.size();
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// Lines of text without their line ends.
inline std::vector<std::string> Lines(const std::string& text) { return Split(text, '\n'); }

// Bytes in lowercase hexadecimal, two digits each.
inline std::string HexOf(const unsigned char* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * size);
  for (size_t i = 0; i < size; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0xf];
  }
  return hex;
}

// $TMPDIR when it is set and not empty, else fallback (a folder in the build
// tree).
inline std::string TmpdirOr(const std::string& fallback) {
  const char* tmpdir = ::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? std::string(tmpdir) : fallback;
}

// A fresh folder for one test, removed with everything in it when the object
// goes, unless kept.
class ScratchFolder {
 public:
  ScratchFolder() = default;
  ~ScratchFolder() { Remove(); }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  // Makes base/<prefix>XXXXXX (base must exist). False, with errno set by
  // mkdtemp, when it cannot.
  [[nodiscard]] bool Make(const std::string& base, const std::string& prefix) {
    Remove();
    std::string pattern = base + "/" + prefix + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      return false;
    }
    path_ = pattern;
    return true;
  }

  // Leaves the folder in place, for a look at it after the run.
  void Keep() { path_.clear(); }

  // Removes the folder now. Folders are made writable first, so that what a
  // test took permissions away from does not stay behind.
  void Remove() {
    if (path_.empty()) {
      return;
    }
    std::error_code error;
    (void)::chmod(path_.c_str(), 0700);
    for (auto it = std::filesystem::recursive_directory_iterator(path_, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      if (it->is_directory(error) && !it->is_symlink(error)) {
        (void)::chmod(it->path().c_str(), 0700);
      }
    }
    std::filesystem::remove_all(path_, error);
    path_.clear();
  }

  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace norv::test
