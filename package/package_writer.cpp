#include "package/package_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/atomic_file.h"
#include "common/fdio.h"
#include "common/unique_fd.h"
#include "package/header_layout.h"
#include "package/md5.h"

namespace norv::upgradeFile {

namespace {

using layout::kDigestOffset;
using layout::kHeaderSize;

constexpr size_t kChunkSize = size_t{64} * 1024;

using layout::kMaxInnerFiles;
using layout::kPackageLimit;

// What the writer puts in the package header's first text field, so a
// package tells which tool made it. Every other stored-only field is zero.
constexpr char kBuilderId[] = "fwpack " FWUP_VERSION;
static_assert(sizeof kBuilderId - 1 <= 32, "builder id must fit the 32-byte text field");

std::string Reason(const std::string& what, const std::string& path, int error) {
  return what + path + ": " + std::strerror(error);
}

void Digest(uint8_t header[kHeaderSize]) {
  Md5State md5{};
  md5_init(&md5);
  md5_append(&md5, header, kDigestOffset);
  md5_finish(&md5, header + kDigestOffset);
}

std::string BaseName(const std::string& path) {
  std::string name = path;
  while (name.size() > 1 && name.back() == '/') {
    name.pop_back();
  }
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// One input, opened and checked before anything is written.
struct Input {
  std::string path;
  io::UniqueFd fd;
  uint64_t size = 0;
};

// Opens path as an inner file. Non-blocking, so that a FIFO or a device is
// refused by its type instead of stalling the open; the flag is cleared again
// for the copy.
bool OpenInput(const std::string& path, Input& input, std::string& error) {
  io::UniqueFd fd = io::Open(path, O_RDONLY | O_NONBLOCK);
  if (!fd.Valid()) {
    error = Reason("Couldn't open ", path, errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    error = Reason("Couldn't stat ", path, errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = path + " is not a regular file";
    return false;
  }
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    error = Reason("Couldn't open ", path, errno);
    return false;
  }
  input.path = path;
  input.fd = std::move(fd);
  input.size = static_cast<uint64_t>(st.st_size);
  return true;
}

// Opens every input and checks that the device could read the package they
// make: at most kMaxInnerFiles of them, below 2 GiB, and no empty last inner
// file after others (the reader stops where the payload sizes add up, that
// is before it).
bool OpenInputs(const std::vector<std::string>& paths, std::vector<Input>& inputs, std::string& error) {
  if (paths.empty()) {
    error = "A package needs at least one inner file";
    return false;
  }
  if (paths.size() > kMaxInnerFiles) {
    error = std::to_string(paths.size()) + " inner files: a package may have at most " + std::to_string(kMaxInnerFiles);
    return false;
  }
  std::vector<Input> opened(paths.size());
  uint64_t packageSize = kHeaderSize;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!OpenInput(paths[i], opened[i], error)) {
      return false;
    }
    packageSize += kHeaderSize + opened[i].size;
    if (packageSize >= kPackageLimit) {
      error = paths[i] + " would make the package " + std::to_string(packageSize) +
              " bytes; a package must be smaller than 2 GiB (2147483648 bytes)";
      return false;
    }
  }
  if (paths.size() > 1 && opened.back().size == 0) {
    error = paths.back() +
            " is empty: the device stops reading a package before an empty last inner file and would never see it";
    return false;
  }
  inputs = std::move(opened);
  return true;
}

class Writer {
 public:
  Writer(const std::string& outputPath, std::string& error) : outputPath_(outputPath), error_(error) {}

