#pragma once

#include <string>

#include "device/device.h"
#include "driver/run_record.h"

namespace norv::upgrader {

// What the device runs since the run of record: the document of
// installed.json (docs/installed.md), the signature as the unpack noted it
// in the record. sha256 is the package file's digest
// in lowercase hexadecimal, empty when unknown; the state digest is taken
// from the validator's result in the record when it gives one.
[[nodiscard]] std::string InstalledDocument(const RunRecord& record, const std::string& sha256, uint32_t now);

// The state digest the validator's result names ("produced_state", 64
// lowercase hexadecimal digits); false when it names none.
[[nodiscard]] bool ProducedState(const std::string& validatorResult, std::string& digest);

// After a successful run: replaces installed.json with what the run put in
// place, the package's digest as the record holds it. A failure is logged
// and changes nothing else.
void RecordInstalled(Device& platform, const RunRecord& record);

// The SHA-256 of the whole file open at descriptor, as lowercase
// hexadecimal; false when it cannot be read (or, without signed packages,
// the driver has no SHA-256).
[[nodiscard]] bool PackageFileSha256(int descriptor, std::string& hex);

}  // namespace norv::upgrader
