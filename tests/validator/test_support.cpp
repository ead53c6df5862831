/*
 * Makes the inputs the validator tests run on and records what is logged meanwhile. Content
 * helpers turn strings into xz streams and binary deltas, and TestDb stores those with digests and
 * sizes as rows of a SQLite file. The columns and tables that SetOwner, SetMode, AddXattr and
 * AddHardLink write to come from AddMetadataSchema, so it has to run before them. A database step
 * that fails ends the whole process through Check. Log lines go to one list shared by the process,
 * which LogCapture empties at both ends of its life.
 */
#include "tests/validator/test_support.h"

#include <lzma.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <gtest/gtest.h>

#include "format/database_schema.h"
#include "tests/support/scratch_test.h"
#include "tests/support/test_files.h"
#include "validator/log.h"
#include "validator/product_file.h"

namespace norv::upgrader::test {
namespace {

// treemend run in-process reads the device's product from a file of the
// test's own, missing unless a test writes it: never the machine's.
class ProductFileEnvironment : public ::testing::Environment {
 public:
  // Sets only the path; no file is created at it here.
  void SetUp() override {
    scratch_ = std::make_unique<norv::test::Scratch>("product-");
    SetDeviceProductFile(*scratch_ / "compatible");
  }
  // The path is replaced before the Scratch it was built from is destroyed.
  void TearDown() override {
    SetDeviceProductFile("");
    scratch_.reset();
  }

 private:
  std::unique_ptr<norv::test::Scratch> scratch_;
};

// Registered during static initialization, before main; SetUp itself runs later, when
// RUN_ALL_TESTS starts. GoogleTest owns the object and deletes it.
const ::testing::Environment* const kProductFile = ::testing::AddGlobalTestEnvironment(new ProductFileEnvironment);

// The sink is a plain function without a context argument, so the lines need a place it can reach
// by itself. The local static is built on first use, whatever the order of static initialization.
std::vector<LogLine>& CapturedLines() {
  static std::vector<LogLine> lines;
  return lines;
}

void CaptureSink(int priority, const std::string& message) { CapturedLines().push_back({priority, message}); }

// Aborts after recording the failure, so code behind a Check can rely on the condition, also in
// constructors and in functions that return a value, where ASSERT macros do not compile.
void Check(bool ok, const std::string& what) {
  if (!ok) {
    ADD_FAILURE() << what;
    std::abort();
  }
}

void BindOptionalText(sqlite3_stmt* statement, int index, const std::optional<std::string>& text) {
  if (text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string need not outlive the bind. An
    // empty string is stored as empty text, not as NULL.
    sqlite3_bind_text(statement, index, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(statement, index);
  }
}

}  // namespace

namespace {

// A raw stream has no header and does not name its dictionary size, so a decoder must be told it;
// Blob writes the sizes into its own header for that.
std::string RawLzma2(const std::string& data, uint32_t dictionary) {
  lzma_options_lzma options;
  EXPECT_EQ(lzma_lzma_preset(&options, 0), 0u);
  options.dict_size = dictionary;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  // The 1024 spare bytes hold the chunk headers LZMA2 adds to data it cannot compress. If they run
  // out, the encoder returns an error and the expectation below fails.
  std::string out(data.size() + 1024, '\0');
  size_t written = 0;
  EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                   reinterpret_cast<uint8_t*>(out.data()), &written, out.size()),
            LZMA_OK);
  out.resize(written);
  return out;
}

}  // namespace

// Bytes above the requested count are dropped: 0x1234 in 2 bytes gives 0x34, 0x12. The count must
// not exceed 8, as shifting a 64-bit value by 64 is undefined.
std::string LittleEndianBytes(uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) {
    out.push_back(static_cast<char>(value >> (8 * i)));
  }
  return out;
}

