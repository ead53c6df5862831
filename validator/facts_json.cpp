/*
 * Writes a validator's counters, list sizes, differences and free-space figures as members of a
 * JSON object that the caller has opened and must close.
 */
#include "validator/facts_json.h"

namespace norv::upgrader {

void WriteValidatorFacts(io::JsonWriter& json, const Validator& validator, const char* label,
                         const std::vector<Difference>& entries, const SpaceFacts& space) {
  json.Key("entries_checked").Number(validator.EntriesChecked());
  json.Key("updates_required").Number(validator.UpdatesRequired());
  json.Key("counts").BeginObject();
  // A list without entries is still written, with the count 0.
  for (const auto& [list, size] : ListSizes(validator)) {
    json.Key(list).Number(size);
  }
  json.EndObject();
  json.Key(label).BeginArray();
  for (const Difference& difference : entries) {
    json.BeginObject();
    json.Key("kind").String(difference.kind);
    json.Key("list").String(difference.list);
    json.Key("path").String(difference.path);
    json.EndObject();
  }
  json.EndArray();
  json.Key("space");
  // An unmeasured space becomes null, so that the zero defaults are not taken for a full disk.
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
