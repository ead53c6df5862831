/*
 * Reads, writes and lists host files and cuts text into pieces, reporting failure through return
 * values or empty results. The reader of run records builds on it: a record is read whole, then
 * split at newlines or zero bytes.
 */
#include "sandbox/host_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/fdio.h"
#include "common/unique_dir.h"

namespace norv::sandbox {

bool ReadWholeFile(const std::string& path, std::string& content) {
  const io::UniqueFd fd = io::Open(path, O_RDONLY);
  if (!fd.Valid()) {
    return false;
  }
  // Bytes gather in a local string, so a read error halfway does not hand the caller part of a
  // file.
  std::string read;
  char buffer[65536];
  for (;;) {
    const ssize_t n = io::ReadOnce(fd.Get(), buffer, sizeof buffer);
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      break;
    }
    read.append(buffer, static_cast<size_t>(n));
  }
  content = std::move(read);
  return true;
}

std::string ReadIfPresent(const std::string& path) {
  std::string content;
  return ReadWholeFile(path, content) ? content : std::string();
}

bool WriteWholeFile(const std::string& path, const std::string& content) {
  io::UniqueFd fd = io::Open(path, O_CREAT | O_TRUNC | O_WRONLY, 0666);
  if (!fd.Valid()) {
    return false;
  }
  // The result is kept, not acted on at once, so the descriptor is closed after a failed write
  // too.
  const bool written = io::WriteFull(fd.Get(), content.data(), content.size());
  // close(2) reports a write the file system could not complete.
  return ::close(fd.Release()) == 0 && written;
}

bool WriteWholeFile(const std::string& path, const std::string& content, mode_t mode) {
  return WriteWholeFile(path, content) && ::chmod(path.c_str(), mode) == 0;
}

std::vector<std::string> ListFolder(const std::string& directory) {
  std::vector<std::string> names;
  const io::UniqueDir dir(::opendir(directory.c_str()));
  if (dir == nullptr) {
    return names;
  }
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  // readdir promises no order; sorting makes the list repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  // Split at newlines, "a\n\nb\n" gives "a", "" and "b": the inner empty piece stays, and start
  // then equals the size, 5, which ends the loop.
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

std::vector<std::string> Lines(const std::string& text) { return Split(text, '\n'); }

}  // namespace norv::sandbox
