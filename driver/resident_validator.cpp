/*
 * Settles, from the sizes and first bytes of the inner files, which programs the package brings
 * and whether the device's own validator can stand in for a missing one. ChooseValidator walks the
 * extraction table; if the package has no validator, ResidentReads gets the database's format from
 * its header, checks the resident program's file and looks for the format among those
 * ListedFormats obtains by running it. A failure at any of these steps becomes the reason for
 * stopping.
 */
#include "driver/resident_validator.h"

#include <syslog.h>

#include <sstream>

#include "driver/database_header.h"
#include "driver/shell_quote.h"
#include "driver/validator_run.h"

namespace norv::upgrader {
namespace {

constexpr char kFormatListName[] = "formats";

// The formats the resident validator says it reads, one a line. False with
// why when it cannot say (a validator from before the option exits with
// status 2, or treats the option as a database and fails).
bool ListedFormats(Device& platform, std::vector<std::string>& formats, std::string& why) {
  std::string folder;
  std::string reason;
  if (!platform.MakePrivateFolder(folder, reason)) {
    why = "no folder for its list of formats: " + reason;
    return false;
  }
  // RunCommand gives back only a status, so the list travels through a file in the private folder,
  // whose path is quoted for the shell.
  const std::string command =
      std::string(kResidentValidator) + " --formats >" + QuoteForShell(folder + "/" + kFormatListName);
  const int status = ValidatorExitStatus(platform.RunCommand(command));
  std::string text;
  // Read before the folder is removed, and the result is judged only afterwards, so that none of
  // the returns below leaves the folder behind.
  const bool read = platform.ReadPrivateFile(folder, kFormatListName, kFormatListLimit, text, reason);
  platform.RemovePrivateFolder(folder);
  // Judged before the read: the shell creates the output file before the program starts, so a
  // readable file does not show that the program succeeded.
  if (status != 0) {
    why = std::string(kResidentValidator) + " does not list the formats it reads (--formats: exit status " +
          std::to_string(status) + ")";
    return false;
  }
  if (!read) {
    why = std::string(kResidentValidator) + " does not list the formats it reads: " + reason;
    return false;
  }
  std::istringstream lines(text);
  std::vector<std::string> listed;
  for (std::string line; std::getline(lines, line);) {
    // Blank lines are dropped: "a", an empty line and "b" give two names.
    if (!line.empty()) {
      listed.push_back(line);
    }
  }
  formats = std::move(listed);
  return true;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    text += (text.empty() ? "" : ", ") + name;
  }
  return text.empty() ? "none" : text;
}

// Whether the device's validator can validate the database whose first
// bytes are header. False with why.
bool ResidentReads(Device& platform, const std::string& header, std::string& format, std::string& why) {
  std::string name;
  if (!DatabaseFormatOfHeader(header, name, why)) {
    return false;
  }
  std::string reason;
  // Comes before ListedFormats because that runs the program: a file that fails this check is not
  // executed.
  if (!platform.RootOnlyFile(kResidentValidator, reason)) {
    why = std::string(kResidentValidator) + " cannot be trusted: " + reason;
    return false;
  }
  std::vector<std::string> formats;
  if (!ListedFormats(platform, formats, why)) {
    return false;
  }
  for (const std::string& listed : formats) {
    // The whole line must match exactly, so a different case or a trailing blank counts as another
    // format.
    if (listed == name) {
      format = name;
      return true;
    }
  }
  why = std::string(kResidentValidator) + " does not read the database's format " + name + " (it reads " +
        Joined(formats) + ")";
  return false;
}

}  // namespace

bool ChooseValidator(Device& platform, const Extraction* extractions, size_t count,
                     const std::vector<ExtractedFile>& extracted, PackageParts& parts, std::string& why) {
  PackageParts chosen;
  const ExtractedFile* database = nullptr;
  // Stops at the shorter of the two, since the list ends early when the package has fewer inner
  // files than the table expects.
  for (size_t i = 0; i < count && i < extracted.size(); ++i) {
    const bool leftOut = LeftOut(extractions[i], extracted[i].size);
    if (extractions[i].index == kValidatorInnerFile) {
      chosen.validator = !leftOut;
    } else if (extractions[i].index == kLibraryInnerFile) {
      chosen.library = !leftOut;
    } else if (extractions[i].index == kDatabaseInnerFile) {
      database = &extracted[i];
    }
  }
  if (!chosen.validator) {
    std::string format;
    // This text stands when no database entry was found, as ResidentReads is then not called;
    // otherwise a failure there replaces it.
    std::string reason = "the package database is missing";
    if (database == nullptr || !ResidentReads(platform, database->head, format, reason)) {
      why = "Upgrade stopped: the package carries no validator and the device's cannot be used: " + reason;
      return false;
    }
    platform.Log(LOG_INFO, "The package carries no validator: " + std::string(kResidentValidator) +
                               " reads its database (format " + format + ")\n");
  }
  if (!chosen.library) {
    platform.Log(LOG_INFO, "The package carries no SQLite library: the installed one is kept\n");
  }
  parts = chosen;
  return true;
}

}  // namespace norv::upgrader