// The header takes 32 bytes: 4 of magic, three 4-byte dictionary sizes and the 8-byte lengths of
// the control and diff streams. The extra stream's length is not stored. Run lengths are written
// as given, without comparing them to diff and extra, so inconsistent deltas can be built too.
std::string Patch::Blob() const {
  std::string control;
  for (const PatchRun& run : runs) {
    // Each run takes 24 bytes. A negative seek goes out in two's complement: -1 becomes eight 0xFF
    // bytes.
    control += LittleEndianBytes(run.diff, 8) + LittleEndianBytes(run.extra, 8) +
               LittleEndianBytes(static_cast<uint64_t>(run.seek), 8);
  }
  const std::string streams[] = {RawLzma2(control, dictionaries[0]), RawLzma2(diff, dictionaries[1]),
                                 RawLzma2(extra, dictionaries[2])};
  return "NRVP" + LittleEndianBytes(dictionaries[0], 4) + LittleEndianBytes(dictionaries[1], 4) +
         LittleEndianBytes(dictionaries[2], 4) + LittleEndianBytes(streams[0].size(), 8) +
         LittleEndianBytes(streams[1].size(), 8) + streams[0] + streams[1] + streams[2] + trailing;
}

// For "abc" to "abde" the run is {3, 1, 0}, the diff bytes are 0, 0, 1 and the extra is "e". If
// updated is the shorter one, the extra is empty.
std::string DeltaOf(const std::string& old, const std::string& updated) {
  const size_t common = std::min(old.size(), updated.size());
  Patch patch;
  patch.runs = {{common, updated.size() - common, 0}};
  for (size_t i = 0; i < common; ++i) {
    // The difference wraps modulo 256: from 0xFF to 0x01 it is 0x02, and adding that back gives
    // 0x01 again.
    patch.diff.push_back(static_cast<char>(static_cast<uint8_t>(updated[i]) - static_cast<uint8_t>(old[i])));
  }
  patch.extra = updated.substr(common);
  return patch.Blob();
}

std::string Xz(const std::string& data, uint32_t preset) {
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  size_t outPos = 0;
  lzma_ret ret =
      lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                              data.size(), reinterpret_cast<uint8_t*>(out.data()), &outPos, out.size());
  Check(ret == LZMA_OK, "xz encoding failed");
  out.resize(outPos);
  return out;
}

// Only the claimed size changes; the compressed data stays as Xz made it.
std::string XzClaimingDictionary(const std::string& data, uint8_t dictionaryProp) {
  std::string xz = Xz(data, 0);
  // Block header right after the 12-byte stream header: size byte, flags,
  // optional compressed and uncompressed sizes, then the one LZMA2 filter
  // (id 0x21, one property byte: the dictionary size).
  const size_t start = 12;
  // The size byte counts 4-byte units less one, and covers itself and the CRC: a value of 2 means
  // 12 bytes.
  const size_t headerSize = (size_t{static_cast<uint8_t>(xz[start])} + 1) * 4;
  const uint8_t flags = static_cast<uint8_t>(xz[start + 1]);
  size_t pos = start + 2;
  auto skipVarint = [&] {
    // A set high bit means another byte follows; pos ends just past the last one.
    while ((static_cast<uint8_t>(xz[pos++]) & 0x80) != 0) {
    }
  };
  if ((flags & 0x40) != 0) {
    skipVarint();
  }
  if ((flags & 0x80) != 0) {
    skipVarint();
  }
  Check(static_cast<uint8_t>(xz[pos]) == 0x21 && xz[pos + 1] == 1, "unexpected block header");
  xz[pos + 2] = static_cast<char>(dictionaryProp);
  // The CRC32 fills the header's last four bytes and covers all before them. With a 12-byte header
  // it is computed over bytes 12 to 19 and stored at 20 to 23. Left stale, it would make a decoder
  // reject the header before considering the dictionary.
  const size_t crcAt = start + headerSize - 4;
  uint32_t crc = lzma_crc32(reinterpret_cast<const uint8_t*>(xz.data() + start), crcAt - start, 0);
  for (int i = 0; i < 4; ++i) {
    xz[crcAt + static_cast<size_t>(i)] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  }
  return xz;
}

std::string Pattern(size_t size, uint32_t seed) {
  std::string data(size, '\0');
  // A xorshift generator stays at zero once there; the + 1 lets seed 0 start from 1, whose first
  // byte is 0x21. Equal seeds give equal bytes, and a shorter result is a prefix of a longer one.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    data[i] = static_cast<char>(x & 0xFF);
  }
  return data;
}

