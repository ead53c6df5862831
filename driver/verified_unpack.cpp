#include "driver/verified_unpack.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "common/console.h"
#include "common/fdio.h"
#include "common/hex_text.h"
#include "device/system_device.h"
#include "package/header_layout.h"
#include "package/inner_file_information.h"
#include "package/md5.h"
#include "package/package_open.h"
#include "package/upgrade_file_information.h"
#include "signature/block_format.h"
#include "signature/package_check.h"
#include "signature/sha256.h"

namespace norv::upgrader {
namespace {

using upgradeFile::layout::kHeaderSize;

constexpr size_t kChunkSize = size_t{64} * 1024;

std::string SystemError(const std::string& prefix, const std::string& path, int error) {
  return prefix + path + ": error: " + std::strerror(error);
}

// The package's one descriptor for this pass, opened as the reader opens it.
bool OpenPackage(const std::string& path, int descriptor, io::UniqueFd& package, std::string& message) {
  io::UniqueFd fd = upgradeFile::OpenPackageForReading(path, descriptor);
  if (!fd.Valid()) {
    message = SystemError("Couldn't open file ", path, errno);
    return false;
  }
  package = std::move(fd);
  return true;
}

// The pass over the package: headers, payloads, digests and the copies.
class Pass {
 public:
  Pass(int fd, const Extraction* extractions, size_t count, Replacer& files)
      : fd_(fd), extractions_(extractions), files_(files), outputs_(count), extracted_(count), buffer_(kChunkSize) {}

  // Reads to the package end. False with message; outcome tells which kind.
  bool Run(UnpackOutcome& outcome, std::string& message);
  // Renames every extraction into place.
  bool Commit(std::string& message);
  void Abandon();

  [[nodiscard]] uint64_t End() const { return total_; }
  [[nodiscard]] const std::vector<ExtractedFile>& Extracted() const { return extracted_; }
  [[nodiscard]] bool Digest(uint8_t (&sha256)[signature::kSha256Size]) { return sha_.Finish(sha256); }
  // Before Digest: a copy of the digest so far, to go on past End.
  [[nodiscard]] bool CopyDigest(signature::Sha256& copy) const { return sha_.CopyTo(copy); }

 private:
  bool Read(size_t count) {
    if (io::ReadFull(fd_, buffer_.data(), count) != static_cast<ssize_t>(count)) {
      return false;
    }
    sha_.Update(buffer_.data(), count);
    return true;
  }
  // One inner file: its header, payload and digest, and its copy when it
  // is one of the extractions.
  bool ReadInnerFile(UnpackOutcome& outcome, std::string& message);
  // The output for inner file index of size bytes, created on first use,
  // and the record of what is read of it; nullptr when the driver does not
  // install it. False with message when it cannot be made.
  bool OutputFor(uint32_t index, uint32_t size, Replacement*& output, ExtractedFile*& noted, std::string& message);