  bool Run(const std::vector<std::string>& paths) {
    std::vector<Input> inputs;
    if (!OpenInputs(paths, inputs, error_)) {
      return false;
    }
    if (!output_.Create(outputPath_, 0644)) {
      error_ = Reason("Couldn't create a file beside ", outputPath_, errno);
      return false;
    }
    // Placeholder; the real header needs the payload total.
    const uint8_t zeros[kHeaderSize] = {};
    if (!Append(zeros, kHeaderSize)) {
      return false;
    }
    for (Input& input : inputs) {
      if (!AppendInnerFile(input)) {
        return false;
      }
      input.fd.Reset();
    }

    uint8_t header[kHeaderSize] = {};
    std::memcpy(header, layout::kPackageIdentity, sizeof layout::kPackageIdentity);
    std::memcpy(header + layout::kPackageTextA, kBuilderId, sizeof kBuilderId - 1);
    layout::WriteBigEndian32(header + layout::kPackageFileSize, static_cast<uint32_t>(payloadTotal_));
    Digest(header);
    if (!io::PWriteFull(output_.Fd(), header, kHeaderSize, 0)) {
      error_ = Reason("Couldn't write ", outputPath_, errno);
      return false;
    }
    if (!output_.Commit(true)) {
      error_ = Reason("Couldn't write ", outputPath_, errno);
      return false;
    }
    return true;
  }

 private:
  bool Append(const uint8_t* data, size_t count) {
    if (!output_.Write(data, count)) {
      error_ = Reason("Couldn't write ", outputPath_, errno);
      return false;
    }
    return true;
  }

  bool AppendInnerFile(const Input& input) {
    const std::string& path = input.path;
    const uint64_t size = input.size;

    // The size goes into the header before the payload is read, because the
    // digest starts with the header bytes.
    uint8_t header[kHeaderSize] = {};
    std::memcpy(header, layout::kInnerIdentity, sizeof layout::kInnerIdentity);
    layout::WriteBigEndian32(header + layout::kInnerFileSize, static_cast<uint32_t>(size));
    const std::string name = BaseName(path).substr(0, 32);
    std::copy(name.begin(), name.end(), header + layout::kInnerText);  // a fixed-width field, NUL-padded

    Md5State md5{};
    md5_init(&md5);
    md5_append(&md5, header, kDigestOffset);
    const off_t headerOffset = static_cast<off_t>(packageSize_);
    if (!Append(header, kHeaderSize)) {
      return false;
    }

    std::vector<uint8_t> buffer(kChunkSize);
    uint64_t remaining = size;
    while (remaining > 0) {
      const size_t want = remaining < kChunkSize ? static_cast<size_t>(remaining) : kChunkSize;
      const ssize_t got = io::ReadFull(input.fd.Get(), buffer.data(), want);
      if (got < 0) {
        error_ = Reason("Couldn't read ", path, errno);
        return false;
      }
      if (static_cast<size_t>(got) != want) {
        error_ = path + " shrank while it was read";
        return false;
      }
      md5_append(&md5, buffer.data(), static_cast<int32_t>(want));
      if (!Append(buffer.data(), want)) {
        return false;
      }
      remaining -= want;
    }
    uint8_t extra = 0;
    const ssize_t more = io::ReadFull(input.fd.Get(), &extra, 1);
    if (more != 0) {
      error_ = more < 0 ? Reason("Couldn't read ", path, errno) : path + " grew while it was read";
      return false;
    }

    md5_finish(&md5, header + kDigestOffset);
    if (!io::PWriteFull(output_.Fd(), header, kHeaderSize, headerOffset)) {
      error_ = Reason("Couldn't write ", outputPath_, errno);
      return false;
    }
    packageSize_ += kHeaderSize + size;
    payloadTotal_ += size;
    return true;
  }

  const std::string& outputPath_;
  std::string& error_;
  io::AtomicFile output_;  // removed unless committed
  uint64_t packageSize_ = kHeaderSize;
  uint64_t payloadTotal_ = 0;
};

}  // namespace

bool WritePackage(const std::vector<std::string>& innerFilePaths, const std::string& outputPath, std::string& error) {
  std::string reason;
  Writer writer(outputPath, reason);
  if (!writer.Run(innerFilePaths)) {
    error = reason;
    return false;
  }
  return true;
}

}  // namespace norv::upgradeFile
