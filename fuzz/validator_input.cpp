/*
 * Turns the fuzzer's bytes into options and rows, and these into a SQLite database and a file
 * tree. ReadInput takes two option bytes and a prefix, then reads rows until the bytes run out; a
 * column begins with a type byte whose low three bits choose the kind of value. CreateSchema has
 * to run before InsertRows, with the same Options, so that rows of an absent table are skipped.
 * BuildTree works from the rows, not the database, and needs root as the working directory because
 * paths may be relative.
 */
#include "fuzz/validator_input.h"

#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "common/unique_fd.h"
#include "format/database_schema.h"
#include "format/sha1_digest.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/validator_confinement.h"
#include "tools/build/xz_encoder.h"

namespace norv::fuzz::validator {
namespace {

// A row whose raw blob decodes to more than this is not worth the time.
constexpr size_t kRawOutputLimit = 1 << 20;

// Reads front to back and stops at the end of the input: a byte beyond it reads as 0, and a string
// is cut to what is left. Short inputs therefore still decode: a last row of just a table byte
// gets kind 0, NULL, as its path.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : data_(data), left_(size) {}

  [[nodiscard]] bool Empty() const { return left_ == 0; }
  uint8_t Byte() {
    if (left_ == 0) {
      return 0;
    }
    --left_;
    return *data_++;
  }
  // Low byte first: 34 12 gives 0x1234. The low byte is read in a statement of its own because the
  // operands of | have no fixed order of evaluation.
  uint16_t U16() {
    uint16_t low = Byte();
    return static_cast<uint16_t>(low | (Byte() << 8));
  }
  uint64_t U64() {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
      // Widened before the shift, as shifting an int by 32 or more is undefined.
      value |= static_cast<uint64_t>(Byte()) << (8 * i);
    }
    return value;
  }
  std::string Bytes(size_t count) {
    count = std::min(count, left_);
    std::string bytes(reinterpret_cast<const char*>(data_), count);
    data_ += count;
    left_ -= count;
    return bytes;
  }
  // A length byte, then that many bytes: 03 61 62 63 gives abc, while a length of 10 with two
  // bytes left gives those two.
  std::string Str8() { return Bytes(Byte()); }
  std::string Str16() { return Bytes(U16()); }

 private:
  const uint8_t* data_;
  size_t left_;
};

std::string Sha1Hex(const std::string& data, bool upper) {
  format::Sha1Digest digest;
  std::string hex;
  // The calls are chained so that each runs only after the one before it succeeded; hex is filled
  // by Finish.
  FUZZ_CHECK(digest.Start() && digest.Update(data.data(), data.size()) && digest.Finish(hex));
  if (upper) {
    std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  }
  return hex;
}

// The content as fwpack's encoder writes it (preset 0), with the given check.
std::string XzEncode(const std::string& content, lzma_check check) {
  tools::XzEncoder encoder;
  std::string blob;
  std::string error;
  // Collects the output in pieces; returning true tells the encoder to go on.
  const tools::XzEncoder::Sink sink = [&blob](const uint8_t* data, size_t count) {
    blob.append(reinterpret_cast<const char*>(data), count);
    return true;
  };
  FUZZ_CHECK_MSG(encoder.Start(0, content.size(), check, error), error);
  FUZZ_CHECK_MSG(encoder.Update(content.data(), content.size(), sink, error), error);
  // Finish writes through the sink too, so blob is a complete stream only after this call.
  FUZZ_CHECK_MSG(encoder.Finish(sink, error), error);
  return blob;
}

// Kinds 0 to 3, shared by every column: NULL, 32-bit and 64-bit integers,
// a real. Returns false for the other kinds.
bool CommonValue(uint8_t kind, InputReader& in, Value& value) {
  switch (kind) {
    case 0:
      value = Null();
      return true;
    case 1: {
      uint32_t low = in.U16();
      // Two halves, low one first. The cast to int32_t gives the negative values: FF FF FF FF
      // becomes -1.
      uint32_t word = low | (static_cast<uint32_t>(in.U16()) << 16);
      value = Integer(static_cast<int32_t>(word));
      return true;
    }
    case 2:
      value = Integer(static_cast<int64_t>(in.U64()));
      return true;
    case 3: {
      uint64_t bits = in.U64();
      double real = 0;
      // Takes the bits as they are, so infinities and NaN occur as well; SQLite stores a bound NaN
      // as NULL.
      std::memcpy(&real, &bits, sizeof real);
      value.type = Value::kReal;
      value.real = real;
      return true;
    }
    default:
      return false;
  }
}