  int fd_;
  const Extraction* extractions_;
  Replacer& files_;
  std::vector<std::unique_ptr<Replacement>> outputs_;
  std::vector<ExtractedFile> extracted_;
  std::vector<uint8_t> buffer_;
  signature::Sha256 sha_;
  // Bytes consumed so far, headers included; after a successful Run this is the package end.
  uint32_t total_ = 0;
  // Inner files completed, and so also the zero-based index of the one being read.
  uint32_t innerFiles_ = 0;
};

bool Pass::OutputFor(uint32_t index, uint32_t size, Replacement*& output, ExtractedFile*& noted, std::string& message) {
  output = nullptr;
  noted = nullptr;
  for (size_t i = 0; i < outputs_.size(); ++i) {
    const Extraction& extraction = extractions_[i];
    if (extraction.index != index) {
      continue;
    }
    extracted_[i].size = size;
    noted = &extracted_[i];
    if (LeftOut(extraction, size)) {
      continue;
    }
    if (!files_.BeginReplacement(extraction.destination, extraction.mode & 0700, outputs_[i]) ||
        !outputs_[i]->SetExactMode(extraction.mode)) {
      message = SystemError("Couldn't open extraction file ", extraction.destination, errno);
      Abandon();
      return false;
    }
    output = outputs_[i].get();
  }
  return true;
}

bool Pass::Run(UnpackOutcome& outcome, std::string& message) {
  outcome = UnpackOutcome::kInvalidPackage;
  upgradeFile::UpgradeFileInformation header;
  if (!Read(kHeaderSize)) {
    message = "Unable to read header bytes";
    return false;
  }
  if (!header.ParseHeader(buffer_.data(), kHeaderSize)) {
    message = "Unable to parse header";
    return false;
  }
  io::PrintLine("Upgrade file size" + std::to_string(header.FileSize()));

  total_ = kHeaderSize;
  uint32_t headerBytes = kHeaderSize;
  // The package header's FileSize counts payloads only, so one header per inner file is added
  // before comparing. With payloads of 100 and 50 and a FileSize of 150, the first round has 100
  // of 150 payload bytes and goes on, the second matches and stops. At least one inner file is
  // needed. If the sizes never match, the loop ends when a read or the size limit fails.
  do {
    if (!ReadInnerFile(outcome, message)) {
      return false;
    }
    headerBytes += kHeaderSize;
  } while (headerBytes + header.FileSize() != total_);

  // The number of inner files is known only now. An extraction with index 2 needs at least three
  // of them.
  for (size_t i = 0; i < outputs_.size(); ++i) {
    if (extractions_[i].index >= innerFiles_) {
      message = "Invalid offset";
      outcome = UnpackOutcome::kNotInstalled;
      return false;
    }
  }
  return true;
}

bool Pass::ReadInnerFile(UnpackOutcome& outcome, std::string& message) {
  const ssize_t got = io::ReadFull(fd_, buffer_.data(), kHeaderSize);
  const uint32_t obtained = got > 0 ? static_cast<uint32_t>(got) : 0;
  total_ += obtained;
  io::PrintLine("Read " + std::to_string(obtained) + " bytes: Total " + std::to_string(total_));
  if (obtained < kHeaderSize) {
    message = "Unable to read inner file header";
    return false;
  }
  sha_.Update(buffer_.data(), kHeaderSize);
  Md5State md5{};
  md5_init(&md5);
  md5_append(&md5, buffer_.data(), upgradeFile::layout::kDigestOffset);
  upgradeFile::InnerFile record;
  if (!record.ParseHeader(buffer_.data(), kHeaderSize)) {
    message = "Unable to parse inner header";
    return false;
  }
  io::PrintLine("Bytes to read " + std::to_string(record.FileSize()));
  if (uint64_t{total_} + record.FileSize() >= upgradeFile::layout::kPackageLimit) {
    message = "Unable to read bytes";
    return false;
  }
  Replacement* output = nullptr;
  ExtractedFile* noted = nullptr;
  if (!OutputFor(innerFiles_, record.FileSize(), output, noted, message)) {
    outcome = UnpackOutcome::kNotInstalled;
    return false;
  }
  for (uint32_t remaining = record.FileSize(); remaining > 0;) {
    const size_t want = remaining < kChunkSize ? remaining : kChunkSize;
    if (!Read(want)) {
      message = "Unable to read bytes";
      return false;
    }
    md5_append(&md5, buffer_.data(), static_cast<int32_t>(want));
    if (noted != nullptr && noted->head.size() < kExtractionHeadSize) {
      const size_t room = kExtractionHeadSize - noted->head.size();
      noted->head.append(reinterpret_cast<const char*>(buffer_.data()), want < room ? want : room);
    }
    if (output != nullptr && !output->Write(buffer_.data(), want)) {
      message = SystemError("Couldn't write extraction file ", output->TargetPath(), errno);
      outcome = UnpackOutcome::kNotInstalled;
      return false;
    }
    remaining -= static_cast<uint32_t>(want);
  }
  total_ += record.FileSize();
  uint8_t digest[16];
  md5_finish(&md5, digest);
  if (!record.ValidateMD5Hash(digest, sizeof digest)) {
    message = "Header MD5 check failed";
    return false;
  }
  ++innerFiles_;
  return true;
}

bool Pass::Commit(std::string& message) {
  for (const std::unique_ptr<Replacement>& output : outputs_) {
    if (output != nullptr && !output->Commit()) {
      message = SystemError("Couldn't write extraction file ", output->TargetPath(), errno);
      return false;
    }
  }
  return true;
}

void Pass::Abandon() {
  for (const std::unique_ptr<Replacement>& output : outputs_) {
    if (output != nullptr) {
      output->Abandon();
    }
  }
}

// The SHA-256 of the whole file: whole holds that of its first end bytes,
// and what follows (the signature block, at most a block's size) is read
// from the descriptor, not the package again.
bool WholeFileDigest(int fd, uint64_t end, signature::Sha256& whole, std::string& hex) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < end ||
      static_cast<uint64_t>(st.st_size) - end > signature::kMaxBlockSize) {
    return false;
  }
  std::vector<uint8_t> tail(static_cast<size_t>(static_cast<uint64_t>(st.st_size) - end));
  if (io::PReadFull(fd, tail.data(), tail.size(), static_cast<off_t>(end)) != static_cast<ssize_t>(tail.size())) {
    return false;
  }
  whole.Update(tail.data(), tail.size());
  uint8_t digest[signature::kSha256Size];
  if (!whole.Finish(digest)) {
    return false;
  }
  hex = io::LowercaseHex(digest, sizeof digest);
  return true;
}

}  // namespace

