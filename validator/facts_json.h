#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "validator/finding.h"
#include "validator/validator.h"

namespace norv::upgrader {

// The free-space measurement and the space rule's verdict on it.
struct SpaceFacts {
  bool measured = false;
  uint32_t freeBytes = 0;
  uint64_t required = 0;  // what the rule asks for (SpaceRuleRequires)
  bool allowed = false;
};

// bits as four octal digits ("0755").
[[nodiscard]] std::string OctalBits(uint32_t bits);

// The members both JSON documents share, written into the open object:
// "entries_checked", "updates_required", "counts" (list name -> entries),
// entries under label (an array of {"kind", "list", "path"}, each finding's
// difference as the validation saw it, or as a failed repair left it; a
// mode difference adds "expected_mode" and "actual_mode") and
// "space" (null when not measured).
void WriteValidatorFacts(io::JsonWriter& json, const Validator& validator, const char* label,
                         const std::vector<const Finding*>& entries, const SpaceFacts& space);

}  // namespace norv::upgrader