// CommonValue, and for kinds 4 and 5 a text or blob of the input's bytes
// as they stand (the column's wrong-type cases).
bool CommonOrRawValue(uint8_t kind, InputReader& in, Value& value) {
  if (CommonValue(kind, in, value)) {
    return true;
  }
  if (kind == 4 || kind == 5) {
    value = Text(in.Str8(), kind == 5 ? Value::kBlob : Value::kText);
    return true;
  }
  // Kinds 6 and 7 arrive here with nothing read, so the caller goes on from the same position with
  // its own meaning for them.
  return false;
}

// The top bit of the type byte makes the path relative, and kind 7 makes it a blob: 0x87 is a
// relative blob, 0x04 an absolute text. Numbers skip Confine, since their text, such as -5, has no
// slash and names an entry of the working directory.
Value ReadPath(InputReader& in, const std::string& root) {
  uint8_t type = in.Byte();
  Value value;
  if (CommonValue(type & 7, in, value)) {
    return value;
  }
  bool relative = (type & 0x80) != 0;
  return Text(Confine(in.Str8(), relative, root), (type & 7) == 7 ? Value::kBlob : Value::kText);
}

Value ReadPerm(InputReader& in) {
  uint8_t type = in.Byte();
  Value value;
  if (CommonOrRawValue(type & 7, in, value)) {
    return value;
  }
  switch (type & 7) {
    case 6:
      // Keeps the plain permission bits, while kind 7 keeps all 16: the bytes FF 0F give 0777 here
      // and 07777 there.
      return Integer(in.U16() & 0777);
    default:
      return Integer(in.U16());
  }
}

// Reads the file column and sets the content it stands for.
Value ReadFile(InputReader& in, std::string& content, bool& tooLarge) {
  uint8_t type = in.Byte();
  Value value;
  if (CommonValue(type & 7, in, value)) {
    return value;
  }
  switch (type & 7) {
    case 4:
    case 5: {
      Value raw = Text(in.Str16(), (type & 7) == 5 ? Value::kBlob : Value::kText);
      std::string decoded;
      // The bytes are stored as they came; the reference decoder only tells what content they
      // stand for.
      if (ReferenceXzDecode(reinterpret_cast<const uint8_t*>(raw.bytes.data()), raw.bytes.size(), kRawOutputLimit,
                            decoded, tooLarge)) {
        content = decoded;
      }
      return raw;
    }
    default: {
      // Content compressed here, so that the fuzzer reaches successful writes.
      static const lzma_check kChecks[] = {LZMA_CHECK_CRC64, LZMA_CHECK_CRC32, LZMA_CHECK_NONE, LZMA_CHECK_SHA256};
      content = in.Str16();
      // Bits 4 and 5 choose the check, bit 6 adds padding and bit 3 a second stream. Type 0x5E is
      // kind 6 with CRC32, padding and a second stream.
      std::string blob = XzEncode(content, kChecks[(type >> 4) & 3]);
      if ((type & 0x40) != 0) {
        // The xz format allows zero bytes after a stream only in multiples of four.
        blob += std::string(4, '\0');  // stream padding
      }
      if ((type & 0x08) != 0) {
        std::string second = in.Str8();
        blob += XzEncode(second, LZMA_CHECK_CRC32);
        // Concatenated streams decode to their contents one after the other, so the expected
        // content grows as well.
        content += second;
      }
      if ((type & 7) == 7 && !blob.empty()) {
        // One damaged byte; the content is then whatever still decodes.
        uint16_t where = in.U16();
        // The remainder keeps the index inside the blob: 130 in a blob of 100 bytes hits byte 30.
        // The mask has its lowest bit set, so the XOR changes the byte even when the input has run
        // out.
        blob[where % blob.size()] = static_cast<char>(blob[where % blob.size()] ^ (in.Byte() | 1));
        std::string decoded;
        // Emptied first, so that a blob that no longer decodes is paired with the digest and size
        // of empty content.
        content.clear();
        if (ReferenceXzDecode(reinterpret_cast<const uint8_t*>(blob.data()), blob.size(), kRawOutputLimit, decoded,
                              tooLarge)) {
          content = decoded;
        }
      }
      return Text(blob, Value::kBlob);
    }
  }
}

