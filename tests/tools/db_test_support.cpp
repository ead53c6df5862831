/*
 * Makes repeatable test data, and reads package databases, xz blobs and patches back for tests to
 * check. The generators are deterministic: equal arguments give equal bytes. XzDecode and
 * RawDecode share one liblzma loop, PatchDecode rebuilds a file from three raw streams and the old
 * content, and StoredContent picks between xz and patch by asking the database. ReadDatabase fills
 * a DbContent through Scan, which also checks storage classes, and ReadRows, which tolerates
 * absent tables. The exported readers with an output argument gather results in locals and move
 * them out only on success.
 */
#include "tests/tools/db_test_support.h"

#include <elf.h>
#include <lzma.h>
#include <sqlite3.h>

#include <cstdlib>
#include <utility>

#include "tests/support/test_files.h"

namespace norv::test {

// Fills size bytes from a 32-bit xorshift generator, taking the top byte of each state. The + 1
// matters for seed 0: a zero state would stay zero for ever, whereas 1 becomes 0x42021 after the
// first round.
std::string Noise(size_t size, uint32_t seed) {
  std::string data(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (char& c : data) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = static_cast<char>(state >> 24);
  }
  return data;
}

// Compressible text: one sentence, each time after a line number that runs from 0 to 96 and starts
// again, so the data repeats every 5519 bytes (97 * 55 for the sentence plus 184 digits). The last
// line is cut to reach the exact size.
std::string Text(size_t size) {
  static const char kLine[] = "The quick brown fox jumps over the lazy dog 0123456789\n";
  std::string data;
  data.reserve(size);
  for (size_t line = 0; data.size() < size; ++line) {
    data += std::to_string(line % 97) + kLine;
  }
  data.resize(size);
  return data;
}

// Text of random words, less regular than Text. One noise byte chooses both the word (modulo 21)
// and the separator: the values 0 to 31, one in eight, end the line, the others give a space. Size
// 0 skips the loop, so the modulo by noise.size() never divides by zero.
std::string Words(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"root",   "file",  "system", "upgrade", "device", "package", "kernel",
                                       "module", "link",  "table",  "digest",  "space",  "repair",  "valid",
                                       "quick",  "brown", "fox",    "lazy",    "dog",    "0x1f",    "42"};
  const std::string noise = Noise(size, seed);
  std::string data;
  data.reserve(size + 16);
  for (size_t i = 0; data.size() < size; ++i) {
    const unsigned char pick = static_cast<unsigned char>(noise[i % noise.size()]);
    data += kWords[pick % (sizeof kWords / sizeof kWords[0])];
    data += (pick & 0xe0) == 0 ? '\n' : ' ';
  }
  data.resize(size);
  return data;
}

// Only the identification bytes, the type and the machine are set; the rest of the 64 bytes stays
// zero. Type and machine sit at offsets 16 and 18 in both ELF classes, so one layout serves 32 and
// 64 bits.
std::string ElfHeader(uint8_t elfClass, uint8_t encoding, uint16_t type, uint16_t machine) {
  std::string header(64, '\0');
  header.replace(0, 4, ELFMAG);
  header[EI_CLASS] = static_cast<char>(elfClass);
  header[EI_DATA] = static_cast<char>(encoding);
  header[EI_VERSION] = EV_CURRENT;
  const bool little = encoding == ELFDATA2LSB;
  for (const auto& [offset, value] : {std::pair<size_t, uint16_t>{16, type}, {18, machine}}) {
    // The low byte goes first for little endian, second otherwise: machine 0x28 is stored as 28 00
    // or as 00 28.
    header[offset + (little ? 0 : 1)] = static_cast<char>(value & 0xff);
    header[offset + (little ? 1 : 0)] = static_cast<char>(value >> 8);
  }
  return header;
}