UnpackOutcome VerifiedUnpack(const std::string& packagePath, int descriptor, const Extraction* extractions,
                             size_t extractionCount, const signature::KeyRing& ring, uint64_t installedVersion,
                             signature::Statement& statement, std::string& message) {
  return VerifiedUnpack(packagePath, descriptor, extractions, extractionCount, ring, installedVersion, ThisDevice(),
                        statement, message);
}

// What is extracted is what was verified: nothing is renamed into place
// before the signature vouched for the digest of the very bytes written.
UnpackOutcome VerifiedUnpack(const std::string& packagePath, int descriptor, const Extraction* extractions,
                             size_t extractionCount, const signature::KeyRing& ring, uint64_t installedVersion,
                             Replacer& files, signature::Statement& statement, std::string& message,
                             const BeforeInstall& beforeInstall, std::string* packageSha256) {
  io::UniqueFd package;
  if (!OpenPackage(packagePath, descriptor, package, message)) {
    return UnpackOutcome::kInvalidPackage;
  }
  // I3: one read of the open package feeds the digests and the temporaries.
  Pass pass(package.Get(), extractions, extractionCount, files);
  UnpackOutcome outcome = UnpackOutcome::kInvalidPackage;
  if (!pass.Run(outcome, message)) {
    pass.Abandon();
    return outcome;
  }
  signature::Sha256 whole;
  const bool wholeWanted = packageSha256 != nullptr && pass.CopyDigest(whole);
  uint8_t digest[signature::kSha256Size];
  std::string reason = signature::kSignatureDoesNotVerify;
  signature::Statement checked;
  if (!pass.Digest(digest) ||
      !signature::CheckSignedPackage(package.Get(), pass.End(), digest, ring, installedVersion, checked, reason)) {
    pass.Abandon();
    message = packagePath + ": " + reason;
    return UnpackOutcome::kNotInstalled;
  }
  // I9: renamed into place only after the signature vouched for the digest read.
  if (beforeInstall && !beforeInstall(checked, pass.Extracted(), message)) {
    pass.Abandon();
    statement = checked;
    return UnpackOutcome::kStopped;
  }
  if (!pass.Commit(message)) {
    pass.Abandon();
    return UnpackOutcome::kNotInstalled;
  }
  statement = checked;
  if (wholeWanted) {
    std::string hex;
    *packageSha256 = WholeFileDigest(package.Get(), pass.End(), whole, hex) ? hex : std::string();
  }
  return UnpackOutcome::kInstalled;
}

}  // namespace norv::upgrader