// Needs the content from ReadFile, so it runs after it. Kinds 6 and 7 give the matching digest in
// lower and upper case; the others give values that need not match.
Value ReadSha1(InputReader& in, const std::string& content) {
  uint8_t type = in.Byte();
  Value value;
  if (CommonOrRawValue(type & 7, in, value)) {
    return value;
  }
  switch (type & 7) {
    case 6:
      return Text(Sha1Hex(content, false));
    default:
      return Text(Sha1Hex(content, true));
  }
}

Value ReadSize(InputReader& in, const std::string& content) {
  uint8_t type = in.Byte();
  Value value;
  if (CommonOrRawValue(type & 7, in, value)) {
    return value;
  }
  switch (type & 7) {
    case 6:
      // Kind 6 is the true size; kind 7 is any number from 0 to 65535.
      return Integer(static_cast<int64_t>(content.size()));
    default:
      return Integer(in.U16());
  }
}

// The target is stored as read, without Confine; NeutraliseLinks rewrites it later in the database
// where that is needed.
Value ReadTarget(InputReader& in) {
  uint8_t type = in.Byte();
  Value value;
  if (CommonValue(type & 7, in, value)) {
    return value;
  }
  return Text(in.Str8(), (type & 7) == 7 ? Value::kBlob : Value::kText);
}

Setup ReadSetup(InputReader& in, const Row& row) {
  uint8_t type = in.Byte();
  Setup setup;
  setup.kind = static_cast<Setup::Kind>(type & 3);
  // With this bit the tree gets the row's own content or target, so an entry can already be right
  // before the passes run. No string is read from the input then.
  bool reuse = (type & 4) != 0;
  switch (setup.kind) {
    case Setup::kNothing:
      break;
    case Setup::kDirectory:
      setup.mode = in.U16() & 07777;
      break;
    case Setup::kFile:
      setup.mode = in.U16() & 07777;
      setup.contentOrTarget = reuse ? row.content : in.Str8();
      break;
    case Setup::kLink:
      // BuildTree really creates this link, so the target goes through MakeSafeTarget even when it
      // is the row's own.
      setup.contentOrTarget = MakeSafeTarget(reuse ? row.target.bytes : in.Str8());
      break;
  }
  return setup;
}

}  // namespace

bool ReadInput(const uint8_t* data, size_t size, const std::string& root, Options& options, std::vector<Row>& rows) {
  InputReader in(data, size);
  uint8_t a = in.Byte();
  uint8_t b = in.Byte();
  options.debug = (a & 1) != 0;
  options.validateWithPrefix = (a & 2) != 0;
  options.typedColumns = (a & 4) != 0;
  options.uniquePaths = (a & 8) != 0;
  // The table bits are inverted: zero bits mean that the table exists, so an empty input gets all
  // three.
  options.hasTable[kDirs] = (a & 0x10) == 0;
  options.hasTable[kFiles] = (a & 0x20) == 0;
  options.hasTable[kLinks] = (a & 0x40) == 0;
  options.reorderedColumns = (a & 0x80) != 0;
  options.umask = kUmasks[b & 3];
  options.linksWithPrefixFirst = (b & 4) != 0;
  {
    uint8_t type = in.Byte();
    std::string text = in.Str8();
    // With the top bit clear the text goes below the root, where the absolute paths of the rows
    // are: a becomes root/a, and an empty text root/.
    options.prefix = (type & 0x80) != 0 ? text : root + "/" + text;
  }
  // Ends for any input, because each round takes at least the table byte.
  while (!in.Empty()) {
    Row row;
    row.table = static_cast<Table>(in.Byte() % 3);
    row.path = ReadPath(in, root);
    bool tooLarge = false;
    switch (row.table) {
      case kDirs:
        row.perm = ReadPerm(in);
        break;
      case kFiles:
        row.perm = ReadPerm(in);
        row.file = ReadFile(in, row.content, tooLarge);
        row.sha1sum = ReadSha1(in, row.content);
        row.size = ReadSize(in, row.content);
        break;
      case kLinks:
        row.target = ReadTarget(in);
        break;
    }
    // Gives up the whole input, not just this row. The rows read so far stay in rows, so the
    // caller must not use them after false.
    if (tooLarge) {
      return false;
    }
    // Read last, because it may reuse the content or target that the row has by now.
    row.setup = ReadSetup(in, row);
    rows.push_back(std::move(row));
  }
  return true;
}