// The tables must not exist yet at path, or CREATE TABLE fails and aborts.
TestDb::TestDb(const std::string& path, bool withConstraints) : path_(path) {
  Check(sqlite3_open(path.c_str(), &db_) == SQLITE_OK, "cannot create database " + path);
  const std::string pathColumn = withConstraints ? "path TEXT UNIQUE NOT NULL" : "path TEXT";
  Exec("CREATE TABLE dirs (" + pathColumn + ", perm INTEGER);");
  Exec("CREATE TABLE files (" + pathColumn + ", perm INTEGER, sha1sum TEXT, size INTEGER, file BLOB);");
  Exec("CREATE TABLE links (" + pathColumn + ", target TEXT);");
}

TestDb::~TestDb() { Close(); }

void TestDb::Close() {
  if (db_ != nullptr) {
    sqlite3_close(db_);
    // Lets the destructor run after an explicit Close without closing twice.
    db_ = nullptr;
  }
}

void TestDb::Exec(const std::string& sql) {
  char* error = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
  // Copied before the free below, since the failure text still needs it.
  std::string text = error != nullptr ? error : "";
  sqlite3_free(error);
  Check(rc == SQLITE_OK, "SQL failed: " + sql + ": " + text);
}

void TestDb::AddDir(const std::optional<std::string>& path, int64_t perm) {
  sqlite3_stmt* statement = nullptr;
  // The result needs no check of its own: a failed prepare leaves the statement null, and stepping
  // that returns an error the Check below catches.
  sqlite3_prepare_v2(db_, format::kInsertDirectory, -1, &statement, nullptr);
  BindOptionalText(statement, 1, path);
  sqlite3_bind_int64(statement, 2, perm);
  int rc = sqlite3_step(statement);
  sqlite3_finalize(statement);
  Check(rc == SQLITE_DONE, "insert into dirs failed");
}

void TestDb::AddFile(const std::string& path, int64_t perm, const std::string& content) {
  AddFileRow(path, perm, Sha1Hex(content), static_cast<int64_t>(content.size()), Xz(content));
}

void TestDb::AddFileRow(const std::optional<std::string>& path, int64_t perm, const std::optional<std::string>& sha1sum,
                        int64_t size, const std::optional<std::string>& blob) {
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db_, format::kInsertFile, -1, &statement, nullptr);
  BindOptionalText(statement, 1, path);
  sqlite3_bind_int64(statement, 2, perm);
  BindOptionalText(statement, 3, sha1sum);
  sqlite3_bind_int64(statement, 4, size);
  // A missing blob becomes NULL, while an empty one becomes a blob of zero length.
  if (blob) {
    sqlite3_bind_blob(statement, 5, blob->data(), static_cast<int>(blob->size()), SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(statement, 5);
  }
  int rc = sqlite3_step(statement);
  sqlite3_finalize(statement);
  Check(rc == SQLITE_DONE, "insert into files failed");
}

void TestDb::AddLink(const std::optional<std::string>& path, const std::optional<std::string>& target) {
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db_, format::kInsertLink, -1, &statement, nullptr);
  BindOptionalText(statement, 1, path);
  BindOptionalText(statement, 2, target);
  int rc = sqlite3_step(statement);
  sqlite3_finalize(statement);
  Check(rc == SQLITE_DONE, "insert into links failed");
}

// Texts take the first parameters and numbers go on from there, so SetOwner's path is ?1, its uid
// ?2 and its gid ?3.
void TestDb::Run(const std::string& sql, const std::vector<std::optional<std::string>>& texts,
                 const std::vector<std::optional<int64_t>>& numbers) {
  sqlite3_stmt* statement = nullptr;
  Check(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK, "cannot prepare " + sql);
  int index = 1;
  for (const auto& text : texts) {
    BindOptionalText(statement, index++, text);
  }
  for (const auto& number : numbers) {
    if (number) {
      sqlite3_bind_int64(statement, index++, *number);
    } else {
      sqlite3_bind_null(statement, index++);
    }
  }
  int rc = sqlite3_step(statement);
  // Catches an UPDATE whose WHERE matches no row, which SQLite reports as success. The count
  // belongs to the latest INSERT, UPDATE or DELETE, so sql must be one of these.
  const bool changed = sqlite3_changes(db_) > 0;
  sqlite3_finalize(statement);
  Check(rc == SQLITE_DONE && changed, "no row changed by " + sql);
}

