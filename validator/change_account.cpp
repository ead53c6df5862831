/*
 * Tallies the validator's findings by the kind of change they stand for and reports them as a JSON
 * object or as log lines. ChangeOf alone decides which findings count, and both reports walk
 * kChanges, so their numbers and order agree.
 */
#include "validator/change_account.h"

#include <syslog.h>

#include <array>
#include <cstdint>

#include "validator/finding.h"
#include "validator/log.h"

namespace norv::upgrader {
namespace {

using ChangeCounts = std::array<uint64_t, sizeof kChanges / sizeof kChanges[0]>;

ChangeCounts CountChanges(const Validator& validator) {
  ChangeCounts counts{};
  for (const Finding& finding : validator.Findings()) {
    Change change = Change::kCreated;
    if (ChangeOf(finding, change)) {
      // The enum value is the index, so each Change must be below the number of entries in
      // kChanges.
      ++counts[static_cast<size_t>(change)];
    }
  }
  return counts;
}

// The summary line's words after the count, by Change.
const char* SummaryWords(Change change) {
  switch (change) {
    case Change::kCreated:
      return "entries created";
    case Change::kRewritten:
      return "files rewritten";
    case Change::kBits:
      return "entries given new permissions";
    case Change::kAttributes:
      return "entries given a new owner or attributes";
    case Change::kLink:
      return "links set";
    case Change::kHardLink:
      return "hard links made";
    case Change::kRemoved:
      return "entries removed";
  }
  // Without a default label the compiler can warn about a kind that has no case.
  return "entries changed";
}

}  // namespace

void WriteChanges(io::JsonWriter& json, const Validator& validator) {
  const ChangeCounts counts = CountChanges(validator);
  json.Key("changed").BeginObject();
  for (const Change wanted : kChanges) {
    json.Key(ChangeName(wanted)).BeginObject();
    json.Key("count").Number(counts[static_cast<size_t>(wanted)]);
    json.Key("paths").BeginArray();
    size_t listed = 0;
    for (const Finding& finding : validator.Findings()) {
      Change change = Change::kCreated;
      // The cap is tested first, so a full list costs no further ChangeOf calls; 1500 created
      // entries give a count of 1500 and 1000 paths.
      if (listed < kChangedPathsListed && ChangeOf(finding, change) && change == wanted) {
        json.String(finding.path);
        ++listed;
      }
    }
    json.EndArray();
    json.EndObject();
  }
  json.EndObject();
}

void LogChanges(const Validator& validator) {
  const ChangeCounts counts = CountChanges(validator);
  for (const Change change : kChanges) {
    const uint64_t count = counts[static_cast<size_t>(change)];
    // A kind without entries gets no line, though the JSON lists it with 0.
    if (count != 0) {
      Log(LOG_INFO, "%llu %s\n", static_cast<unsigned long long>(count), SummaryWords(change));
    }
  }
}

}  // namespace norv::upgrader
