#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace norv::upgrader {

// Why the locator passed over an upload entry: a stable word for programs
// (docs/last-run.md, "Candidates") beside the text people read.
inline constexpr char kPassedNotRegular[] = "not_regular_file";
inline constexpr char kPassedUnreadable[] = "unreadable";
inline constexpr char kPassedUntrustedLink[] = "untrusted_link";
inline constexpr char kPassedSparse[] = "sparse";
inline constexpr char kPassedOverCap[] = "over_cap";
inline constexpr char kPassedInvalid[] = "invalid_package";
inline constexpr char kPassedSignatureMissing[] = "signature_missing";
inline constexpr char kPassedSignatureInvalid[] = "signature_invalid";
inline constexpr char kPassedUntrustedKey[] = "untrusted_key";
inline constexpr char kPassedVersionOlder[] = "version_older";
inline constexpr char kPassedIncompatible[] = "incompatible";
inline constexpr char kPassedNothingTrusted[] = "nothing_trusted";

struct PassedOver {
  const char* code = nullptr;  // one of the words above
  std::string reason;
};

// One upload entry the locator looked at, and what it made of it.
struct Candidate {
  std::string path;              // as the locator composed it: folder + "/" + name
  std::optional<uint64_t> size;  // its length, when it was opened
  bool chosen = false;           // the package of the run; why is then empty
  PassedOver why;
};

}  // namespace norv::upgrader
