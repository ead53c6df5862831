// The decoder reading a blob in pieces: from memory and through an SQLite
// blob handle on the immutable read-only connection the device uses, for
// blobs that end at and across the piece size, empty, truncated and
// unreadable ones.
#include "validator/blob_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "tests/validator/test_support.h"
#include "validator/compressed_writer.h"
#include "validator/package_database.h"

namespace norv::upgrader::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The lengths below derive from the class's own constant, so they follow a change of it.
// XzOfLength needs multiples of 4, so this must be one too.
constexpr size_t kPiece = BlobSource::kPieceSize;

// Incompressible content whose xz data (preset 0) is exactly length bytes,
// a multiple of 4 as every .xz stream is: one stream when a content size
// gives that length, else one a little shorter and stream padding.
std::string XzOfLength(size_t length, std::string& content) {
  // A first guess, corrected below by the measured error. As the content does not compress, a byte
  // more or less of it moves the blob by about a byte: a blob of 108 for a length of 100 takes 8
  // off size.
  size_t size = length > 100 ? length - 100 : 0;
  std::string blob;
  for (int tries = 0; tries < 8; ++tries) {
    content = Pattern(size, static_cast<uint32_t>(length));
    blob = Xz(content);
    if (blob.size() == length) {
      return blob;
    }
    if (blob.size() > length) {
      // The min keeps the unsigned size from wrapping below zero.
      size -= std::min(size, blob.size() - length);
    } else {
      size += length - blob.size();
    }
  }
  // Reached when no try gave the exact length. Only a blob that is too long needs work, since a
  // short one can be padded; content and blob are always remade together, so they still match.
  while (blob.size() > length && size > 0) {
    size -= std::min<size_t>(size, 16);
    content = Pattern(size, static_cast<uint32_t>(length));
    blob = Xz(content);
  }
  // Both lengths are multiples of 4, so the zeros are too, as the .xz format demands of stream
  // padding.
  return blob + std::string(length - blob.size(), '\0');
}

// A database with one files row holding blob, opened as the device opens it.
class StoredBlob {
 public:
  StoredBlob(const std::string& path, const std::string& blob) {
    {
      // The inner block ends this writing connection before the file is opened as immutable,
      // because SQLite then takes no locks and expects a file that does not change.
      TestDb db(path);
      // The only row, which the tests open as row 1. Its empty digest and zero size do not
      // describe the blob.
      db.AddFileRow("/f", 420, "", 0, blob);
    }
    // EXPECT, because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(OpenPackageDatabase(path, db_));
  }
  [[nodiscard]] sqlite3* Handle() const { return db_.get(); }

 private:
  // An SQLite blob handle depends on its connection, so each test declares its StoredBlob before
  // the source and it is destroyed after it.
  Connection db_;
};

class BlobSourceTest : public ::testing::Test {
 protected:
  std::string P(const std::string& name) const { return scratch / name; }

  // Declared first, so it is in force when the scratch folder is made.
  UmaskGuard mask{022};
  Scratch scratch;
  LogCapture log;
};

TEST_F(BlobSourceTest, BlobsEndingAtAndAcrossThePieceSizeDecodeFromMemoryAndFromTheDatabase) {
  // At kPiece the last piece is full, and only a further read can show the end; kPiece + 4 leaves
  // 4 bytes for a second piece.
  for (const size_t length :
       {size_t{100}, kPiece - 4, kPiece, kPiece + 4, 2 * kPiece, 2 * kPiece + 4, 5 * kPiece - 4}) {
    SCOPED_TRACE(length);
    std::string content;
    const std::string blob = XzOfLength(length, content);
    ASSERT_EQ(blob.size(), length);
    const StoredBlob stored(P("blob.db"), blob);
    SqliteBlobSource fromDatabase;
    ASSERT_TRUE(fromDatabase.Open(stored.Handle(), 1)) << sqlite3_errmsg(stored.Handle());
    EXPECT_EQ(fromDatabase.Length(), length);
    MemoryBlobSource fromMemory(blob.data(), static_cast<uint32_t>(blob.size()));
    for (BlobSource* source : {static_cast<BlobSource*>(&fromMemory), static_cast<BlobSource*>(&fromDatabase)}) {
      // Put back for each source, so that the second cannot pass on what the first one wrote.
      WriteFile(P("f"), "old", 0644);
      ASSERT_TRUE(WriteCompressedFile(P("f"), 0644, *source, UINT32_MAX, false));
      EXPECT_TRUE(FileContent(P("f")) == content);
    }
    EXPECT_THAT(log.Lines(), IsEmpty());
    // The next round builds its database under the same name. The connection is still open here,
    // which POSIX allows for an unlinked file.
    ASSERT_EQ(::unlink(P("blob.db").c_str()), 0);
  }
}

