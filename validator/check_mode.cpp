/*
 * Compares the live system with a package database and prints the outcome as text or as one JSON
 * document. RunCheck passes a row of gates, from the file's existence to the base lookup, and the
 * first that fails ends the run through Unusable. After them it gathers the space facts and
 * reports the findings the validation left behind. The returned status follows from those
 * differences alone; space and base only add explanation.
 */
#include "validator/check_mode.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/fsutils.h"
#include "common/json_writer.h"
#include "format/package_facts.h"
#include "validator/base_version.h"
#include "validator/facts_json.h"
#include "validator/finding.h"
#include "validator/package_database.h"
#include "validator/run_result.h"
#include "validator/space_rule.h"
#include "validator/validate_all.h"
#include "validator/validator.h"

namespace norv::upgrader {
namespace {

// The process's answer, repeated as exit_status in the JSON.
constexpr int kMatches = 0;
constexpr int kDiffers = 1;
constexpr int kUnusable = 2;
// Written into the unusable document too, so a reader can tell the layout before looking at the
// result.
constexpr uint64_t kCheckFormatVersion = 2;

// Keeps the report alone on standard output while alive.
class DiagnosticsToStandardError {
 public:
  DiagnosticsToStandardError() { io::SetPrintLineStream(stderr); }
  // Sets null, not the stream that was set before, so instances must not be nested: the inner one
  // would end the outer one's redirection.
  ~DiagnosticsToStandardError() { io::SetPrintLineStream(nullptr); }
  DiagnosticsToStandardError(const DiagnosticsToStandardError&) = delete;
  DiagnosticsToStandardError& operator=(const DiagnosticsToStandardError&) = delete;
};

void Write(std::FILE* stream, const std::string& text) { (void)std::fwrite(text.data(), 1, text.size(), stream); }

// path with '\', control characters and DEL as escapes, so that one entry
// stays one line and a terminal is not driven by a file name.
std::string Printable(const std::string& path) {
  std::string out;
  for (const char c : path) {
    // A plain char may be signed; the UTF-8 byte 0xC3 would then be negative, compare below 0x20
    // and be escaped.
    const auto byte = static_cast<unsigned char>(c);
    // Doubled so that a name really holding a backslash and an n is not taken for an escaped line
    // break.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      // Byte 27 becomes \x1b: four characters and the terminator.
      char escape[8];
      (void)std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

// Returns the status so that a caller can report and leave in one statement. The JSON goes to
// standard output even here, so its reader gets a document in this case too; only the text form
// needs Printable.
int Unusable(const std::string& databasePath, bool json, const std::string& reason) {
  if (json) {
    io::JsonWriter document;
    document.BeginObject();
    document.Key("format_version").Number(kCheckFormatVersion);
    document.Key("database").String(databasePath);
    document.Key("result").String("unusable");
    document.Key("exit_status").Number(kUnusable);
    document.Key("error").String(reason);
    document.EndObject();
    Write(stdout, document.Text());
  } else {
    Write(stderr, "treemend: " + Printable(databasePath) + ": " + reason + "\n");
  }
  return kUnusable;
}

// The reasons a repair would not start are given only when something differs, and at most one of
// them: the base comes first, then an unmeasured space, then too little of it.
std::string Summary(const Validator& validator, size_t differing, const SpaceFacts& space,
                    const MissingContent& notAtBase) {
  std::string summary = std::to_string(validator.EntriesChecked()) + " entries checked: ";
  if (differing == 0) {
    return summary + "all match";
  }
  summary += std::to_string(differing) + " differ";
  if (notAtBase.count != 0) {
    // The repair would refuse before the space rule is asked.
    summary += "; " + NotAtBaseLine(notAtBase);
  } else if (!space.measured) {
    summary += "; free space could not be measured, so a repair would not start";
  } else if (!space.allowed) {
    summary += "; not enough free space to repair: " + std::to_string(space.required) + " bytes required, " +
               std::to_string(space.freeBytes) + " free";
  }
  return summary;
}

// Goes over the list twice, first for the widest kind, then to pad each to it. With kinds of 4 and
// 7 letters the width is 7, so the shorter gets 4 spaces and the longer 1, and the paths line up.
void PrintText(const std::vector<const Finding*>& differences, const std::string& summary) {
  size_t width = 0;
  for (const Finding* difference : differences) {
    width = std::max(width, std::string(DifferenceName(difference->kind)).size());
  }
  std::string text;
  for (const Finding* difference : differences) {
    const std::string kind = DifferenceName(difference->kind);
    text += kind + std::string(width - kind.size() + 1, ' ') + Printable(difference->path);
    if (difference->bitsSeen) {
      text += " (" + OctalBits(difference->wantedBits) + " expected, " + OctalBits(difference->foundBits) + " found)";
    }
    text += "\n";
  }
  Write(stdout, text + summary + "\n");
}

// What the check found, beside the differences themselves.
struct CheckFacts {
  SpaceFacts space;
  MissingContent notAtBase;  // count 0: at the base (or no delta)
  // Stays as constructed for a database that is not of our format.
  format::PackageFacts package;
};

void PrintJson(const std::string& databasePath, const Validator& validator,
               const std::vector<const Finding*>& differences, const CheckFacts& facts, int status) {
  io::JsonWriter json;
  json.BeginObject();
  json.Key("format_version").Number(kCheckFormatVersion);
  json.Key("database").String(databasePath);
  // A match is tested first; not-at-base merely refines a differing result and shares its exit
  // status.
  json.Key("result").String(status == kMatches ? "match" : facts.notAtBase.count != 0 ? "not-at-base" : "differs");
  json.Key("exit_status").Number(static_cast<uint64_t>(status));
  WriteValidatorFacts(json, validator, "differences", differences, facts.space);
  // The key is written in both cases, with null at the base, so a reader need not test for its
  // presence.
  json.Key("not_at_base");
  if (facts.notAtBase.count == 0) {
    json.Null();
  } else {
    json.BeginObject();
    json.Key("files").Number(facts.notAtBase.count);
    json.Key("first").String(facts.notAtBase.first);
    json.EndObject();
  }
  WriteStateDigests(json, facts.package);
  json.EndObject();
  Write(stdout, json.Text());
}

}  // namespace

int RunCheck(const std::string& databasePath, bool json) {
  // Declared first, hence destroyed last: what the destructors of validator and db might print is
  // still redirected.
  const DiagnosticsToStandardError diagnostics;
  if (!utils::FileExists(databasePath)) {
    return Unusable(databasePath, json, "no database there (missing or not a regular file)");
  }
  // Must outlive the validator, which works on its raw handle, so it is declared before it.
  Connection db;
  if (!OpenPackageDatabase(databasePath, db)) {
    return Unusable(databasePath, json, "cannot be opened as a database");
  }
  Validator validator(db.get(), false);
  std::string why;
  if (!ValidateAll(validator, db.get(), why)) {
    return Unusable(databasePath, json, why);
  }
  CheckFacts facts;
  // Another builder's database skips this and is judged by the validation alone.
  if (validator.OurFormat() && !format::ReadPackageFacts(db.get(), facts.package, why)) {
    return Unusable(databasePath, json, why);
  }
  // Its rows alone would say nothing of the entries it leaves out.
  if (validator.FormatTwo() && facts.package.Thin()) {
    return Unusable(databasePath, json,
                    "a thin delta holds only what changed since its base: a run merges it with the installed state");
  }
  // The repair run's own decision, so the check says what the run would do.
  if (CheckBaseVersion(db.get(), validator, facts.notAtBase) == BaseCheck::kLookupFailed) {
    // SQLite keeps the error of the latest call on the connection, so it is read before db is used
    // again.
    return Unusable(databasePath, json, sqlite3_errmsg(db.get()));
  }
  SpaceFacts& space = facts.space;
  // When the measurement fails, allowed becomes false without freeBytes being looked at, while
  // required is still worked out for the report.
  space.measured = utils::MountFreeSpace("/", space.freeBytes);
  space.required = SpaceRuleRequires(validator.SpaceRequired(), validator.OldCopiesHeld());
  space.allowed =
      space.measured && SpaceRuleAllows(validator.SpaceRequired(), validator.OldCopiesHeld(), space.freeBytes);

  // The kinds the validation saw: nothing is looked at again.
  const std::vector<const Finding*> differences = OpenByPath(validator.Findings());
  // Too little space or a wrong base does not raise the status above 1.
  const int status = differences.empty() ? kMatches : kDiffers;
  if (json) {
    PrintJson(databasePath, validator, differences, facts, status);
  } else {
    PrintText(differences, Summary(validator, differences.size(), space, facts.notAtBase));
  }
  (void)std::fflush(stdout);
  return status;
}

}  // namespace norv::upgrader