// An ARM header followed by rounds of two 4-byte calls and one 2-byte filler, 10 bytes a round, so
// calls start at even offsets that are not all multiples of four. The same few targets recur, but
// each call stores a relative offset, so its bytes differ from place to place. size must be at
// least 64, the header's length, or the last substr throws.
std::string ThumbLibrary(size_t size, uint32_t seed) {
  std::string data = ElfHeader(ELFCLASS32, ELFDATA2LSB, ET_DYN, EM_ARM);
  const std::string noise = Noise(size, seed);
  const uint32_t targets[] = {0x100, 0x2468, 0x8000, 0x1f000};
  for (size_t i = 0; data.size() + 4 <= size; ++i) {
    if (i % 3 == 2) {  // a 16-bit instruction that is no call
      data += noise.substr(data.size(), 2);
      continue;
    }
    // BL: the 22-bit halfword offset from the next instruction, split in
    // two 11-bit halves, each under its own 5-bit opcode.
    const uint32_t from = static_cast<uint32_t>(data.size());
    // A target behind the call wraps in unsigned arithmetic, and the mask keeps the right 22 bits
    // of the negative offset. The first call, at 0x40 to 0x100, gives (0x100 - 0x44) >> 1 = 0x5e
    // and the bytes 00 f0 5e f8.
    const uint32_t offset = ((targets[i % 4] - (from + 4)) >> 1) & 0x3fffff;
    const uint32_t high = offset >> 11;
    const uint32_t low = offset & 0x7ff;
    data += static_cast<char>(high & 0xff);
    data += static_cast<char>(0xf0 | (high >> 8));
    data += static_cast<char>(low & 0xff);
    data += static_cast<char>(0xf8 | (low >> 8));
  }
  // The loop stops when fewer than 4 bytes are left; noise fills those 0 to 3 bytes.
  data += noise.substr(data.size(), size - data.size());
  return data;
}

namespace {

// Runs a decoder that was set up over the whole of input to its end, then
// ends it; the liblzma result, with what came out in decoded. usedUp tells
// whether every input byte was taken.
lzma_ret DecodeWhole(lzma_stream& stream, const std::string& input, std::string& decoded, bool& usedUp) {
  uint8_t buffer[65536];
  stream.next_in = reinterpret_cast<const uint8_t*>(input.data());
  stream.avail_in = input.size();
  lzma_ret ret = LZMA_OK;
  do {
    stream.next_out = buffer;
    stream.avail_out = sizeof buffer;
    // All input is present from the start, hence LZMA_FINISH at once. Truncated input cannot loop
    // for ever: without progress liblzma soon returns LZMA_BUF_ERROR.
    ret = lzma_code(&stream, LZMA_FINISH);
    decoded.append(reinterpret_cast<const char*>(buffer), sizeof buffer - stream.avail_out);
  } while (ret == LZMA_OK);
  usedUp = stream.avail_in == 0;
  // Ended here whatever the result, so callers must not end the stream again.
  lzma_end(&stream);
  return ret;
}

}  // namespace

// Decodes all xz streams of blob, one after another. Success is LZMA_STREAM_END, not LZMA_OK,
// which is why callers compare with that; a stream needing more than memoryLimit gives
// LZMA_MEMLIMIT_ERROR.
int XzDecode(const std::string& blob, std::string& out, uint64_t memoryLimit) {
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_ret ret = lzma_stream_decoder(&stream, memoryLimit, LZMA_CONCATENATED);
  if (ret != LZMA_OK) {
    return ret;
  }
  std::string decoded;
  bool usedUp = false;
  ret = DecodeWhole(stream, blob, decoded, usedUp);
  if (ret == LZMA_STREAM_END) {
    out = std::move(decoded);
  }
  return ret;
}

namespace {

// Goes from the last byte to the first, shifting as it goes: the bytes 10 02 give 0x0210. The
// caller makes sure that count bytes exist at at.
uint64_t LittleEndian(const std::string& bytes, size_t at, int count) {
  uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
  }
  return value;
}

// A raw LZMA2 stream with the given dictionary, decoded whole.
bool RawDecode(const std::string& stream, uint32_t dictionary, std::string& out) {
  lzma_options_lzma options{};
  // A raw stream has no header to name its dictionary size, so it has to be passed in.
  options.dict_size = dictionary;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream decoder = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&decoder, filters) != LZMA_OK) {
    return false;
  }
  std::string decoded;
  bool usedUp = false;
  // The decoder stops at the LZMA2 end marker, so bytes after it show up only through usedUp.
  if (DecodeWhole(decoder, stream, decoded, usedUp) != LZMA_STREAM_END || !usedUp) {
    return false;
  }
  out = std::move(decoded);
  return true;
}

}  // namespace

