#include "tools/build/binary_delta.h"

#include <fcntl.h>
#include <lzma.h>
#include <sqlite3.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "common/fdio.h"
#include "format/binary_delta.h"
#include "tests/support/sqlite_query.h"
#include "tests/tools/db_test_support.h"
#include "tools/build/db_builder.h"
#include "tools/build/delta_base.h"
#include "tools/build/suffix_array.h"
#include "validator/blob_source.h"
#include "validator/delta_writer.h"

namespace norv::tools {
namespace {

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(SuffixArrayTest, OrdersEverySuffixAsAPlainSortWould) {
  static const struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"one repeated byte", std::string(3000, 'a')},
      {"a period of two",
       [] {
         std::string s;
         for (int i = 0; i < 1500; ++i) {
           s += "ab";
         }
         return s;
       }()},
      {"text", "the quick brown fox jumps over the lazy dog; the lazy dog sleeps"},
      {"zeros around noise", std::string(700, '\0') + norv::test::Noise(500, 3) + std::string(700, '\0')},
      {"every byte value",
       [] {
         std::string s(512, '\0');
         for (size_t i = 0; i < s.size(); ++i) {
           s[i] = static_cast<char>(255 - i % 256);
         }
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> data = Bytes(c.data);
    std::vector<int32_t> expected(data.size());
    std::iota(expected.begin(), expected.end(), 0);
    std::sort(expected.begin(), expected.end(),
              [&](int32_t a, int32_t b) { return c.data.compare(a, std::string::npos, c.data, b) < 0; });
    EXPECT_EQ(BuildSuffixArray(data.data(), data.size()), expected);
  }
}

// A Thumb library with code inserted part-way, so that everything after it
// moves and the branches across it change: what a rebuild of a library does.
std::string Rebuilt(const std::string& library, size_t at, size_t inserted, uint32_t seed) {
  std::string moved = library;
  moved.insert(at, norv::test::ThumbLibrary(inserted, seed).substr(64));
  for (size_t i = at + inserted; i + 4 < moved.size(); i += 4099) {
    moved[i] = static_cast<char>(moved[i] + 1);  // a changed call offset now and then
  }
  return moved;
}

// The decoder memory the blob's header asks for, each dictionary checked
// against its cap.
uint64_t DecoderMemory(const std::vector<uint8_t>& blob) {
  const uint32_t caps[] = {format::kPatchControlDictionary, format::kPatchDiffDictionary,
                           format::kPatchExtraDictionary};
  uint64_t memory = 0;
  for (size_t i = 0; i < 3; ++i) {
    lzma_options_lzma options{};
    for (size_t b = 4; b-- > 0;) {
      options.dict_size = (options.dict_size << 8) | blob[4 + (4 * i) + b];
    }
    EXPECT_LE(options.dict_size, caps[i]) << "stream " << i;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    memory += lzma_raw_decoder_memusage(filters);
  }
  return memory;
}

struct RoundTrip {
  const char* name;
  std::string old;
  std::string updated;
  // The delta is at most this share of the new content, when given.
  double mostOfNew = 0;
};

class BinaryDeltaTest : public norv::test::ScratchTest {
 protected:
  // The device's decoder applied to blob against old in a file: true with
  // the new file's content in out.
  bool DeviceDecodes(const std::string& old, const std::vector<uint8_t>& blob, uint32_t maxBytes, std::string& out) {
    norv::test::WriteFile(Path("old"), old);
    norv::test::WriteFile(Path("target"), "before");
    io::UniqueFd fd = io::Open(Path("old"), O_RDONLY);
    upgrader::MemoryBlobSource source(blob.data(), static_cast<uint32_t>(blob.size()));
    io::AtomicFile file;
    uint64_t decoded = 0;
    if (!upgrader::DecodeDeltaFile(Path("target"), 0644, fd.Get(), source, maxBytes, file, decoded) || !file.Rename()) {
      return false;
    }
    out = norv::test::FileContent(Path("target"));
    return decoded == out.size();
  }
};

TEST_F(BinaryDeltaTest, EveryShapeOfChangeDecodesOnTheDeviceToTheNewContent) {
  const std::string words = norv::test::Words(size_t{200} * 1024, 1);
  const std::string library = norv::test::ThumbLibrary(1 << 20, 5);
  // The diff and extra streams beyond their dictionaries' caps (8 and
  // 4 MiB), a run every 512 bytes, and above the piece size of plain
  // content.
  const std::string large = norv::test::Words(size_t{9} << 20, 11);
  std::string largeUpdated = large;
  largeUpdated.insert(size_t{3} << 20, norv::test::Words(size_t{5} << 20, 12));
  for (size_t i = 0; i < largeUpdated.size(); i += 512) {
    largeUpdated[i] = '#';
  }
  const RoundTrip cases[] = {
      {"empty to empty", "", ""},
      {"from empty", "", "new"},
      {"to empty", words, ""},
      {"tiny", "abc", "abd"},
      {"identical", words, words, 0.01},
      {"grown", words, words.substr(0, 70000) + norv::test::Words(30000, 2) + words.substr(70000) + "tail", 0.2},
      {"shrunk", words, words.substr(0, 50000) + words.substr(130000), 0.01},
      {"unrelated", norv::test::Noise(4000, 1), norv::test::Noise(5000, 2)},
      {"rebuilt library", library, Rebuilt(library, 300000, 2000, 9), 0.05},
      {"above the dictionaries", large, largeUpdated, 0.2},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.name);
    Renew();
    std::vector<uint8_t> blob;
    std::string error;
    const std::vector<uint8_t> old = Bytes(c.old);
    const std::vector<uint8_t> updated = Bytes(c.updated);
    // Preset 9: dictionaries of 64 MiB unless capped.
    ASSERT_TRUE(EncodeBinaryDelta(old.data(), old.size(), updated.data(), updated.size(), 9, blob, error)) << error;
    ASSERT_GE(blob.size(), format::kPatchHeaderSize);
    EXPECT_LE(DecoderMemory(blob), format::kDecoderMemoryLimit);
    std::string decoded;
    ASSERT_TRUE(DeviceDecodes(c.old, blob, static_cast<uint32_t>(c.updated.size()), decoded));
    EXPECT_TRUE(decoded == c.updated) << "the device's decoder made other content";
    std::string reference;
    ASSERT_TRUE(norv::test::PatchDecode(c.old, std::string(blob.begin(), blob.end()), reference));
    EXPECT_TRUE(reference == c.updated) << "the format's description gives other content";
    if (c.mostOfNew > 0) {
      EXPECT_LE(static_cast<double>(blob.size()), c.mostOfNew * static_cast<double>(c.updated.size())) << blob.size();
    }
  }
}

// Only against content the base really carries: otherwise the device
// would be sent a delta from bytes it never had.
TEST_F(BinaryDeltaTest, AChangedFileIsADeltaOnlyAgainstTheWholeContentTheBaseCarries) {
  const std::string old = norv::test::Words(100000, 1);
  const std::string updated = old.substr(0, 40000) + norv::test::Words(2000, 2) + old.substr(40000);
  const struct {
    const char* name;
    std::string changeBase;  // SQL run on the base database
    bool delta;
  } cases[] = {
      {"the base's content", "", true},
      {"an empty blob (the base is a delta too)", "UPDATE files SET file = x'' WHERE path = '/lib';", false},
      {"content that is not the row's",
       "UPDATE files SET sha1sum = '" + std::string(40, 'a') + "' WHERE path = '/lib';", false},
      {"a delta of its own",
       "CREATE TABLE content_deltas (path TEXT UNIQUE NOT NULL, base_sha1 TEXT NOT NULL, method TEXT NOT NULL);"
       " INSERT INTO content_deltas VALUES ('/lib', '" +
           std::string(40, 'b') + "', 'lzma2-patch');",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Renew();
    norv::test::MakeFolder(Path("root"));
    norv::test::WriteFile(Path("root/lib"), old);
    DbBuildOptions options;
    options.allRoot = true;
    options.jobs = 2;
    DbBuildSummary summary;
    std::string error;
    ASSERT_TRUE(BuildDatabase(Path("root"), Path("base.db"), options, summary, error)) << error;
    if (!c.changeBase.empty()) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(Path("base.db").c_str(), &db), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(db, c.changeBase.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
      sqlite3_close(db);
    }
    DeltaBase base;
    ASSERT_TRUE(base.Load(Path("base.db"), error)) << error;
    norv::test::WriteFile(Path("root/lib"), updated);
    options.base = &base;
    ASSERT_TRUE(BuildDatabase(Path("root"), Path("delta.db"), options, summary, error)) << error;
    EXPECT_EQ(summary.binaryDeltas, c.delta ? 1u : 0u);
    norv::test::DbContent content;
    ASSERT_TRUE(norv::test::ReadDatabase(Path("delta.db"), content));
    ASSERT_EQ(content.files.size(), 1u);
    std::string decoded;
    ASSERT_TRUE(norv::test::StoredContent(Path("delta.db"), content.files[0], old, decoded));
    EXPECT_TRUE(decoded == updated);
    EXPECT_EQ(norv::test::QueryInteger(Path("delta.db"), "PRAGMA user_version;"), c.delta ? 2 : 1);
    if (c.delta) {
      EXPECT_EQ(norv::test::QueryText(Path("delta.db"), "SELECT base_sha1 || ' ' || method FROM content_deltas;"),
                norv::test::Sha1Hex(old) + " lzma2-patch");
      EXPECT_LT(content.files[0].blob.size(), 2000u);
    }
  }
}

}  // namespace
}  // namespace norv::tools