TEST_F(BlobSourceTest, PiecesCoverTheBlobInOrderAndThenEnd) {
  // Raw bytes will do, as nothing is decoded here; the odd 5 makes the last piece a short one.
  std::string blob = Pattern(2 * kPiece + 5, 9);
  const StoredBlob stored(P("blob.db"), blob);
  SqliteBlobSource source;
  ASSERT_TRUE(source.Open(stored.Handle(), 1));
  std::string read;
  const uint8_t* piece = nullptr;
  size_t count = 0;
  // Next returns true with a count of 0 at the end and false on failure. Either stops the loop, so
  // the checks after it tell them apart.
  while (source.Next(piece, count) && count > 0) {
    EXPECT_LE(count, kPiece);
    read.append(reinterpret_cast<const char*>(piece), count);
  }
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(read == blob);
  ASSERT_TRUE(source.Next(piece, count));
  EXPECT_EQ(count, 0u) << "a blob read to its end stays at its end";
}

TEST_F(BlobSourceTest, NoRowOrNoValueToOpenFails) {
  const StoredBlob stored(P("blob.db"), "x");
  SqliteBlobSource source;
  EXPECT_FALSE(source.Open(stored.Handle(), 2));
  const uint8_t* piece = nullptr;
  size_t count = 0;
  EXPECT_FALSE(source.Next(piece, count)) << "an unopened source yields nothing";
}

// Every failure leaves the old file and its bits, and no temporary file.
TEST_F(BlobSourceTest, EmptyAndTruncatedBlobsFailAndKeepTheOldFile) {
  std::string content;
  const std::string good = XzOfLength(3 * kPiece, content);
  static const struct {
    const char* name;
    // Bytes kept from the start of the good blob.
    size_t length;
  } cases[] = {
      {"empty", 0},
      {"one byte", 1},
      {"cut at the piece size", kPiece},
      {"cut one past the piece size", kPiece + 1},
      {"cut one short of its end", 3 * kPiece - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    const StoredBlob stored(P("blob.db"), good.substr(0, c.length));
    SqliteBlobSource source;
    // Opening succeeds even for the empty blob, so the failure has to come from the write.
    ASSERT_TRUE(source.Open(stored.Handle(), 1));
    // 0640 differs from the 0755 asked for below, so a change of bits would show.
    WriteFile(P("f"), "the old file", 0640);
    EXPECT_FALSE(WriteCompressedFile(P("f"), 0755, source, UINT32_MAX, false));
    EXPECT_EQ(FileContent(P("f")), "the old file");
    EXPECT_EQ(PermissionsOf(P("f")), 0640u);
    EXPECT_THAT(ListFolder(scratch.Path()), ElementsAre("blob.db", "f"));
    EXPECT_THAT(log.Lines(), ElementsAre(LogLine{LOG_ERR, "ERROR Code: 10\n"}));
    ASSERT_EQ(::unlink(P("blob.db").c_str()), 0);
  }
}

// Hands out the first pieces of a blob, then fails to read.
class FailingSource : public BlobSource {
 public:
  FailingSource(const std::string& blob, int goodPieces)
      : memory_(blob.data(), static_cast<uint32_t>(blob.size())),
        length_(static_cast<uint32_t>(blob.size())),
        goodPieces_(goodPieces) {}
  [[nodiscard]] uint32_t Length() const override { return length_; }
  [[nodiscard]] bool Next(const uint8_t*& piece, size_t& count) override {
    // The count drops on each call, and memory_ is not touched once it is used up: with goodPieces
    // 1 the first call reads and the second fails.
    return goodPieces_-- > 0 && memory_.Next(piece, count);
  }
  [[nodiscard]] bool ReadAt(uint32_t offset, uint8_t* out, size_t count) override {
    // Draws on the same count as Next, so reads of both kinds add up.
    return goodPieces_-- > 0 && memory_.ReadAt(offset, out, count);
  }

 private:
  MemoryBlobSource memory_;
  uint32_t length_;
  int goodPieces_;
};

TEST_F(BlobSourceTest, APieceThatCannotBeReadFailsTheWriteAndKeepsTheOldFile) {
  std::string content;
  const std::string blob = XzOfLength(3 * kPiece + 12, content);
  // The blob is three full pieces and 12 bytes: 0 fails at once, 1 fails midway, and 3 withholds
  // only the last 12 bytes.
  for (const int goodPieces : {0, 1, 3}) {
    SCOPED_TRACE(goodPieces);
    log.Clear();
    WriteFile(P("f"), "the old file", 0640);
    // Made anew each round, since reading uses up its count.
    FailingSource source(blob, goodPieces);
    EXPECT_FALSE(WriteCompressedFile(P("f"), 0755, source, UINT32_MAX, false));
    EXPECT_EQ(FileContent(P("f")), "the old file");
    EXPECT_THAT(ListFolder(scratch.Path()), ElementsAre("f"));
    EXPECT_THAT(log.Lines(), ElementsAre(LogLine{LOG_ERR, "Unable to read the content of " + P("f") + "\n"}));
  }
}

}  // namespace
}  // namespace norv::upgrader::test
