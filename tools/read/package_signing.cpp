#include "tools/read/package_signing.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/fdio.h"
#include "common/hex_text.h"
#include "signature/block_format.h"
#include "signature/key_policy.h"
#include "signature/package_check.h"
#include "signature/package_end.h"
#include "signature/signer.h"
#include "tools/support/quiet_stdout.h"
#include "tools/support/string_printf.h"

namespace norv::tools {
namespace {

constexpr size_t kMaxKeyFileSize = size_t{64} * 1024;
constexpr size_t kMaxPassphraseFileSize = 4096;

}  // namespace

bool ReadSmallFile(const std::string& path, size_t limit, std::string& content, std::string& error) {
  io::UniqueFd fd = io::Open(path, O_RDONLY | O_NONBLOCK);
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit) {
    error = path + ": not a regular file of at most " + std::to_string(limit) + " bytes";
    return false;
  }
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  const ssize_t got = io::ReadFull(fd.Get(), bytes.data(), bytes.size());
  if (got < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  bytes.resize(static_cast<size_t>(got));
  content = std::move(bytes);
  return true;
}

std::string DescribeStatement(const signature::Statement& statement) {
  return "key " + io::LowercaseHex(statement.keyId, signature::kSha256Size) + " (" +
         signature::AlgorithmName(statement.algorithm) + "), version " + std::to_string(statement.version);
}

bool ParsedPackageEnd(const std::string& path, uint64_t& end, std::string& error) {
  upgradeFile::UpgradeFile package(path);
  bool parsed = false;
  {
    QuietStdout quiet(true);
    parsed = package.ParseFile();
  }
  if (!parsed) {
    error = path + ": " + package.ErrorMessage();
    return false;
  }
  end = signature::PackageEnd(package);
  return true;
}

bool ParseSignedVersion(const std::string& text, uint64_t& version) {
  if (text.empty() || text.size() > 20) {
    return false;
  }
  uint64_t value = 0;
  for (char c : text) {
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (c < '0' || c > '9' || value > (UINT64_MAX - digit) / 10) {
      return false;
    }
    value = value * 10 + digit;
  }
  if (value == 0) {
    return false;
  }
  version = value;
  return true;
}

bool SignPackage(const std::string& path, const SigningKeyFile& keyFile, uint64_t version, std::string& summary,
                 std::string& error) {
  signature::SigningKey key;
  uint64_t end = 0;
  if (!signature::LoadSigningKey(keyFile.path, keyFile.passphrase, key, error) || !ParsedPackageEnd(path, end, error) ||
      !signature::SignPackageFile(path, end, key, version, error)) {
    return false;
  }
  summary = std::to_string(end) + " bytes with " +
            DescribeStatement(signature::MakeStatement(key.algorithm, key.id, end, {}, version));
  return true;
}

bool LoadPublicKey(const std::string& path, signature::PublicKey& key, std::string& error) {
  std::string text;
  std::string reason;
  if (!ReadSmallFile(path, kMaxKeyFileSize, text, error)) {
    return false;
  }
  if (!signature::ParsePublicKey(text, key, reason)) {
    error = path;
    error += ": " + reason;
    return false;
  }
  return true;
}

bool LoadPublicKeys(const std::vector<std::string>& paths, signature::KeyRing& ring, std::string& error) {
  signature::KeyRing loaded;
  for (const std::string& path : paths) {
    signature::PublicKey key;
    if (!LoadPublicKey(path, key, error)) {
      return false;
    }
    loaded.Add(std::move(key));
  }
  ring = std::move(loaded);
  return true;
}

bool VerifyPackage(const std::string& path, const upgradeFile::UpgradeFile& parsed, const signature::KeyRing& ring,
                   std::string& summary, std::string& reason) {
  io::UniqueFd fd = io::Open(path, O_RDONLY | O_NONBLOCK);
  const uint64_t end = signature::PackageEnd(parsed);
  uint8_t digest[signature::kSha256Size];
  signature::Statement statement;
  std::string why = signature::kSignatureDoesNotVerify;
  if (!fd.Valid() || !signature::DigestPackage(fd.Get(), end, digest) ||
      !signature::CheckSignedPackage(fd.Get(), end, digest, ring, 0, statement, why)) {
    reason = why;
    return false;
  }
  summary = DescribeStatement(statement);
  return true;
}

SignatureReport ReadSignature(const std::string& path, const upgradeFile::UpgradeFile& parsed,
                              const signature::KeyRing& ring) {
  SignatureReport report;
  io::UniqueFd fd = io::Open(path, O_RDONLY | O_NONBLOCK);
  struct stat st {};
  signature::SignatureBlock block;
  report.search = !fd.Valid() || ::fstat(fd.Get(), &st) != 0
                      ? signature::BlockSearch::kMissing
                      : signature::ReadBlockAtEnd(fd.Get(), static_cast<uint64_t>(st.st_size), report.offset, block);
  if (report.search != signature::BlockSearch::kFound) {
    return report;
  }
  report.length = static_cast<uint64_t>(st.st_size) - report.offset;
  report.statement = block.statement;
  if (!ring.Empty()) {
    std::string summary;
    report.checked = true;
    report.verifies = VerifyPackage(path, parsed, ring, summary, report.reason);
  }
  return report;
}

void PrintSignature(std::ostream& out, const std::string& path, const upgradeFile::UpgradeFile& parsed,
                    const signature::KeyRing& ring) {
  const SignatureReport report = ReadSignature(path, parsed, ring);
  if (report.search == signature::BlockSearch::kMissing) {
    out << "Signature: none\n";
    return;
  }
  if (report.search == signature::BlockSearch::kDamaged) {
    out << "Signature: damaged block at the end of the file\n";
    return;
  }
  const signature::Statement& s = report.statement;
  out << Printf("Signature block at byte %llu (%llu bytes)\n", static_cast<unsigned long long>(report.offset),
                static_cast<unsigned long long>(report.length));
  out << "  key        " << io::LowercaseHex(s.keyId, signature::kSha256Size) << "\n";
  out << "  algorithm  " << signature::AlgorithmName(s.algorithm) << "\n";
  out << "  version    " << s.version << (s.version == 0 ? " (none given)" : "") << "\n";
  out << "  length     " << s.packageLength << "\n";
  out << "  sha256     " << io::LowercaseHex(s.packageSha256, signature::kSha256Size) << "\n";
  if (!report.checked) {
    out << "  verifies   not checked (no --key given)\n";
    return;
  }
  out << "  verifies   " << (report.verifies ? std::string("yes") : "no: " + report.reason) << "\n";
}

bool ReadPassphrase(const std::string& file, const std::string& environment, std::optional<std::string>& passphrase,
                    std::string& error) {
  if (!file.empty()) {
    std::string content;
    if (!ReadSmallFile(file, kMaxPassphraseFileSize, content, error)) {
      return false;
    }
    content.resize(std::min(content.find('\n'), content.size()));
    if (!content.empty() && content.back() == '\r') {
      content.pop_back();
    }
    passphrase = std::move(content);
    return true;
  }
  if (!environment.empty()) {
    const char* value = std::getenv(environment.c_str());
    if (value == nullptr) {
      error = "the environment variable " + environment + " is not set";
      return false;
    }
    passphrase = std::string(value);
    return true;
  }
  passphrase.reset();
  return true;
}

}  // namespace norv::tools