format::Statement Prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  // The message is fetched only on failure, straight after the failing call, while the connection
  // still holds that error.
  FUZZ_CHECK_MSG(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK,
                 sql + ": " + sqlite3_errmsg(db));
  return format::Statement(statement);
}

void Exec(sqlite3* db, const std::string& sql) {
  FUZZ_CHECK_MSG(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK,
                 sql + ": " + sqlite3_errmsg(db));
}

// Parameters count from 1. SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary Value, as
// CountRows passes, may be gone before the step. The explicit length keeps NUL bytes, and an empty
// string is bound as empty text, not as NULL.
void Bind(sqlite3_stmt* statement, int index, const Value& value) {
  switch (value.type) {
    case Value::kNull:
      sqlite3_bind_null(statement, index);
      break;
    case Value::kInteger:
      sqlite3_bind_int64(statement, index, value.integer);
      break;
    case Value::kReal:
      sqlite3_bind_double(statement, index, value.real);
      break;
    case Value::kText:
      sqlite3_bind_text(statement, index, value.bytes.data(), static_cast<int>(value.bytes.size()), SQLITE_TRANSIENT);
      break;
    case Value::kBlob:
      sqlite3_bind_blob(statement, index, value.bytes.data(), static_cast<int>(value.bytes.size()), SQLITE_TRANSIENT);
      break;
  }
}

std::string ColumnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  if (text == nullptr) {
    return std::string();
  }
  // The size is asked for after sqlite3_column_text, which may convert the value and change its
  // length. Using it keeps bytes behind a NUL.
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

void CreateSchema(sqlite3* db, const Options& options) {
  using format::kContentColumn, format::kPathColumn, format::kPermColumn, format::kSha1Column, format::kSizeColumn,
      format::kTargetColumn;
  // Indexed by Table, so the entries must stay in the order directories, files, links.
  static const std::vector<std::pair<std::string, std::string>> kColumns[] = {
      {{kPathColumn, "TEXT"}, {kPermColumn, "INTEGER"}},
      {{kPathColumn, "TEXT"},
       {kPermColumn, "INTEGER"},
       {kSha1Column, "TEXT"},
       {kSizeColumn, "INTEGER"},
       {kContentColumn, "BLOB"}},
      {{kPathColumn, "TEXT"}, {kTargetColumn, "TEXT"}},
  };
  for (int table = 0; table < 3; ++table) {
    if (!options.hasTable[table]) {
      continue;
    }
    std::vector<std::pair<std::string, std::string>> columns = kColumns[table];
    // Works on the copy, as kColumns is shared by all inputs. A directory table becomes id,
    // permission, path, extra, so code that counts on column positions would read the wrong ones.
    if (options.reorderedColumns) {
      std::reverse(columns.begin(), columns.end());
    }
    std::string sql = std::string("CREATE TABLE ") + format::kTables[table] + " (";
    if (options.reorderedColumns) {
      sql += "id INTEGER PRIMARY KEY, ";
    }
    for (size_t i = 0; i < columns.size(); ++i) {
      sql += (i > 0 ? ", " : "") + columns[i].first;
      // Without a type SQLite stores a value as it was bound; with one it may convert it, so the
      // text 12 in an INTEGER column becomes the number 12.
      if (options.typedColumns) {
        sql += " " + columns[i].second;
      }
      // SQLite treats NULLs as distinct under UNIQUE, so several rows with a NULL path are still
      // stored.
      if (options.uniquePaths && columns[i].first == kPathColumn) {
        sql += " UNIQUE";
      }
    }
    if (options.reorderedColumns) {
      sql += ", extra";
    }
    Exec(db, sql + ");");
  }
}

