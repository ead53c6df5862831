#pragma once

#include "validator/validator.h"

namespace norv::upgrader {

// Logs at LOG_ERR, once per path, "Unable to repair PATH: REASON" for each
// entry still on validator's lists, with the reason the repair gave or else
// what the entry's list failed to do. With onlyFailed, only entries whose
// repair gave a reason: a run that a failing pass stopped left others untried.
void LogUnrepaired(const Validator& validator, bool onlyFailed);

}  // namespace norv::upgrader