// Rebuilds a file from old and a patch. The 32-byte header holds the magic, three 4-byte
// dictionary sizes at 4, 8 and 12, and the packed lengths of control and diff at 16 and 24. Then
// come the control, diff and extra streams; extra has no length and takes the rest.
bool PatchDecode(const std::string& old, const std::string& blob, std::string& out) {
  if (blob.size() < 32 || blob.compare(0, 4, "NRVP") != 0) {
    return false;
  }
  const uint64_t controlLength = LittleEndian(blob, 16, 8);
  const uint64_t diffLength = LittleEndian(blob, 24, 8);
  // Compared by subtraction, since the sum of two 64-bit lengths from the blob could wrap and seem
  // to fit.
  if (controlLength > blob.size() - 32 || diffLength > blob.size() - 32 - controlLength) {
    return false;
  }
  std::string control;
  std::string diff;
  std::string extra;
  if (!RawDecode(blob.substr(32, controlLength), static_cast<uint32_t>(LittleEndian(blob, 4, 4)), control) ||
      !RawDecode(blob.substr(32 + controlLength, diffLength), static_cast<uint32_t>(LittleEndian(blob, 8, 4)), diff) ||
      !RawDecode(blob.substr(32 + controlLength + diffLength), static_cast<uint32_t>(LittleEndian(blob, 12, 4)),
                 extra) ||
      control.size() % 24 != 0) {
    return false;
  }
  std::string made;
  uint64_t diffAt = 0;
  uint64_t extraAt = 0;
  int64_t oldAt = 0;
  for (size_t run = 0; run < control.size(); run += 24) {
    // A control run is three 8-byte numbers: bytes to add to old content, bytes to copy from
    // extra, and a signed move in old.
    const uint64_t add = LittleEndian(control, run, 8);
    const uint64_t copy = LittleEndian(control, run + 8, 8);
    const auto seek = static_cast<int64_t>(LittleEndian(control, run + 16, 8));
    if (add > diff.size() - diffAt || copy > extra.size() - extraAt || oldAt < 0 ||
        add > old.size() - static_cast<uint64_t>(oldAt)) {
      return false;
    }
    for (uint64_t i = 0; i < add; ++i) {
      // The sum is taken modulo 256, so a diff byte of 0xff lowers the old byte by one: 0xff +
      // 0x41 gives 0x40.
      made.push_back(static_cast<char>(static_cast<uint8_t>(diff[diffAt + i]) +
                                       static_cast<uint8_t>(old[static_cast<size_t>(oldAt) + i])));
    }
    made.append(extra, extraAt, copy);
    diffAt += add;
    extraAt += copy;
    // The move counts from the end of the bytes just added: at 100, with add 20 and seek -50, the
    // next run reads from 70.
    oldAt += static_cast<int64_t>(add) + seek;
  }
  // Leftover diff or extra bytes mean that the runs do not account for the whole patch.
  if (diffAt != diff.size() || extraAt != extra.size()) {
    return false;
  }
  out = std::move(made);
  return true;
}

// Decodes a file's blob as a patch against old when content_deltas lists its path, otherwise as
// xz. If the database cannot be opened or has no such table, isDelta stays false and the blob is
// read as xz; old is then unused.
bool StoredContent(const std::string& database, const DbFile& file, const std::string& old, std::string& out) {
  sqlite3* db = nullptr;
  bool isDelta = false;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM content_deltas WHERE path = ?1;", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_bind_text(statement, 1, file.path.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK) {
      isDelta = sqlite3_step(statement) == SQLITE_ROW;
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  if (!isDelta) {
    return XzDecode(file.blob, out) == LZMA_STREAM_END;
  }
  return PatchDecode(old, file.blob, out);
}

void ExpectUsageError(const ProgramRun& result, const std::string& mentions) {
  EXPECT_EQ(result.status, 2);
  // ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(Lines(result.err).size(), 1u) << result.err;
  EXPECT_NE(result.err.find(mentions), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("--help"), std::string::npos) << result.err;
  EXPECT_EQ(result.out, "");
}

namespace {

// Decodes the one stream that starts at offset within the device's memory
// limit: its decoded size and the bytes it takes. False when it is no
// complete stream.
bool DecodeOneStream(const std::string& blob, size_t offset, uint64_t& decoded, size_t& length) {
  // Flags 0, unlike XzDecode's LZMA_CONCATENATED, make the decoder stop after one stream, so
  // total_in is that stream's length and the offset of the next.
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&stream, format::kDecoderMemoryLimit, 0) != LZMA_OK) {
    return false;
  }
  uint8_t buffer[65536];
  stream.next_in = reinterpret_cast<const uint8_t*>(blob.data()) + offset;
  stream.avail_in = blob.size() - offset;
  lzma_ret ret = LZMA_OK;
  do {
    // The buffer is overwritten each time, since only the totals are wanted.
    stream.next_out = buffer;
    stream.avail_out = sizeof buffer;
    ret = lzma_code(&stream, LZMA_FINISH);
  } while (ret == LZMA_OK);
  decoded = stream.total_out;
  length = static_cast<size_t>(stream.total_in);
  lzma_end(&stream);
  return ret == LZMA_STREAM_END;
}