void InsertRows(sqlite3* db, const Options& options, const std::vector<Row>& rows) {
  // The statements fwpack uses, so the column order is the same.
  static const char* const kInserts[] = {format::kInsertDirectory, format::kInsertFile, format::kInsertLink};
  for (const Row& row : rows) {
    // Only the insert is skipped; BuildTree still sets up the tree entry of such a row.
    if (!options.hasTable[row.table]) {
      continue;
    }
    format::Statement insert = Prepare(db, kInserts[row.table]);
    Bind(insert.get(), 1, row.path);
    switch (row.table) {
      case kDirs:
        Bind(insert.get(), 2, row.perm);
        break;
      case kFiles:
        // The parameters follow the statement, not the order of reading: the blob is bound last,
        // although ReadInput reads it before the digest and the size.
        Bind(insert.get(), 2, row.perm);
        Bind(insert.get(), 3, row.sha1sum);
        Bind(insert.get(), 4, row.size);
        Bind(insert.get(), 5, row.file);
        break;
      case kLinks:
        Bind(insert.get(), 2, row.target);
        break;
    }
    int rc = sqlite3_step(insert.get());
    // A duplicate path under UNIQUE is simply not stored.
    FUZZ_CHECK_MSG(rc == SQLITE_DONE || (options.uniquePaths && rc == SQLITE_CONSTRAINT), sqlite3_errmsg(db));
  }
}

void MakeParents(const std::string& path, const std::string& root) {
  std::string view = CView(path);
  // For a path under the root the search starts behind it, so the folders above are left alone:
  // root/a/b/c makes root/a and root/a/b, but not c.
  size_t from = view.compare(0, root.size() + 1, root + "/") == 0 ? root.size() + 1 : 0;
  for (size_t slash = view.find('/', from); slash != std::string::npos; slash = view.find('/', slash + 1)) {
    // A slash at the very start has no name before it to create.
    if (slash > 0) {
      ::mkdir(view.substr(0, slash).c_str(), 0755);
    }
  }
}

// Goes through the rows in order, and the first one at a place wins: mkdir, O_EXCL and symlink
// refuse a name that exists. Such refusals are ignored.
void BuildTree(const std::vector<Row>& rows, const std::string& root) {
  for (const Row& row : rows) {
    // A path that is NULL or a number gets no entry in the tree.
    if (row.setup.kind == Setup::kNothing || (row.path.type != Value::kText && row.path.type != Value::kBlob)) {
      continue;
    }
    const std::string path = CView(row.path.bytes);
    MakeParents(path, root);
    switch (row.setup.kind) {
      case Setup::kNothing:
        break;
      case Setup::kDirectory:
        // mkdir takes the mode through the umask, so chmod sets it exactly, and only on a folder
        // made just now; an existing one keeps its mode.
        if (::mkdir(path.c_str(), row.setup.mode) == 0) {
          ::chmod(path.c_str(), row.setup.mode);
        }
        break;
      case Setup::kFile: {
        // O_EXCL and O_NOFOLLOW keep the open from writing to an existing file or through a link
        // that an earlier row left here.
        norv::io::UniqueFd fd(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, row.setup.mode));
        if (fd.Valid()) {
          const std::string& content = row.setup.contentOrTarget;
          // Works even with mode 0, since permissions are checked at the open and not at each
          // write.
          FUZZ_CHECK(::write(fd.Get(), content.data(), content.size()) == static_cast<ssize_t>(content.size()));
          ::fchmod(fd.Get(), row.setup.mode);
        }
        break;
      }
      // No mode is set, as chmod on the path would follow the link to its target.
      case Setup::kLink:
        ::symlink(row.setup.contentOrTarget.c_str(), path.c_str());
        break;
    }
  }
}

}  // namespace norv::fuzz::validator
