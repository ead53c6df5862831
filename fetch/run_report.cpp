/*
 * Posts the record of the last run and the installed record to the configured report URL when
 * either has changed since the last report. SendPendingReport hashes both together and compares
 * the result with the digest kept from the last success; only a difference leads to a POST, made
 * in an unprivileged child. The new digest is stored after the POST, so a failed report is tried
 * again by the next call. If only the storing fails, the same report is sent again.
 */
#include "fetch/run_report.h"

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/hex_text.h"
#include "common/json_check.h"
#include "common/version.h"
#include "fetch/device_paths.h"
#include "fetch/file_text.h"
#include "signature/sha256.h"

namespace norv::fetch {
namespace {

constexpr size_t kMaxRecord = 1 << 20;
constexpr char kIdentityTag[] = "fwpilot device v1";

std::string Sha256Hex(const std::string& text) {
  signature::Sha256 sha;
  sha.Update(text.data(), text.size());
  uint8_t digest[signature::kSha256Size] = {};
  return sha.Finish(digest) ? io::LowercaseHex(digest, sizeof digest) : "";
}

// A record as it is when it is one JSON object, else null. The records'
// writer escapes bytes of names that are not UTF-8 as lone surrogates,
// which the JSON library refuses, so the project's own check decides.
std::string Embedded(const std::string& text) {
  if (!io::IsJsonObject(text)) {
    return "null";
  }
  // The check has passed, so both braces exist. The cut drops white space around the object, such
  // as a final newline.
  const size_t first = text.find('{');
  const size_t last = text.rfind('}');
  return text.substr(first, last - first + 1);
}

// A record that cannot be read counts as empty. For the stored digest this means the report is
// sent, since a computed digest line ends in a newline and so is not empty.
std::string ReadRecord(const char* path) {
  std::string text;
  std::string error;
  return ReadSmallFile(path, kMaxRecord, text, error) ? text : "";
}

}  // namespace

std::string HashedIdentity(const std::string& identity) {
  // The report carries this hash in place of the identity itself. The tag goes in with its closing
  // NUL, so the result differs from a plain SHA-256 of the identity.
  return Sha256Hex(std::string(kIdentityTag, sizeof kIdentityTag) + identity);
}

std::string ReportBody(const std::string& identity, const std::string& lastRun, const std::string& installed) {
  const nlohmann::json head = {
      {"schema", kReportSchema}, {"device", HashedIdentity(identity)}, {"fwfetch", kProductVersion}};
  std::string body = head.dump();
  body.pop_back();  // the closing brace: the records follow as they are
  return body + ",\"last_run\":" + Embedded(lastRun) + ",\"installed\":" + Embedded(installed) + "}";
}

bool SendPendingReport(const FetchConfig& config, const TlsMaterial& tls, const std::string& identity, bool& sent,
                       std::string& error) {
  sent = false;
  const std::string lastRun = ReadRecord(kLastRunFile);
  // Nothing to send is a success with sent left false.
  if (config.reportUrl.empty() || lastRun.empty()) {
    return true;
  }
  const std::string installed = ReadRecord(kInstalledFile);
  // The NUL marks where one record ends, so moving bytes from one to the other changes the digest.
  // The newline belongs to the stored text and takes part in the comparison.
  const std::string digest = Sha256Hex(lastRun + '\0' + installed) + "\n";
  if (ReadRecord(kReportSentFile) == digest) {
    return true;
  }
  const std::string body = ReportBody(identity, lastRun, installed);
  if (!RunUnprivileged(
          config.user,
          [&](std::string& childError) {
            return RunTransfer(config, tls, Transfer{config.reportUrl, -1, 0, 0, body}, childError) ==
                   TransferResult::kDone;
          },
          error)) {
    return false;
  }
  if (!io::ReplaceFile(kReportSentFile, digest, 0644)) {
    error = std::string(kReportSentFile) + ": cannot be replaced";
    return false;
  }
  sent = true;
  return true;
}

}  // namespace norv::fetch
