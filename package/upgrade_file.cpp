#include "package/upgrade_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/console.h"
#include "common/fdio.h"
#include "common/unique_fd.h"
#include "device/replacement.h"
#include "package/header_layout.h"
#include "package/md5.h"
#include "package/package_open.h"

namespace norv::upgradeFile {

namespace {

// Payloads stream through one buffer of this size; it is never the whole file.
constexpr size_t kChunkSize = size_t{64} * 1024;

std::string SystemError(const std::string& prefix, const std::string& path, int error) {
  return prefix + path + ": error: " + std::strerror(error);
}

// Reads the size payload bytes that start at offset into the digest. False
// when the file ends first. A package below the limit cannot hold a payload
// that ends beyond it; that one could only be read from a file that grew
// while it was parsed.
bool DigestPayload(int fd, uint32_t offset, uint32_t size, Md5State& md5, std::vector<uint8_t>& buffer) {
  if (uint64_t{offset} + size >= layout::kPackageLimit) {
    return false;
  }
  uint32_t remaining = size;
  while (remaining > 0) {
    const size_t want = remaining < buffer.size() ? remaining : buffer.size();
    if (io::ReadFull(fd, buffer.data(), want) != static_cast<ssize_t>(want)) {
      return false;
    }
    md5_append(&md5, buffer.data(), static_cast<int32_t>(want));
    remaining -= static_cast<uint32_t>(want);
  }
  return true;
}

}  // namespace

bool UpgradeFile::ParseFile(const std::string& path) {
  using layout::kHeaderSize;
  if (!path.empty()) {
    filePath = path;
  } else if (filePath.empty()) {
    errorMessage = "No file specified";
    return false;
  }

  // Each parse describes only the package it read.
  header = UpgradeFileInformation();
  payloadOffsets.clear();
  innerFiles.clear();
  valid = false;

  io::UniqueFd fd = OpenPackageForReading(filePath, descriptor);
  if (!fd.Valid()) {
    errorMessage = SystemError("Couldn't open file ", filePath, errno);
    return false;
  }

  std::vector<uint8_t> buffer(kChunkSize);
  if (io::ReadFull(fd.Get(), buffer.data(), kHeaderSize) != static_cast<ssize_t>(kHeaderSize)) {
    errorMessage = "Unable to read header bytes";
    return false;
  }
  if (!header.ParseHeader(buffer.data(), kHeaderSize)) {
    errorMessage = "Unable to parse header";
    return false;
  }
  io::PrintLine("Upgrade file size" + std::to_string(header.FileSize()));

  // Unsigned 32-bit arithmetic throughout, as the format defines it.
  uint32_t total = kHeaderSize;
  uint32_t headerBytes = kHeaderSize;
  for (;;) {
    if (innerFiles.size() == layout::kMaxInnerFiles) {
      errorMessage = "Too many inner files (at most " + std::to_string(layout::kMaxInnerFiles) + ")";
      return false;
    }
    auto record = std::make_unique<InnerFile>();
    Md5State md5{};
    md5_init(&md5);
    const uint32_t headerOffset = total;

    const ssize_t got = io::ReadFull(fd.Get(), buffer.data(), kHeaderSize);
    const uint32_t obtained = got > 0 ? static_cast<uint32_t>(got) : 0;
    total += obtained;
    io::PrintLine("Read " + std::to_string(obtained) + " bytes: Total " + std::to_string(total));
    if (obtained < kHeaderSize) {
      errorMessage = "Unable to read inner file header";
      return false;
    }
    md5_append(&md5, buffer.data(), layout::kDigestOffset);
    if (!record->ParseHeader(buffer.data(), kHeaderSize)) {
      errorMessage = "Unable to parse inner header";
      return false;
    }
    io::PrintLine("Bytes to read " + std::to_string(record->FileSize()));

    if (!DigestPayload(fd.Get(), total, record->FileSize(), md5, buffer)) {
      errorMessage = "Unable to read bytes";
      return false;
    }
    total += record->FileSize();

    uint8_t digest[16];
    md5_finish(&md5, digest);
    if (!record->ValidateMD5Hash(digest, sizeof digest)) {
      errorMessage = "Header MD5 check failed";
      return false;
    }
    payloadOffsets.push_back(headerOffset + kHeaderSize);
    innerFiles.push_back(std::move(record));

    headerBytes += kHeaderSize;
    if (headerBytes + header.FileSize() == total) {
      break;
    }
  }

  valid = true;
  return true;
}

bool UpgradeFile::ExtractFile(uint32_t index, const std::string& outputPath) {
  upgrader::AtomicReplacer files;
  return Extract(index, outputPath, 0755, false, files);
}

bool UpgradeFile::ExtractFile(uint32_t index, const std::string& outputPath, mode_t mode) {
  upgrader::AtomicReplacer files;
  return Extract(index, outputPath, mode, true, files);
}

bool UpgradeFile::ExtractFile(uint32_t index, const std::string& outputPath, mode_t mode,
                              upgrader::Replacer& replacer) {
  return Extract(index, outputPath, mode, true, replacer);
}

bool UpgradeFile::Extract(uint32_t index, const std::string& outputPath, mode_t mode, bool exactMode,
                          upgrader::Replacer& replacer) {
  using layout::kHeaderSize;
  if (index >= payloadOffsets.size()) {
    errorMessage = "Invalid offset";
    return false;
  }
  const InnerFile& record = *innerFiles[index];
  const std::string which = "Inner file " + std::to_string(index) + " of " + filePath;

  io::UniqueFd package = OpenPackageForReading(filePath, descriptor);
  if (!package.Valid()) {
    errorMessage = SystemError("Couldn't open upgrade file ", filePath, errno);
    return false;
  }
  if (::lseek(package.Get(), static_cast<off_t>(payloadOffsets[index] - kHeaderSize), SEEK_SET) < 0) {
    errorMessage = SystemError("Unable to find internal file in ", filePath, errno);
    return false;
  }

  // The package may have changed since the parse: what is copied is checked
  // again as it is copied, starting with the inner file's own header.
  std::vector<uint8_t> buffer(kChunkSize);
  if (io::ReadFull(package.Get(), buffer.data(), kHeaderSize) != static_cast<ssize_t>(kHeaderSize)) {
    errorMessage = "Error reading internal file to extract";
    return false;
  }
  if (!record.SameHeader(buffer.data(), kHeaderSize)) {
    errorMessage = which + " changed after it was verified: its header differs";
    return false;
  }
  Md5State md5{};
  md5_init(&md5);
  md5_append(&md5, buffer.data(), layout::kDigestOffset);

  // The output is replaced as a whole: a library that running processes have
  // mapped keeps its old inode, a link planted at the path is replaced rather
  // than followed, and a failed copy leaves the old file as it was. An exact
  // mode is set on the descriptor before any byte is written, so the umask
  // does not matter and the file is never more open than asked.
  std::unique_ptr<upgrader::Replacement> output;
  if (!replacer.BeginReplacement(outputPath, exactMode ? (mode & 0700) : mode, output)) {
    errorMessage = SystemError("Couldn't open extraction file ", outputPath, errno);
    return false;
  }
  if (exactMode && !output->SetExactMode(mode)) {
    output->Abandon();
    errorMessage = SystemError("Couldn't set the mode of extraction file ", outputPath, errno);
    return false;
  }

  uint32_t remaining = record.FileSize();
  io::PrintLine("Bytes to extract " + std::to_string(remaining));

  while (remaining > 0) {
    const size_t want = remaining < kChunkSize ? remaining : kChunkSize;
    const ssize_t got = io::ReadFull(package.Get(), buffer.data(), want);
    if (got <= 0) {
      output->Abandon();
      errorMessage = "Error reading internal file to extract";
      return false;
    }
    md5_append(&md5, buffer.data(), static_cast<int32_t>(got));
    if (!output->Write(buffer.data(), static_cast<size_t>(got))) {
      output->Abandon();
      errorMessage = SystemError("Couldn't write extraction file ", outputPath, errno);
      return false;
    }
    remaining -= static_cast<uint32_t>(got);
  }

  uint8_t digest[16];
  md5_finish(&md5, digest);
  if (!record.ValidateMD5Hash(digest, sizeof digest)) {
    output->Abandon();
    errorMessage = which + " changed after it was verified: MD5 check failed";
    return false;
  }

  if (!output->Commit()) {
    errorMessage = SystemError("Couldn't write extraction file ", outputPath, errno);
    return false;
  }
  return true;
}

}  // namespace norv::upgradeFile
