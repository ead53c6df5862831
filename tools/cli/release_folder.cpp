/*
 * Keeps a release folder: reads packages into index entries, copies them in, and reads, stamps,
 * writes and verifies the signed index. To publish, a caller reads the index, adds packages and
 * stamps it, then passes the resulting text on, either with a signature to WriteSignedIndex or to
 * StageFolderIndex for signing elsewhere. AttachFolderSignature later finishes a staged index from
 * the file left in the folder. Size and SHA-256 decide throughout whether a file is the one meant,
 * and IndexMessage gives both signing steps the same bytes.
 */
#include "tools/cli/release_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/atomic_file.h"
#include "common/fdio.h"
#include "common/hex_text.h"
#include "package/header_layout.h"
#include "package/upgrade_file.h"
#include "signature/detached_signature.h"
#include "signature/detached_signer.h"
#include "signature/package_check.h"
#include "tools/read/inner_file_roles.h"
#include "tools/read/package_database_reader.h"
#include "tools/read/package_database_summary.h"
#include "tools/read/package_signing.h"
#include "tools/support/quiet_stdout.h"

namespace norv::tools {
namespace {

// One MiB, the limit for reading both the live index and the staged one.
constexpr size_t kMaxIndexSize = 1 << 20;
constexpr char kNextSuffix[] = ".next";

std::string IndexPath(const std::string& dir) { return dir + "/index.json"; }

// "out/app.pkg" gives "app.pkg"; a path without a slash is returned whole.
std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Lowercase hex, so that digests can be compared as plain strings. It sets no error text; callers
// supply their own.
bool FileDigest(int fd, uint64_t size, std::string& sha256) {
  uint8_t digest[signature::kSha256Size];
  if (!signature::DigestPackage(fd, size, digest)) {
    return false;
  }
  sha256 = io::LowercaseHex(digest, sizeof digest);
  return true;
}

// What the package offers: full or delta, the state its database produces
// (the digest of its rows) and, for a delta, the state it needs.
bool ReadPackageFacts(const std::string& path, int fd, PublishedPackage& package, std::string& error) {
  upgradeFile::UpgradeFile parsed(path);
  bool valid = false;
  {
    // The guard lives only in this inner block, so standard output is back to normal once parsing
    // ends. The publish command may need it for the bytes to sign.
    QuietStdout quiet(true);
    valid = parsed.ParseFile();
  }
  // The count is tested before the database's position is used as an index into the offsets and
  // inner files below.
  if (!valid || parsed.InnerFiles().size() <= kDatabaseInnerFile) {
    error = path + ": not a package with a database";
    return false;
  }
  format::Connection db;
  std::string base;
  // Only the delta flag is kept from this step; both state digests come from the database facts
  // read next.
  if (!OpenDatabaseInMemory(fd, parsed.PayloadOffsets()[kDatabaseInnerFile],
                            parsed.InnerFiles()[kDatabaseInnerFile]->FileSize(), db, error) ||
      !ReadDeltaBase(db.get(), path, package.delta, base, error)) {
    error = path + ": " + error;
    return false;
  }
  DatabaseFacts facts;
  if (!ReadDatabaseFacts(db.get(), path, facts, error)) {
    return false;
  }
  package.stateDigest = facts.state;
  package.baseDigest = facts.neededState;
  return true;
}

bool WriteAll(const std::string& path, const std::string& content, std::string& error) {
  if (!io::ReplaceFile(path, content, 0644)) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Compares by size and digest only, so VerifyFolder can pass a package with just those two fields
// set. The cheap size test spares hashing a file that cannot match. Size and digest are taken from
// one descriptor, and a symbolic link at path fails to open and so counts as different.
bool SameFile(const std::string& path, const PublishedPackage& package) {
  io::UniqueFd fd = io::Open(path, O_RDONLY | O_NOFOLLOW);
  struct stat st {};
  std::string sha256;
  return fd.Valid() && ::fstat(fd.Get(), &st) == 0 && static_cast<uint64_t>(st.st_size) == package.size &&
         FileDigest(fd.Get(), package.size, sha256) && sha256 == package.sha256;
}

// Publishing the same file twice is harmless: an equal copy is kept and the call succeeds. A
// different file under the same name is never overwritten, because the present index may name the
// old bytes.
bool CopyInto(const std::string& dir, const PublishedPackage& package, std::string& error) {
  const std::string target = dir + "/" + package.name;
  if (SameFile(target, package)) {
    return true;
  }
  struct stat st {};
  // lstat sees the name itself, so even a link that points nowhere counts as taken.
  if (::lstat(target.c_str(), &st) == 0) {
    error = target + ": a different file of that name is already published";
    return false;
  }
  std::string content;
  return ReadSmallFile(package.path, upgradeFile::layout::kPackageLimit, content, error) &&
         WriteAll(target, content, error);
}

// Finds the release of that version or appends an empty one. The reference holds only until the
// next release is appended, which may move the vector's elements, so AddPackages asks again for
// each package.
fetch::Release& ReleaseOf(fetch::ReleaseIndex& index, uint64_t version) {
  for (fetch::Release& release : index.releases) {
    if (release.version == version) {
      return release;
    }
  }
  index.releases.push_back(fetch::Release{});
  index.releases.back().version = version;
  return index.releases.back();
}

}  // namespace

bool ReadPublishedPackage(const std::string& path, PublishedPackage& package, std::string& error) {
  PublishedPackage read;
  read.path = path;
  read.name = BaseName(path);
  uint64_t end = 0;
  io::UniqueFd fd = io::Open(path, O_RDONLY | O_NOFOLLOW);
  struct stat st {};
  if (!ParsedPackageEnd(path, end, error)) {
    return false;
  }
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  read.size = static_cast<uint64_t>(st.st_size);
  uint64_t blockOffset = 0;
  signature::SignatureBlock block;
  // Version 0 means that the package was signed without one. It is refused because releases are
  // told apart by version.
  if (signature::ReadBlockAtEnd(fd.Get(), read.size, blockOffset, block) != signature::BlockSearch::kFound ||
      block.statement.version == 0) {
    error = path + ": not signed with a version (fwpack sign --version N)";
    return false;
  }
  read.version = block.statement.version;
  if (!FileDigest(fd.Get(), read.size, read.sha256) || !ReadPackageFacts(path, fd.Get(), read, error)) {
    // A failed digest leaves error empty, while ReadPackageFacts names its own cause; this fills
    // in only the first case.
    if (error.empty()) {
      error = path + ": cannot be read";
    }
    return false;
  }
  // The base digest is the key under which AddPackages enters a delta, so without it the delta has
  // no place in the index.
  if (read.delta && read.baseDigest.empty()) {
    error = path + ": a delta whose database records no base state digest cannot be offered by state";
    return false;
  }
  package = std::move(read);
  return true;
}

bool ReadFolderIndex(const std::string& dir, const signature::KeyRing& ring, fetch::ReleaseIndex& index,
                     std::string& error) {
  struct stat st {};
  // Only a name that does not exist makes a new folder. Other failures go on to the read below, so
  // an index that cannot be opened is not mistaken for none and replaced by a fresh one.
  if (::lstat(IndexPath(dir).c_str(), &st) != 0 && errno == ENOENT) {
    index = fetch::ReleaseIndex{};
    index.format = fetch::kIndexFormat;
    return true;
  }
  std::string text;
  std::string sig;
  signature::DetachedSignature verified;
  if (!ReadSmallFile(IndexPath(dir), kMaxIndexSize, text, error) ||
      !ReadSmallFile(IndexPath(dir) + ".sig", signature::kMaxDetachedSize, sig, error)) {
    return false;
  }
  // The signature is checked over the raw bytes before they are parsed, so the parser sees only
  // text that a key in ring has signed.
  if (!signature::VerifyDetached(std::vector<uint8_t>(text.begin(), text.end()),
                                 std::vector<uint8_t>(sig.begin(), sig.end()), ring, verified, error)) {
    error = IndexPath(dir) + ": " + error;
    return false;
  }
  if (!fetch::ParseReleaseIndex(text, index, error)) {
    error = IndexPath(dir) + ": " + error;
    return false;
  }
  return true;
}

bool AddPackages(const std::string& dir, const std::vector<PublishedPackage>& packages,
                 const std::optional<uint32_t>& rollout, const std::string& compatible, fetch::ReleaseIndex& index,
                 std::string& error) {
  for (const PublishedPackage& package : packages) {
    if (!CopyInto(dir, package, error)) {
      return false;
    }
    fetch::Release& release = ReleaseOf(index, package.version);
    // The bare file name serves as the URL; VerifyFolder takes a URL without a slash as a file in
    // the folder.
    const fetch::PackageRef ref{package.name, package.size, package.sha256, package.stateDigest};
    if (package.delta) {
      // A second delta from the same base state replaces the first entry, as a second full package
      // replaces the full one.
      release.deltas[package.baseDigest] = ref;
    } else {
      release.full = ref;
    }
    if (!compatible.empty()) {
      release.compatible = compatible;
    }
    if (rollout) {
      release.rolloutBasisPoints = *rollout;
    }
  }
  // Checked after the whole loop, so a delta may come before its full package on the command line.
  // On failure the copied files stay, but the index in the folder is unchanged.
  for (const fetch::Release& release : index.releases) {
    if (release.full.url.empty()) {
      error = "release " + std::to_string(release.version) + " has deltas but no full package";
      return false;
    }
  }
  // Ascending by version: Publish relies on the last release being the newest when it changes only
  // the share.
  std::sort(index.releases.begin(), index.releases.end(),
            [](const fetch::Release& a, const fetch::Release& b) { return a.version < b.version; });
  return true;
}

// Changes index and returns its text. With sequence 7, now 1700000000 and 30 days, the sequence
// becomes 8 and the expiry 1700000000 + 30 * 86400 = 1702592000. Each call raises the sequence
// again, so it belongs once in a publication, after the last change.
std::string StampIndex(fetch::ReleaseIndex& index, int64_t now, uint64_t expiresDays) {
  index.format = fetch::kIndexFormat;
  index.sequence += 1;
  index.issued = now;
  index.expires = now + static_cast<int64_t>(expiresDays) * 86400;
  return fetch::SerializeReleaseIndex(index);
}

bool WriteSignedIndex(const std::string& dir, const std::string& text, const std::vector<uint8_t>& signatureFile,
                      std::string& error) {
  // The signature first: a device that reads the new index with the old
  // signature, or the reverse, refuses both and tries again later.
  return WriteAll(IndexPath(dir) + ".sig", std::string(signatureFile.begin(), signatureFile.end()), error) &&
         WriteAll(IndexPath(dir), text, error);
}

// The message is built from the key's algorithm, its id and the digest of the text. Both steps
// must therefore use the same key and the same text to arrive at equal bytes.
std::vector<uint8_t> IndexMessage(const signature::PublicKey& key, const std::string& text) {
  signature::Sha256 sha;
  sha.Update(text.data(), text.size());
  uint8_t digest[signature::kSha256Size] = {};
  (void)sha.Finish(digest);
  return signature::DetachedMessage(key.algorithm, key.id, digest);
}

// Leaves the live index and its signature alone. A second call replaces the staged text, and a
// signature made for the earlier one then no longer fits.
bool StageFolderIndex(const std::string& dir, const signature::PublicKey& key, const std::string& text,
                      std::vector<uint8_t>& message, std::string& error) {
  if (!WriteAll(IndexPath(dir) + kNextSuffix, text, error)) {
    return false;
  }
  message = IndexMessage(key, text);
  return true;
}

bool AttachFolderSignature(const std::string& dir, const signature::PublicKey& key, const std::string& signaturePath,
                           std::string& error) {
  std::string text;
  std::string raw;
  // The text is read back, not built anew: a new stamp would carry another time, and the signature
  // would not match.
  if (!ReadSmallFile(IndexPath(dir) + kNextSuffix, kMaxIndexSize, text, error) ||
      !ReadSmallFile(signaturePath, signature::kMaxSignatureSize, raw, error)) {
    return false;
  }
  signature::DetachedSignature made;
  made.algorithm = key.algorithm;
  std::copy(std::begin(key.id), std::end(key.id), made.keyId);
  made.signature.assign(raw.begin(), raw.end());
  // Checked before anything is written, so a wrong signature or key leaves both the live index and
  // the staged one in place for another try.
  if (!signature::VerifySignature(key, key.algorithm, IndexMessage(key, text), made.signature)) {
    error = signaturePath + ": not a signature of " + IndexPath(dir) + kNextSuffix + " by that key";
    return false;
  }
  if (!WriteSignedIndex(dir, text, signature::EncodeDetached(made), error)) {
    return false;
  }
  (void)::unlink((IndexPath(dir) + kNextSuffix).c_str());
  return true;
}

bool VerifyFolder(const std::string& dir, const signature::KeyRing& ring, std::string& summary, std::string& error) {
  fetch::ReleaseIndex index;
  struct stat st {};
  // ReadFolderIndex takes a missing index for a new folder and succeeds; when verifying, that must
  // be an error.
  if (::lstat(IndexPath(dir).c_str(), &st) != 0) {
    error = IndexPath(dir) + ": " + std::strerror(errno);
    return false;
  }
  if (!ReadFolderIndex(dir, ring, index, error)) {
    return false;
  }
  size_t packages = 0;
  for (const fetch::Release& release : index.releases) {
    std::vector<const fetch::PackageRef*> refs = {&release.full};
    for (const auto& [base, delta] : release.deltas) {
      refs.push_back(&delta);
    }
    for (const fetch::PackageRef* ref : refs) {
      PublishedPackage expected;
      expected.size = ref->size;
      expected.sha256 = ref->sha256;
      // A URL with a slash is not looked up in the folder, yet it is counted below. A release with
      // a full package and two deltas adds 3 to the count.
      if (ref->url.find('/') == std::string::npos && !SameFile(dir + "/" + ref->url, expected)) {
        error = dir + "/" + ref->url + ": missing or not the bytes the index names";
        return false;
      }
      ++packages;
    }
  }
  summary = "sequence " + std::to_string(index.sequence) + ", " + std::to_string(index.releases.size()) +
            " releases, " + std::to_string(packages) + " packages, expires " + std::to_string(index.expires);
  return true;
}

}  // namespace norv::tools
