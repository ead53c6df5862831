#pragma once

#include <optional>
#include <string>

#include "validator/facts_json.h"
#include "validator/validator.h"

namespace norv::upgrader {

// How far a repair run got: it stops in the stage it is in when that fails.
enum class MendStage { kDatabase, kValidation, kSpace, kRepair, kFinished };

// The outcome of one repair run, for the result file (docs/treemend-check.md).
struct RunOutcome {
  MendStage stage = MendStage::kDatabase;
  int exitStatus = 1;
  std::string error;                   // why the run stopped early; empty when it did not
  std::optional<Validator> validator;  // from the opening of the database on
  SpaceFacts space;
};

// The result document of outcome.
[[nodiscard]] std::string RunResultJson(const RunOutcome& outcome);

// Writes text to path as a whole or not at all: a temporary beside it,
// created 0600, is renamed over path, so a reader sees the old file or the
// new one, and a link at path is replaced, never written through. False
// with why saying what failed.
[[nodiscard]] bool WriteResultFile(const std::string& path, const std::string& text, std::string& why);

}  // namespace norv::upgrader
