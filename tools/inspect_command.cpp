#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "format/sha1_digest.h"
#include "package/header_fields.h"
#include "package/upgrade_file.h"
#include "tools/cli_support.h"
#include "tools/commands.h"

namespace norv::tools {

namespace {

const char kUsage[] =
    "Usage: fwpack inspect [--progress] PKG\n"
    "\n"
    "Verifies the package PKG exactly as the device does (package header\n"
    "digest, then every inner file's header and payload digest) and shows the\n"
    "package header's fields and, for each inner file, its index, the offsets\n"
    "of its header and payload, its size, its stored MD5 and whether that\n"
    "digest matched. Texts are shown without their trailing zero bytes; other\n"
    "bytes outside printable ASCII appear as \\xNN.\n"
    "\n"
    "For an invalid package the part that was verified is still shown, and the\n"
    "reason the device would reject it goes to standard error.\n"
    "\n"
    "Options:\n"
    "  --progress  also show the reader's progress lines, as the device's\n"
    "              console would show them (hidden by default)\n"
    "  -h, --help  show this text\n"
    "\n"
    "Exit status: 0 for a valid package, 1 for an invalid or unreadable one,\n"
    "2 for a wrong call.\n";

// Trailing zero bytes are padding and are cut, but a zero byte inside the text is kept: the bytes
// a, 0, b, 0 come out as "a\x00b".
std::string Quoted(const std::string& field) {
  size_t end = field.size();
  while (end > 0 && field[end - 1] == '\0') {
    --end;
  }
  std::string text = "\"";
  for (size_t i = 0; i < end; ++i) {
    // Without the cast a byte from 0x80 up could be negative, pass for less than 0x20 and print as
    // more than two hex digits.
    const auto c = static_cast<unsigned char>(field[i]);
    // Escaping the backslash as well keeps a literal \x41 in the field distinct from an escaped
    // byte.
    if (c == '"' || c == '\\') {
      text += '\\';
      text += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      text += static_cast<char>(c);
    } else {
      // Room for the backslash, the x, two hex digits and the closing zero byte.
      char escaped[5];
      (void)std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      text += escaped;
    }
  }
  return text + "\"";
}

void PrintHeader(const upgradeFile::PackageHeaderFields& h) {
  std::printf("Package header (128 bytes, MD5 %s matched)\n",
              format::LowercaseHex(h.md5Hash, sizeof h.md5Hash).c_str());
  std::printf("  halfWord  %" PRIu16 "\n", h.halfWord);
  std::printf("  textA     %s\n", Quoted(h.textA).c_str());
  std::printf("  textB     %s\n", Quoted(h.textB).c_str());
  std::printf("  textC     %s\n", Quoted(h.textC).c_str());
  std::printf("  wordA     %" PRIu32 "\n", h.wordA);
  std::printf("  textD     %s\n", Quoted(h.textD).c_str());
  std::printf("  textE     %s\n", Quoted(h.textE).c_str());
  std::printf("  wordB     %" PRIu32 "\n", h.wordB);
  std::printf("  fileSize  %" PRIu32 " (sum of the payload sizes)\n", h.fileSize);
}

void PrintInnerFiles(const upgradeFile::UpgradeFile& package) {
  const auto& files = package.InnerFiles();
  const auto& offsets = package.PayloadOffsets();
  std::printf("Inner files verified: %zu\n", files.size());
  if (files.empty()) {
    return;
  }
  std::printf("  %5s %10s %10s %10s  %-32s  %-8s  %s\n", "index", "header", "payload", "size", "md5", "digest", "text");
  for (size_t i = 0; i < files.size(); ++i) {
    const upgradeFile::InnerHeaderFields f = upgradeFile::HeaderFields::Of(*files[i]);
    std::printf("  %5zu %10" PRIu32 " %10" PRIu32 " %10" PRIu32 "  %s  %-8s  %s\n", i, offsets[i] - 128, offsets[i],
                f.fileSize, format::LowercaseHex(f.md5Hash, sizeof f.md5Hash).c_str(), "matched",
                Quoted(f.innerText).c_str());
    if (f.innerWordA != 0 || f.innerWordB != 0) {
      std::printf("  %5s innerWordA %" PRIu32 ", innerWordB %" PRIu32 "\n", "", f.innerWordA, f.innerWordB);
    }
  }
}

}  // namespace

int RunInspectCommand(const std::vector<std::string>& args) {
  if (WantsHelp(args)) {
    (void)std::fputs(kUsage, stdout);
    return 0;
  }
  bool progress = false;
  std::vector<std::string> operands;
  std::string unknown;
  if (!SplitProgressOption(args, progress, operands, unknown)) {
    return UsageError("inspect", "unknown option '" + unknown + "'");
  }
  if (operands.size() != 1) {
    return UsageError("inspect", operands.empty() ? "missing PKG" : "expects one PKG");
  }
  const std::string& path = operands[0];

  upgradeFile::UpgradeFile package(path);
  bool ok = false;
  {
    QuietStdout quiet(!progress);
    ok = package.ParseFile();
  }

  const upgradeFile::PackageHeaderFields header = upgradeFile::HeaderFields::Of(package.Header());
  std::printf("Package %s\n", path.c_str());
  if (header.headerValid) {
    PrintHeader(header);
    PrintInnerFiles(package);
  }
  if (!ok) {
    std::printf("Result: invalid\n");
    (void)std::fflush(stdout);
    return Failure("inspect", package.ErrorMessage());
  }
  const uint32_t last = static_cast<uint32_t>(package.InnerFiles().size() - 1);
  const uint64_t end = uint64_t{package.PayloadOffsets()[last]} + package.InnerFiles()[last]->FileSize();
  std::printf("Result: valid, %zu inner file%s, package ends at byte %" PRIu64 "\n", package.InnerFiles().size(),
              package.InnerFiles().size() == 1 ? "" : "s", end);
  return 0;
}

}  // namespace norv::tools