// The filter IDs of the block that follows the stream header at stream; an
// empty list for a stream without blocks. False when the header is bad.
bool FirstBlockFilters(const uint8_t* stream, size_t available, std::vector<lzma_vli>& ids) {
  lzma_stream_flags flags;
  // One byte more than the stream header is needed, because the next byte tells a block from the
  // index.
  if (available < LZMA_STREAM_HEADER_SIZE + 1 || lzma_stream_header_decode(&flags, stream) != LZMA_OK) {
    return false;
  }
  ids.clear();
  const uint8_t* header = stream + LZMA_STREAM_HEADER_SIZE;
  if (header[0] == 0) {  // the index: no block
    return true;
  }
  // One slot more than the maximum, for the LZMA_VLI_UNKNOWN entry that ends the list.
  lzma_filter filters[LZMA_FILTERS_MAX + 1];
  lzma_block block{};
  block.version = 0;
  block.check = flags.check;
  block.filters = filters;
  // The first byte encodes the header's length as (byte + 1) * 4, so 2 means 12 bytes; that length
  // is checked against what is available before decoding.
  block.header_size = lzma_block_header_size_decode(header[0]);
  if (available < LZMA_STREAM_HEADER_SIZE + block.header_size ||
      lzma_block_header_decode(&block, nullptr, header) != LZMA_OK) {
    return false;
  }
  for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i) {
    ids.push_back(filters[i].id);
    free(filters[i].options);  // NOLINT: liblzma allocates them with malloc
  }
  return true;
}

}  // namespace

// The decoded size of each stream, in order. Every byte must belong to a complete stream, so
// trailing data gives false; an empty blob gives true and no sizes.
bool XzStreamSizes(const std::string& blob, std::vector<uint64_t>& sizes) {
  std::vector<uint64_t> found;
  size_t offset = 0;
  while (offset < blob.size()) {
    uint64_t decoded = 0;
    size_t length = 0;
    if (!DecodeOneStream(blob, offset, decoded, length)) {
      return false;
    }
    offset += length;
    found.push_back(decoded);
  }
  sizes = std::move(found);
  return true;
}

// One list of filter IDs per stream, from its first block. A bad stream makes the whole result
// empty, the same as for an empty blob.
std::vector<std::vector<lzma_vli>> XzStreamFilters(const std::string& blob) {
  std::vector<std::vector<lzma_vli>> found;
  size_t offset = 0;
  while (offset < blob.size()) {
    std::vector<lzma_vli> ids;
    uint64_t decoded = 0;
    size_t length = 0;
    // The header tells the filters but not where the stream ends, so it is also decoded to find
    // the next offset.
    if (!FirstBlockFilters(reinterpret_cast<const uint8_t*>(blob.data()) + offset, blob.size() - offset, ids) ||
        !DecodeOneStream(blob, offset, decoded, length)) {
      return {};
    }
    offset += length;
    found.push_back(ids);
  }
  return found;
}

