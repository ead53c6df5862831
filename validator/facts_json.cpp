/*
 * Turns a validator's counters, the findings the caller has picked and a space measurement into
 * JSON members, in one fixed order. The caller opens the object first and closes it afterwards.
 */
#include "validator/facts_json.h"

#include <cstdio>

namespace norv::upgrader {

std::string OctalBits(uint32_t bits) {
  // A 32-bit value needs at most eleven octal digits, so 16 bytes always hold it with its
  // terminator; 493 gives "0755" and 2541 gives "4755".
  char text[16];
  (void)std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(bits));
  return text;
}

void WriteValidatorFacts(io::JsonWriter& json, const Validator& validator, const char* label,
                         const std::vector<const Finding*>& entries, const SpaceFacts& space) {
  json.Key("entries_checked").Number(validator.EntriesChecked());
  json.Key("updates_required").Number(validator.UpdatesRequired());
  json.Key("counts").BeginObject();
  for (const Repair repair : kRepairs) {
    json.Key(ListName(repair)).Number(validator.PendingCount(repair));
  }
  json.EndObject();
  json.Key(label).BeginArray();
  for (const Finding* finding : entries) {
    json.BeginObject();
    json.Key("kind").String(DifferenceName(finding->kind));
    json.Key("list").String(ListName(finding->repair));
    json.Key("path").String(finding->path);
    if (finding->bitsSeen) {
      json.Key("expected_mode").String(OctalBits(finding->wantedBits));
      json.Key("actual_mode").String(OctalBits(finding->foundBits));
    }
    json.EndObject();
  }
  json.EndArray();
  json.Key("space");
  // The key is already written, so it must get a value even here, before the early return.
  if (!space.measured) {
    json.Null();
    return;
  }
  json.BeginObject();
  json.Key("free").Number(space.freeBytes);
  json.Key("required").Number(space.required);
  json.Key("allowed").Bool(space.allowed);
  json.EndObject();
}

}  // namespace norv::upgrader
