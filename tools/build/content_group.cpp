#include "tools/build/content_group.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "common/fdio.h"
#include "format/sha1_digest.h"
#include "tools/build/content_class.h"

namespace norv::tools {
namespace {

constexpr size_t kReadChunk = size_t{64} * 1024;

// Measured once on the small files of Debian's armhf tree, in groups of
// 1 MiB at preset 6: the preset's 64 took 47 % more time than compressing
// each file alone; 24 takes the same time for a group 1 % larger (and
// still 28 % smaller than the files alone). Large files gain less from a
// shorter one, so they keep the preset's.
constexpr uint32_t kGroupNiceLength = 24;

size_t KindIndex(XzContent kind) {
  for (size_t i = 0; i < kGroupKindCount; ++i) {
    if (kGroupKinds[i] == kind) {
      return i;
    }
  }
  return 0;
}

// The whole content of one member, appended to bytes, and its digest.
bool ReadMember(const TreeEntry& entry, std::vector<uint8_t>& bytes, EncodedFile& encoded, std::string& error) {
  norv::io::UniqueFd fd = norv::io::Open(entry.hostPath, O_RDONLY | O_NOFOLLOW | O_NOCTTY);
  if (!fd.Valid()) {
    error = "cannot open " + entry.hostPath + ": " + std::strerror(errno);
    return false;
  }
  format::Sha1Digest digest;
  if (!digest.Start()) {
    error = "cannot start SHA-1 for " + entry.hostPath;
    return false;
  }
  const size_t start = bytes.size();
  for (;;) {
    const size_t at = bytes.size();
    bytes.resize(at + kReadChunk);
    const ssize_t got = norv::io::ReadOnce(fd.Get(), bytes.data() + at, kReadChunk);
    bytes.resize(at + static_cast<size_t>(std::max<ssize_t>(got, 0)));
    if (got < 0) {
      error = "cannot read " + entry.hostPath + ": " + std::strerror(errno);
      return false;
    }
    if (got == 0) {
      break;
    }
    if (bytes.size() - start >= kFileSizeLimit) {
      error = TooLargeText(entry.hostPath, bytes.size() - start);
      return false;
    }
  }
  std::string sha1;
  if (!digest.Update(bytes.data() + start, bytes.size() - start) || !digest.Finish(sha1)) {
    error = "SHA-1 failed for " + entry.hostPath;
    return false;
  }
  encoded.sha1 = std::move(sha1);
  encoded.size = bytes.size() - start;
  return true;
}

}  // namespace

bool EncodeGroup(ContentGroup& group, const GroupEncoding& encoding, std::string& error) {
  std::vector<uint8_t> bytes[kGroupKindCount];
  bool used[kGroupKindCount] = {};
  // Identical members, by digest and size: the bytes of the first only.
  std::map<std::pair<std::string, uint64_t>, std::pair<size_t, uint64_t>> stored;
  std::vector<uint8_t> content;
  for (GroupMember& member : group.members) {
    if (encoding.beforeOpen) {
      encoding.beforeOpen(member.entry.hostPath);
    }
    content.clear();
    if (!ReadMember(member.entry, content, member.encoded, error)) {
      return false;
    }
    if (encoding.read) {
      encoding.read(content.size());
    }
    const auto [known, added] = stored.try_emplace({member.encoded.sha1, member.encoded.size});
    if (added) {
      const size_t stream = KindIndex(ClassifyContent(content.data(), content.size()));
      known->second = {stream, bytes[stream].size()};
      bytes[stream].insert(bytes[stream].end(), content.begin(), content.end());
      used[stream] = true;
    }
    member.stream = known->second.first;
    member.offset = known->second.second;
  }
  for (size_t i = 0; i < kGroupKindCount; ++i) {
    if (!used[i]) {
      continue;
    }
    std::vector<uint8_t>& stream = group.streams[i];
    const XzEncoder::Sink sink = [&stream](const uint8_t* data, size_t count) {
      stream.insert(stream.end(), data, data + count);
      return true;
    };
    XzEncoder encoder;
    encoder.SetNiceLength(kGroupNiceLength);
    std::string failure;
    if (!encoder.Start(encoding.xzPreset, kGroupKinds[i], bytes[i].size(), failure) ||
        !encoder.Update(bytes[i].data(), bytes[i].size(), sink, failure) || !encoder.Finish(sink, failure)) {
      error = group.members.front().entry.hostPath + " and the files grouped with it: " + failure;
      return false;
    }
  }
  return true;
}

}  // namespace norv::tools