namespace {

// NULL becomes an empty string. The length is asked for after the text, so it counts the converted
// bytes, and embedded zero bytes are kept.
std::string ColumnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text == nullptr ? std::string()
                         : std::string(reinterpret_cast<const char*>(text),
                                       static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

// SQLite returns a null pointer for a zero-length blob as well, so NULL and empty look alike here.
std::string ColumnBlob(sqlite3_stmt* statement, int column) {
  const void* data = sqlite3_column_blob(statement, column);
  return data == nullptr ? std::string()
                         : std::string(static_cast<const char*>(data),
                                       static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

struct Column {
  const char* name;
  int type;
};

// Runs a SELECT of the named columns (plus rowid ordering) and checks each
// value's storage class; calls row(statement) per row.
template <typename Row>
::testing::AssertionResult Scan(sqlite3* db, const std::string& table, const std::vector<Column>& columns,
                                std::vector<std::string>& typeErrors, Row row) {
  // Table and column names are pasted in unquoted, so they must be plain identifiers.
  std::string sql = "SELECT ";
  for (size_t i = 0; i < columns.size(); ++i) {
    sql += (i == 0 ? "" : ", ") + std::string(columns[i].name);
  }
  sql += " FROM " + table + " ORDER BY rowid";
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    return ::testing::AssertionFailure() << sql << ": " << sqlite3_errmsg(db);
  }
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    for (size_t i = 0; i < columns.size(); ++i) {
      // Read before any value is fetched from this column, as fetching may convert it and make its
      // type undefined.
      int type = sqlite3_column_type(statement, static_cast<int>(i));
      if (type != columns[i].type) {
        // A wrong type is only recorded, with the first column to name the row; the scan goes on
        // and can still succeed.
        typeErrors.push_back(table + "." + columns[i].name + " of " + ColumnText(statement, 0) + ": type " +
                             std::to_string(type));
      }
    }
    row(statement);
  }
  sqlite3_finalize(statement);
  // Anything but SQLITE_DONE means that the rows ended early through an error.
  if (rc != SQLITE_DONE) {
    return ::testing::AssertionFailure() << sql << ": " << sqlite3_errmsg(db);
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

// The first column of every row of sql, as bytes; nothing when it cannot be prepared.
static void ReadRows(sqlite3* db, const char* sql, std::vector<std::string>& rows) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    return;
  }
  while (sqlite3_step(statement) == SQLITE_ROW) {
    rows.push_back(ColumnBlob(statement, 0));
  }
  sqlite3_finalize(statement);
}

::testing::AssertionResult ReadDatabase(const std::string& path, DbContent& content) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : "no handle";
    sqlite3_close(db);
    return ::testing::AssertionFailure() << "cannot open " << path << ": " << message;
  }
  DbContent read;
  ::testing::AssertionResult result =
      Scan(db, "dirs", {{"path", SQLITE_TEXT}, {"perm", SQLITE_INTEGER}}, read.typeErrors, [&](sqlite3_stmt* s) {
        read.dirs.push_back({ColumnText(s, 0), sqlite3_column_int64(s, 1)});
      });
  // Each scan runs only if the previous one succeeded, so result keeps the first failure.
  if (result) {
    result = Scan(db, "files",
                  {{"path", SQLITE_TEXT},
                   {"perm", SQLITE_INTEGER},
                   {"sha1sum", SQLITE_TEXT},
                   {"size", SQLITE_INTEGER},
                   {"file", SQLITE_BLOB}},
                  read.typeErrors, [&](sqlite3_stmt* s) {
                    read.files.push_back({ColumnText(s, 0), sqlite3_column_int64(s, 1), ColumnText(s, 2),
                                          sqlite3_column_int64(s, 3), ColumnBlob(s, 4)});
                  });
  }
  if (result) {
    result = Scan(db, "links", {{"path", SQLITE_TEXT}, {"target", SQLITE_TEXT}}, read.typeErrors, [&](sqlite3_stmt* s) {
      read.links.push_back({ColumnText(s, 0), ColumnText(s, 1)});
    });
  }
  // Absent tables (a database of another builder) add nothing.
  ReadRows(db, "SELECT content FROM content_groups ORDER BY id", read.groups);
  // Joins both kinds of reference into sorted text: a file in group 3 at offset 40 reads "/a @
  // 3+40". It is one statement, so it adds rows only when both tables exist.
  ReadRows(db,
           "SELECT path || ' = ' || shared_content.file FROM shared_content UNION ALL"
           " SELECT path || ' @ ' || grp || '+' || offset FROM grouped_files ORDER BY 1",
           read.references);
  sqlite3_close(db);
  if (result) {
    content = std::move(read);
  }
  return result;
}

// The columns of every unique index on table, those made for UNIQUE and PRIMARY KEY constraints
// included. An index over several columns adds each of them, and a database that cannot be read
// gives an empty list.
std::vector<std::string> UniqueColumns(const std::string& databasePath, const std::string& table) {
  std::vector<std::string> columns;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(databasePath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    const std::string sql =
        "SELECT ii.name FROM pragma_index_list(?1) AS il, pragma_index_info(il.name) AS ii WHERE il.\"unique\" = 1";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(statement, 1, table.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(statement) == SQLITE_ROW) {
        columns.push_back(ColumnText(statement, 0));
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return columns;
}

}  // namespace norv::test
