// The filters each file's content is compressed with, by the kind of file:
// ARM code through the ARM-Thumb branch filter, everything else plain. The
// device decodes every such blob with the decoder it has (its .xz stream
// decoder, within its memory limit), whole files and files in pieces alike.
// The encoder's own filter chains are in xz_encoder_test.cpp.
#include <elf.h>
#include <lzma.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/db_test_support.h"
#include "tools/build/content_class.h"
#include "tools/build/db_builder.h"
#include "validator/blob_source.h"
#include "validator/compressed_writer.h"

namespace norv::tools {
namespace {

using norv::test::ElfHeader;
using norv::test::ThumbLibrary;

const uint8_t* Bytes(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

TEST(ClassifyContentTest, OnlyThirtyTwoBitLittleEndianArmElfIsArmCode) {
  const std::string armLibrary = ElfHeader(ELFCLASS32, ELFDATA2LSB, ET_DYN, EM_ARM);
  static const struct {
    const char* name;
    std::string head;
    XzContent kind;
  } cases[] = {
      {"ARM library", armLibrary, XzContent::kArmCode},
      {"ARM program", ElfHeader(ELFCLASS32, ELFDATA2LSB, ET_EXEC, EM_ARM), XzContent::kArmCode},
      {"ARM kernel module", ElfHeader(ELFCLASS32, ELFDATA2LSB, ET_REL, EM_ARM), XzContent::kArmCode},
      {"header alone", armLibrary.substr(0, kClassifyBytes), XzContent::kArmCode},
      {"header one byte short", armLibrary.substr(0, kClassifyBytes - 1), XzContent::kPlain},
      {"big-endian ARM", ElfHeader(ELFCLASS32, ELFDATA2MSB, ET_DYN, EM_ARM), XzContent::kPlain},
      {"64-bit ARM", ElfHeader(ELFCLASS64, ELFDATA2LSB, ET_DYN, EM_AARCH64), XzContent::kPlain},
      {"ELF64 claiming ARM", ElfHeader(ELFCLASS64, ELFDATA2LSB, ET_DYN, EM_ARM), XzContent::kPlain},
      {"x86", ElfHeader(ELFCLASS32, ELFDATA2LSB, ET_DYN, EM_386), XzContent::kPlain},
      {"x86-64", ElfHeader(ELFCLASS64, ELFDATA2LSB, ET_DYN, EM_X86_64), XzContent::kPlain},
      {"ARM header at an offset", "#!" + armLibrary, XzContent::kPlain},
      {"text", norv::test::Text(200), XzContent::kPlain},
      {"empty", "", XzContent::kPlain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClassifyContent(Bytes(c.head), c.head.size()), c.kind);
  }
}

const std::vector<lzma_vli> kPlainFilters = {LZMA_FILTER_LZMA2};
const std::vector<lzma_vli> kArmFilters = {LZMA_FILTER_ARMTHUMB, LZMA_FILTER_LZMA2};

// A tree of every kind of content at the sizes that matter, built into a
// database and each row written back by the device's own decoder from the
// row's blob, as a repair does.
class ContentFiltersTree : public norv::test::ScratchTest {
 protected:
  static constexpr uint64_t kPiece = uint64_t{16} * 1024;

  struct Case {
    const char* name;
    std::string content;
    size_t streams;                 // kPiece pieces, one stream each
    std::vector<lzma_vli> filters;  // of every stream
  };

  void SetUp() override {
    ScratchTest::SetUp();
    const std::string armLibrary = ElfHeader(ELFCLASS32, ELFDATA2LSB, ET_DYN, EM_ARM);
    cases_ = {
        {"arm-library", ThumbLibrary(6000, 1), 1, kArmFilters},
        {"arm-header-only", armLibrary.substr(0, kClassifyBytes), 1, kArmFilters},
        {"arm-in-pieces", ThumbLibrary(3 * kPiece + 100, 2), 4, kArmFilters},
        {"arm-piece-boundary", ThumbLibrary(2 * kPiece, 5), 2, kArmFilters},
        {"x86-64-library", ElfHeader(ELFCLASS64, ELFDATA2LSB, ET_DYN, EM_X86_64) + norv::test::Noise(3000, 6), 1,
         kPlainFilters},
        // Not ARM at its start: plain in every piece, whatever later pieces hold.
        {"text-then-arm", norv::test::Text(kPiece) + ThumbLibrary(kPiece, 7), 2, kPlainFilters},
        {"text", norv::test::Words(5000, 8), 1, kPlainFilters},
        {"tiny", "x", 1, kPlainFilters},
        {"empty", "", 1, {}},  // a stream without a block
    };
    rootfs_ = Path("root");
    norv::test::MakeFolder(rootfs_);
    for (const Case& c : cases_) {
      norv::test::WriteFile(rootfs_ + "/" + c.name, c.content);
    }
    norv::test::MakeFolder(Path("out"));
    norv::test::MakeFolder(Path("device"));
  }

  std::string Build(const std::string& name, unsigned jobs) {
    DbBuildOptions options;
    options.jobs = jobs;
    options.pieceSize = kPiece;
    DbBuildSummary summary;
    std::string error;
    EXPECT_TRUE(BuildDatabase(rootfs_, Path("out/" + name), options, summary, error)) << error;
    return norv::test::FileContent(Path("out/" + name));
  }

  std::vector<Case> cases_;
  std::string rootfs_;
};

TEST_F(ContentFiltersTree, TheDevicesDecoderWritesEveryKindBackFromItsRow) {
  const std::string one = Build("j1.db", 1);
  ASSERT_FALSE(one.empty());
  for (unsigned jobs : {3u, 8u}) {
    SCOPED_TRACE(jobs);
    EXPECT_TRUE(Build("j" + std::to_string(jobs) + ".db", jobs) == one) << "database differs from -j 1";
  }

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(Path("out/j8.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  for (const Case& c : cases_) {
    SCOPED_TRACE(c.name);
    sqlite3_stmt* row = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT rowid, file FROM files WHERE path = ?", -1, &row, nullptr), SQLITE_OK);
    const std::string path = std::string("/") + c.name;
    sqlite3_bind_text(row, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(row), SQLITE_ROW);
    const sqlite3_int64 rowid = sqlite3_column_int64(row, 0);
    const std::string blob(static_cast<const char*>(sqlite3_column_blob(row, 1)),
                           static_cast<size_t>(sqlite3_column_bytes(row, 1)));
    sqlite3_finalize(row);

    EXPECT_EQ(norv::test::XzStreamFilters(blob), std::vector<std::vector<lzma_vli>>(c.streams, c.filters));
    // The device reads the row through a blob handle, a piece at a time.
    upgrader::SqliteBlobSource source;
    ASSERT_TRUE(source.Open(db, rowid));
    const std::string written = Path("device/") + c.name;
    ASSERT_TRUE(upgrader::WriteCompressedFile(written, 0644, source, static_cast<uint32_t>(c.content.size()), false));
    EXPECT_TRUE(norv::test::FileContent(written) == c.content) << "decoded content differs";
  }
  sqlite3_stmt* pageSize = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &pageSize, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(pageSize), SQLITE_ROW);
  // Small pages leave less unused after each row's content.
  EXPECT_EQ(sqlite3_column_int(pageSize, 0), 2048);
  sqlite3_finalize(pageSize);
  sqlite3_close(db);
}

}  // namespace
}  // namespace norv::tools