void TestDb::AddMetadataSchema() {
  Exec(format::kMetadataSchema);
  Exec(format::kMarkDatabase);
}

void TestDb::SetOwner(const std::string& table, const std::string& path, std::optional<int64_t> uid,
                      std::optional<int64_t> gid) {
  // A table name cannot be a bound parameter, so it is joined into the text.
  Run("UPDATE " + table + " SET uid = ?2, gid = ?3 WHERE path = ?1;", {path}, {uid, gid});
}

void TestDb::SetMode(const std::string& table, const std::string& path, std::optional<int64_t> mode) {
  Run("UPDATE " + table + " SET mode = ?2 WHERE path = ?1;", {path}, {mode});
}

void TestDb::AddXattr(const std::string& path, const std::string& name, const std::string& value) {
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db_, "INSERT INTO xattrs (path, name, value) VALUES (?1, ?2, ?3);", -1, &statement, nullptr);
  BindOptionalText(statement, 1, path);
  BindOptionalText(statement, 2, name);
  // Bound as a blob, so the value keeps zero bytes and its length.
  sqlite3_bind_blob(statement, 3, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(statement);
  sqlite3_finalize(statement);
  Check(rc == SQLITE_DONE, "insert into xattrs failed");
}

void TestDb::AddHardLink(const std::string& path, const std::string& file) {
  Run("INSERT INTO hardlinks (path, file) VALUES (?1, ?2);", {path, file}, {});
}

void TestDb::AddDeltaFile(const std::string& path, int64_t perm, const std::string& content, const std::string& blob,
                          const std::string& baseSha1, const std::string& method) {
  // Fails while the table is missing, so the first delta row creates it and later ones skip this.
  // Exec would abort on that expected error.
  if (sqlite3_exec(db_, "SELECT 1 FROM content_deltas;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    Exec(format::kContentDeltasSchema);
    Exec(format::kMarkDatabase);
    Exec(format::kMarkFormatVersion2);
  }
  // Digest and size describe the content the delta should produce, not the blob.
  AddFileRow(path, perm, Sha1Hex(content), static_cast<int64_t>(content.size()), blob);
  Run(format::kInsertContentDelta, {path, baseSha1, method}, {});
}

void CorruptTablePageHolding(const std::string& dbPath, const std::string& marker) {
  std::string bytes = FileContent(dbPath);
  // The SQLite header stores the page size big-endian at offset 16: 0x10, 0x00 is 4096.
  const size_t pageSize = (static_cast<uint8_t>(bytes[16]) << 8) | static_cast<uint8_t>(bytes[17]);
  // Starts at the second page: the first begins with the file header, not with a page type byte.
  for (size_t offset = pageSize; offset + pageSize <= bytes.size(); offset += pageSize) {
    const char kTableLeaf = 0x0D;
    if (bytes[offset] == kTableLeaf &&
        std::string_view(bytes).substr(offset, pageSize).find(marker) != std::string_view::npos) {
      bytes[offset] = 0x55;  // no such page type
      WriteFile(dbPath, bytes, 0644);
      return;
    }
  }
  // Without a damaged page the test would go on against an intact database.
  Check(false, "no table leaf page holds " + marker);
}

// Use one at a time: a second capture would empty the first one's lines and, when destroyed,
// detach the sink for both.
LogCapture::LogCapture() {
  CapturedLines().clear();
  SetLogSinkForTesting(CaptureSink);
}

LogCapture::~LogCapture() {
  SetLogSinkForTesting(nullptr);
  CapturedLines().clear();
}

// Refers to the live list: later messages appear in it, and Clear empties it.
const std::vector<LogLine>& LogCapture::Lines() const { return CapturedLines(); }

std::vector<std::string> LogCapture::Messages(int priority) const {
  std::vector<std::string> messages;
  for (const LogLine& line : CapturedLines()) {
    if (line.priority == priority) {
      messages.push_back(line.message);
    }
  }
  return messages;
}

// Matches the priority and the whole message, not a part of it.
bool LogCapture::Contains(int priority, const std::string& message) const {
  const auto& lines = CapturedLines();
  return std::find(lines.begin(), lines.end(), LogLine{priority, message}) != lines.end();
}

void LogCapture::Clear() { CapturedLines().clear(); }

}  // namespace norv::upgrader::test
