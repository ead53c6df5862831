// WriteCompressedFile on an arbitrary blob, into a scratch folder that holds
// a known state at the target path.
//
// Input: one scenario byte, a 16-bit big-endian mode, then the blob.
// Scenario (low 3 bits, modulo 5): 0 an existing regular file, 1 nothing,
// 2 a symbolic link to a regular file beside it, 3 a directory, 4 a missing
// parent folder. Bits 3-4 pick the umask, bit 5 the debug switch.
//
// A write that succeeds must leave exactly the content that liblzma decodes
// from the blob, with mode less the umask; one that fails must leave the
// folder exactly as it was, without any temporary file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "validator/compressed_writer.h"
#include "validator/log.h"

namespace {

// Contents larger than this are not written: they only cost time.
constexpr size_t kOutputLimit = 8 << 20;

enum Scenario { kExistingFile, kNothing, kLinkToFile, kDirectory, kMissingParent, kScenarioCount };

constexpr mode_t kUmasks[] = {022, 077, 0, 0777};

void DiscardLog(int /*priority*/, const std::string& /*message*/) {}

struct Entry {
  std::string name;
  mode_t mode;
  std::string content;  // file content or link target
};

// Everything in the folder, one level deep (the scenarios never nest).
std::vector<Entry> Snapshot(const std::string& dir) {
  std::vector<Entry> entries;
  const std::string prefix = dir + "/";
  for (const std::string& name : norv::fuzz::ListDirectory(dir)) {
    const std::string path = prefix + name;
    Entry entry{name, 0, std::string()};
    FUZZ_CHECK(norv::fuzz::LstatMode(path, entry.mode));
    if (S_ISREG(entry.mode)) {
      FUZZ_CHECK(norv::fuzz::ReadWholeFile(path, entry.content));
    } else if (S_ISLNK(entry.mode)) {
      std::vector<char> target(4096);
      ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
      FUZZ_CHECK(length >= 0);
      entry.content.assign(target.data(), static_cast<size_t>(length));
    } else if (S_ISDIR(entry.mode)) {
      entry.content = "dir:" + std::to_string(norv::fuzz::ListDirectory(path).size());
    }
    entries.push_back(entry);
  }
  return entries;
}

bool SameEntries(const std::vector<Entry>& a, const std::vector<Entry>& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].mode != b[i].mode || a[i].content != b[i].content) {
      return false;
    }
  }
  return true;
}

std::string Describe(const std::vector<Entry>& entries) {
  std::string text;
  for (const Entry& entry : entries) {
    text += entry.name + "(" + std::to_string(entry.mode) + "," + std::to_string(entry.content.size()) + ") ";
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  norv::upgrader::SetLogSinkForTesting(DiscardLog);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = norv::fuzz::MakeScratchDir();
  if (size < 3) {
    return 0;
  }
  const uint8_t flags = data[0];
  const auto scenario = static_cast<Scenario>((flags & 7) % kScenarioCount);
  const mode_t mask = kUmasks[(flags >> 3) & 3];
  const bool debug = (flags & 0x20) != 0;
  const uint32_t mode = (static_cast<uint32_t>(data[1]) << 8) | data[2];
  const uint8_t* blob = data + 3;
  const size_t blobSize = size - 3;

  std::string decoded;
  bool tooLarge = false;
  const bool decodes = norv::fuzz::ReferenceXzDecode(blob, blobSize, kOutputLimit, decoded, tooLarge);
  if (tooLarge) {
    return 0;
  }

  const std::string target = dir + (scenario == kMissingParent ? "/missing/target" : "/target");
  const std::string old = "the old content, which a failed write must leave whole\n";
  switch (scenario) {
    case kExistingFile:
      norv::fuzz::WriteWholeFile(target, old.data(), old.size(), 0640);
      break;
    case kLinkToFile:
      norv::fuzz::WriteWholeFile(dir + "/other", old.data(), old.size(), 0640);
      FUZZ_CHECK(::symlink("other", target.c_str()) == 0);
      break;
    case kDirectory:
      FUZZ_CHECK(::mkdir(target.c_str(), 0750) == 0);
      break;
    case kNothing:
    case kMissingParent:
    case kScenarioCount:
      break;
  }
  const std::vector<Entry> before = Snapshot(dir);

  const mode_t savedMask = ::umask(mask);
  // A limit no content that gets this far exceeds.
  const bool written = norv::upgrader::WriteCompressedFile(target, mode, blob, static_cast<uint32_t>(blobSize),
                                                           static_cast<uint32_t>(kOutputLimit), debug);
  ::umask(savedMask);

  const bool canSucceed = scenario != kDirectory && scenario != kMissingParent;
  FUZZ_CHECK_MSG(written == (decodes && canSucceed),
                 std::string("written=") + (written ? "true" : "false") + " decodes=" + (decodes ? "true" : "false"));
  const std::vector<Entry> after = Snapshot(dir);
  if (written) {
    mode_t actual = 0;
    FUZZ_CHECK(norv::fuzz::LstatMode(target, actual));
    FUZZ_CHECK(S_ISREG(actual));
    FUZZ_CHECK((actual & 0777) == (mode & 0777 & ~mask));
    // Read it whatever its mode says; this may run unprivileged.
    FUZZ_CHECK(::chmod(target.c_str(), 0600) == 0);
    std::string content;
    FUZZ_CHECK(norv::fuzz::ReadWholeFile(target, content));
    FUZZ_CHECK_MSG(content == decoded,
                   "wrote " + std::to_string(content.size()) + " bytes, decoded " + std::to_string(decoded.size()));
    // Only the target changed: a replaced link's old target stays as it was.
    std::vector<std::string> names;
    for (const Entry& entry : after) {
      names.push_back(entry.name);
      if (entry.name == "other") {
        FUZZ_CHECK(entry.content == old);
      }
    }
    std::vector<std::string> expectedNames = {"target"};
    if (scenario == kLinkToFile) {
      expectedNames = {"other", "target"};
    }
    FUZZ_CHECK_MSG(names == expectedNames, Describe(after));
  } else {
    FUZZ_CHECK_MSG(SameEntries(before, after), "before: " + Describe(before) + " after: " + Describe(after));
  }
  norv::fuzz::ClearDirectory(dir);
  return 0;
}
