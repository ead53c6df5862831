/*
 * Shows what could be verified in a package or, for a file that looks like an SQLite database,
 * what kind of package database it is. RunInspectCommand reads the options, loads the public keys,
 * parses the package once and then prints either one JSON document or the text report. The helpers
 * all read that one parsed object, matching its inner files with their payload offsets by index. A
 * failed parse still leaves its verified part to show; in the text report the signature and
 * database lines follow only for a valid package.
 */
#include <fcntl.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "common/fdio.h"
#include "common/hex_text.h"
#include "package/header_fields.h"
#include "package/upgrade_file.h"
#include "tools/cli/cli_support.h"
#include "tools/cli/commands.h"
#include "tools/cli/database_argument.h"
#include "tools/cli/option_reader.h"
#include "tools/read/inner_file_roles.h"
#include "tools/read/inspect_json.h"
#include "tools/read/package_database_summary.h"
#include "tools/read/package_signing.h"

namespace norv::tools {

namespace {

const char kUsage[] =
    "Usage: fwpack inspect [--progress] [--json] [--key PUBLIC.pem...] PKG\n"
    "       fwpack inspect DATABASE\n"
    "\n"
    "Verifies the package PKG exactly as the device does (package header\n"
    "digest, then every inner file's header and payload digest) and shows the\n"
    "package header's fields and, for each inner file, its index, the offsets\n"
    "of its header and payload, its size, its stored MD5 and whether that\n"
    "digest matched. Texts are shown without their trailing zero bytes; other\n"
    "bytes outside printable ASCII appear as \\xNN.\n"
    "\n"
    "For an invalid package the part that was verified is still shown, and the\n"
    "reason the device would reject it goes to standard error, naming the inner\n"
    "file that failed. A valid package with fewer than five inner files is\n"
    "rejected by a device too: it extracts inner files 2 (validator), 3 (SQLite\n"
    "library) and 4 (database). An empty inner file 2 or 3 (a thin build) is\n"
    "said: the device then uses its own validator or library.\n"
    "\n"
    "A valid package's signature block, if any, is shown after it: key\n"
    "identifier, algorithm, version, and, with --key, whether it verifies\n"
    "against those public keys (fwpack verify gives that as its status).\n"
    "\n"
    "Last comes whether the package database (inner file 4) is full or a\n"
    "delta, and for a delta the SHA-256 of the base database it was built\n"
    "against. Given a package database instead of a package, only that line\n"
    "is shown.\n"
    "\n"
    "Options:\n"
    "  --progress  also show the reader's progress lines, as the device's\n"
    "              console would show them (hidden by default)\n"
    "  --key FILE  a PEM public key to check the signature against (repeatable)\n"
    "  --json      show the same facts, and the counts of the package database,\n"
    "              as one JSON document (docs/fwpack-inspect.md)\n"
    "  -h, --help  show this text\n"
    "\n"
    "Exit status: 0 for a valid package, 1 for an invalid or unreadable one,\n"
    "2 for a wrong call.\n";

// Zero bytes are dropped at the end only: the bytes a, 0, b, 0, 0 come out as "a\x00b". Quotes and
// backslashes get a backslash in front, so a backslash that was in the field cannot be taken for
// the start of an escape.
std::string Quoted(const std::string& field) {
  size_t end = field.size();
  while (end > 0 && field[end - 1] == '\0') {
    --end;
  }
  std::string text = "\"";
  for (size_t i = 0; i < end; ++i) {
    // Where char is signed, a byte such as 0xff would be negative and %02x would receive ffffffff,
    // not two digits.
    const auto c = static_cast<unsigned char>(field[i]);
    if (c == '"' || c == '\\') {
      text += '\\';
      text += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      text += static_cast<char>(c);
    } else {
      // Backslash, x, two digits and the terminating zero fill the five bytes exactly.
      char escaped[5];
      (void)std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      text += escaped;
    }
  }
  return text + "\"";
}

// To be called for a valid header only: the first line says that the MD5 matched without testing
// it. RunInspectCommand checks headerValid before the call.
void PrintHeader(std::ostream& out, const upgradeFile::PackageHeaderFields& h) {
  out << Printf("Package header (128 bytes, MD5 %s matched)\n", io::LowercaseHex(h.md5Hash, sizeof h.md5Hash).c_str());
  out << Printf("  halfWord  %" PRIu16 "\n", h.halfWord);
  out << Printf("  textA     %s\n", Quoted(h.textA).c_str());
  out << Printf("  textB     %s\n", Quoted(h.textB).c_str());
  out << Printf("  textC     %s\n", Quoted(h.textC).c_str());
  out << Printf("  wordA     %" PRIu32 "\n", h.wordA);
  out << Printf("  textD     %s\n", Quoted(h.textD).c_str());
  out << Printf("  textE     %s\n", Quoted(h.textE).c_str());
  out << Printf("  wordB     %" PRIu32 "\n", h.wordB);
  out << Printf("  fileSize  %" PRIu32 " (sum of the payload sizes)\n", h.fileSize);
}

// The list holds the inner files that passed verification, so the digest column can be the fixed
// word "matched". A failing file is not listed; DescribeFailure names it instead.
void PrintInnerFiles(std::ostream& out, const upgradeFile::UpgradeFile& package) {
  const auto& files = package.InnerFiles();
  const auto& offsets = package.PayloadOffsets();
  out << Printf("Inner files verified: %zu\n", files.size());
  if (files.empty()) {
    return;
  }
  out << Printf("  %5s %10s %10s %10s  %-32s  %-8s  %s\n", "index", "header", "payload", "size", "md5", "digest",
                "text");
  for (size_t i = 0; i < files.size(); ++i) {
    const upgradeFile::InnerHeaderFields f = upgradeFile::HeaderFields::Of(*files[i]);
    // The header takes the 128 bytes right before the payload, so its offset is derived: a payload
    // at 256 has its header at 128.
    out << Printf("  %5zu %10" PRIu32 " %10" PRIu32 " %10" PRIu32 "  %s  %-8s  %s\n", i, offsets[i] - 128, offsets[i],
                  f.fileSize, io::LowercaseHex(f.md5Hash, sizeof f.md5Hash).c_str(), "matched",
                  Quoted(f.innerText).c_str());
    // These words get a line of their own only when at least one is not zero; the empty %5s
    // indents it past the index column.
    if (f.innerWordA != 0 || f.innerWordB != 0) {
      out << Printf("  %5s innerWordA %" PRIu32 ", innerWordB %" PRIu32 "\n", "", f.innerWordA, f.innerWordB);
    }
  }
}

// The reader's reason, with the inner file it concerns when it is one.
std::string DescribeFailure(const upgradeFile::UpgradeFile& package) {
  const std::string& message = package.ErrorMessage();
  const upgradeFile::PackageHeaderFields header = upgradeFile::HeaderFields::Of(package.Header());
  // The failure is recognised by the exact text of the reader's message. If the reader's wording
  // changes, these strings have to change too, or the inner file's number is no longer given.
  const bool innerFailure = message == "Unable to read inner file header" ||
                            message == "Unable to parse inner header" || message == "Unable to read bytes" ||
                            message == "Header MD5 check failed";
  // The MD5 message is taken to concern an inner file only when the package header is valid;
  // otherwise the message is returned as it stands.
  if (!header.headerValid || !innerFailure) {
    return message;
  }
  // Every inner file before the failing one was verified.
  const size_t index = package.InnerFiles().size();
  // Three verified files and a digest mismatch give "inner file 3", its role in brackets when
  // there is one, and ": MD5 check failed". The count of verified files serves as the index
  // because numbering starts at 0.
  const char* role = InnerFileRole(index);
  return "inner file " + std::to_string(index) + (role == nullptr ? std::string() : std::string(" (") + role + ")") +
         ": " + (message == "Header MD5 check failed" ? std::string("MD5 check failed") : message);
}

// Why a device rejects a valid package that has too few inner files.
std::string DeviceProblem(const upgradeFile::UpgradeFile& package) {
  const size_t count = package.InnerFiles().size();
  // An empty result means no objection, and callers test for that. The message below spells out
  // the number and the roles, so it has to be kept in step with kDeviceInnerFiles.
  if (count >= kDeviceInnerFiles) {
    return {};
  }
  return "a device rejects it: it has " + std::to_string(count) + " inner file" + (count == 1 ? "" : "s") +
         ", and a device needs at least 5 (2 validator, 3 SQLite library, 4 database)";
}

// A package that leaves the validator or the library to the device (empty
// inner files, fwpack build --thin) says so: it needs a device whose own
// validator reads its database.
void PrintDeviceParts(std::ostream& out, const upgradeFile::UpgradeFile& package) {
  // This test comes first because the lookups below index the list directly and need those entries
  // to exist.
  if (package.InnerFiles().size() < kDeviceInnerFiles) {
    return;
  }
  if (package.InnerFiles()[kValidatorInnerFile]->FileSize() == 0) {
    out << "Validator: the device's own /usr/sbin/treemend (inner file 2 is empty)\n";
  }
  if (package.InnerFiles()[kLibraryInnerFile]->FileSize() == 0) {
    out << "SQLite library: the device's installed one (inner file 3 is empty)\n";
  }
}

struct InspectOptions {
  bool progress = false;
  bool json = false;
};

// --progress, --json and any number of --key FILE, then PKG. False after a
// usage error was reported.
bool ReadInspectArguments(const std::vector<std::string>& args, InspectOptions& options, std::vector<std::string>& keys,
                          std::vector<std::string>& operands, Console& console) {
  // The tests below use the position in this list: 0 is --progress, 1 is --key and 2 is --json.
  // Reordering it without changing them would mix the options up. The second true lets --key be
  // given repeatedly.
  OptionReader reader(args, {{{"--progress"}, false}, {{"--key"}, true, true}, {{"--json"}, false}});
  OptionReader::Item item;
  while (reader.Next(item)) {
    // The error is looked at before the kind: an option given twice still has kind kOption, and
    // "--json=x" arrives as kUnknownOption with a more exact message than the one below.
    if (!item.error.empty()) {
      (void)UsageError(console, "inspect", item.error);
      return false;
    }
    if (item.kind == OptionReader::ItemKind::kUnknownOption) {
      (void)UsageError(console, "inspect", "unknown option '" + item.arg + "'");
      return false;
    }
    if (item.kind == OptionReader::ItemKind::kOperand) {
      operands.push_back(item.arg);
    } else if (item.option == 0) {
      options.progress = true;
    } else if (item.option == 2) {
      options.json = true;
    } else if (item.missingValue || item.value.empty()) {
      (void)UsageError(console, "inspect", "--key needs a file");
      return false;
    } else {
      // Reached for --key with a file name only; "--key=" and a --key at the end of the line were
      // both refused just above.
      keys.push_back(item.value);
    }
  }
  return true;
}

int InspectDatabase(const std::string& path, Console& console) {
  std::string line;
  std::string error;
  std::string state;
  format::Connection db;
  // The chain stops at the first failing step, so the connection is open before it is queried and
  // error holds that step's reason. Nothing is printed until all three steps have succeeded.
  if (!OpenReadOnlyDatabase(path, db, error) || !DescribeDatabaseKind(db.get(), path, line, error) ||
      !DescribeDatabaseState(db.get(), path, state, error)) {
    return Failure(console, "inspect", error);
  }
  console.out << "Package database " << path << "\n" << line << "\n" << state << "\n";
  return 0;
}

// The kind line of a valid package's inner file 4, when it has one. The
// device takes a package whatever that file holds, so a file that is no
// database is told, not failed. The file is read into memory where the
// reader found it, neither verified again nor written out.
int PrintPackageDatabaseKind(const std::string& path, const upgradeFile::UpgradeFile& package, Console& console) {
  // Guards the lookups at kDatabaseInnerFile below. Like the other returns here it gives 0, so the
  // state of the database does not change the exit status of a valid package.
  if (package.InnerFiles().size() <= kDatabaseInnerFile) {
    console.out << "Database: none (no inner file 4)\n";
    return 0;
  }
  const std::string name = path + " (inner file 4)";
  format::Connection db;
  std::string line;
  std::string error;
  // O_NONBLOCK keeps the open from waiting for a writer should the path name a FIFO by now.
  const io::UniqueFd fd = io::Open(path, O_RDONLY | O_NONBLOCK);
  bool known = false;
  if (!fd.Valid()) {
    error = name + ": " + std::strerror(errno);
  } else if (!OpenDatabaseInMemory(fd.Get(), package.PayloadOffsets()[kDatabaseInnerFile],
                                   package.InnerFiles()[kDatabaseInnerFile]->FileSize(), db, error)) {
    error = name + ": " + error;
  } else {
    known = DescribeDatabaseKind(db.get(), name, line, error);  // its errors name the file
  }
  // Failing to open the file, to load the database or to describe it all end here, with known
  // still false and the reason in error.
  if (!known) {
    console.out << "Database: unknown (" << error << ")\n";
    return 0;
  }
  console.out << line << "\n";
  std::string state;
  // The kind line is already out, so a state that cannot be read gets a line of its own and takes
  // nothing back.
  if (DescribeDatabaseState(db.get(), name, state, error)) {
    console.out << state << "\n";
  } else {
    console.out << "State: unknown (" << error << ")\n";
  }
  return 0;
}

}  // namespace

int RunInspectCommand(const std::vector<std::string>& args, Console& console) {
  if (WantsHelp(args)) {
    console.out << kUsage;
    return 0;
  }
  InspectOptions options;
  std::vector<std::string> operands;
  std::vector<std::string> keys;
  if (!ReadInspectArguments(args, options, keys, operands, console)) {
    // The message was printed where the mistake was found; only the status is left to return.
    return 2;
  }
  if (operands.size() != 1) {
    return UsageError(console, "inspect", operands.empty() ? "missing PKG" : "expects one PKG");
  }
  const std::string& path = operands[0];
  // A database takes this way out before the keys are loaded and the package reader is set up, and
  // none of the options is passed on.
  if (LooksLikeSqliteFile(path)) {
    return InspectDatabase(path, console);
  }
  signature::KeyRing ring;
  std::string keyError;
  // Keys are loaded before the package is parsed, so an unusable key file ends the command before
  // any part of a report is printed.
  if (!LoadPublicKeys(keys, ring, keyError)) {
    return Failure(console, "inspect", keyError);
  }

  upgradeFile::UpgradeFile package(path);
  bool ok = false;
  {
    // The guard covers the parse alone, because what is printed after this block is the report
    // itself.
    QuietStdout quiet(!options.progress);
    ok = package.ParseFile();
  }
  if (options.json) {
    // DeviceProblem is asked for a valid package only: after a failed parse the list is cut short,
    // and its length would say nothing about how many inner files the package has.
    console.out << InspectJson({path, &package, ok, DescribeFailure(package), ok ? DeviceProblem(package) : ""}, ring)
                << std::flush;
    return ok ? 0 : Failure(console, "inspect", DescribeFailure(package));
  }

  const upgradeFile::PackageHeaderFields header = upgradeFile::HeaderFields::Of(package.Header());
  console.out << "Package " << path << "\n";
  // Without a valid package header neither its fields nor any inner file is shown, just the result
  // line and the reason.
  if (header.headerValid) {
    PrintHeader(console.out, header);
    PrintInnerFiles(console.out, package);
  }
  if (!ok) {
    // Flushed before Failure writes to the error stream, so the report comes first when both
    // streams end up in the same place.
    console.out << "Result: invalid\n" << std::flush;
    return Failure(console, "inspect", DescribeFailure(package));
  }
  // The subtraction needs a list that is not empty, which is taken for granted after a successful
  // parse.
  const uint32_t last = static_cast<uint32_t>(package.InnerFiles().size() - 1);
  // One operand is widened before the addition, so the sum is formed in 64 bits and cannot wrap at
  // 4294967296. A last payload of 1000 bytes at offset 640 ends at byte 1640.
  const uint64_t end = uint64_t{package.PayloadOffsets()[last]} + package.InnerFiles()[last]->FileSize();
  console.out << Printf("Result: valid, %zu inner file%s, package ends at byte %" PRIu64 "\n",
                        package.InnerFiles().size(), package.InnerFiles().size() == 1 ? "" : "s", end);
  const std::string deviceProblem = DeviceProblem(package);
  // The package stays "valid" and the exit status stays 0; the device's objection is just an extra
  // line.
  if (!deviceProblem.empty()) {
    console.out << "Device: " << deviceProblem << "\n";
  }
  PrintDeviceParts(console.out, package);
  PrintSignature(console.out, path, package, ring);
  return PrintPackageDatabaseKind(path, package, console);
}

}  // namespace norv::tools
