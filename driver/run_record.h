#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "driver/candidate.h"

namespace norv::upgrader {

// The stages of a run in the order it enters them; the record names the last
// one entered, so an early stop names the stage that stopped it.
enum class DriverStage {
  kPreparation,  // markers, service manager, purge, feeder
  kSpace,        // free space on "/" and the cleanup
  kLocate,       // finding a valid package
  kUnpack,       // verifying it and extracting the inner files
  kValidator,    // library links, the validator, the start marker
  kClosing,      // the closing systemctl commands
  kComplete,     // the sequence went to its end
};

// "preparation", "space", "locate", "unpack", "validator", "closing",
// "complete".
[[nodiscard]] const char* DriverStageName(DriverStage stage);

// What the run's version record (the installed version a signed package
// must reach) came to: nothing to do (no signed package got that far),
// written before anything was installed, already holding the package's
// version, or not writable (the run stopped there).
enum class VersionRecord { kNone, kWritten, kUnchanged, kFailed };

// What vouched for the chosen package, once the unpack decided it: nothing
// (unchecked, a device without keys), or a trusted key's signature.
struct PackageSignature {
  std::string algorithm;   // signature::AlgorithmName
  std::string keyId;       // 64 lowercase hexadecimal digits
  uint64_t version = 0;    // the signed version, 0 when none was given
  std::string compatible;  // the product the statement names, empty: none
};

// The most candidates a record lists; the rest are counted.
inline constexpr size_t kRecordedCandidates = 64;

// What the space stage measured: the free bytes on "/" (after the cleanup,
// when it ran) and what a run requires.
struct SpaceMeasure {
  uint32_t freeBytes = 0;
  uint32_t required = 0;
};

// What one run did, filled in as it goes and written by the finish routine.
struct RunRecord {
  uint32_t start = 0;  // seconds since the epoch
  DriverStage stage = DriverStage::kPreparation;
  std::string packagePath;                    // the chosen package, empty when none
  std::optional<uint64_t> packageSize;        // its size when it was chosen
  std::string packageSha256;                  // its SHA-256 (hex) once unpacked; empty when unknown
  std::optional<int> validatorStatus;         // ValidatorExitStatus, when it ran
  std::string validatorResult;                // the validator's own JSON object, or empty
  bool upgraded = false;                      // the validator exited with 0
  std::string reason;                         // why not upgraded: the log line that said so
  bool trustDecided = false;                  // the unpack said how the package was trusted
  std::optional<PackageSignature> signature;  // when trustDecided: nullopt for an unchecked package
  VersionRecord versionRecord = VersionRecord::kNone;
  bool progressUnwritable = false;    // the progress file could not be written (said once)
  std::optional<SpaceMeasure> space;  // when the space stage could measure
  std::vector<Candidate> candidates;  // the first kRecordedCandidates the locator looked at
  uint64_t candidatesOmitted = 0;     // those looked at beyond them
};

// Adds a candidate the locator looked at, or counts it beyond the cap.
void NoteCandidate(RunRecord& record, const Candidate& candidate);

// The record's package as its "package" member shows it: null, or name,
// folder and size.
void WritePackage(io::JsonWriter& json, const RunRecord& record);
// Its "signature" member: null before the unpack decided the trust, then
// "unsigned" or the algorithm, key identifier and version.
void WriteSignature(io::JsonWriter& json, const RunRecord& record);

// The document of the run record file (docs/last-run.md).
[[nodiscard]] std::string RunRecordDocument(const RunRecord& record, uint32_t end, int exitStatus);

// Seconds since the epoch in UTC as ISO 8601: "2023-11-14T22:13:20Z".
[[nodiscard]] std::string UtcTimestamp(uint32_t seconds);

}  // namespace norv::upgrader
