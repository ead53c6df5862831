#pragma once

#include <cstdint>
#include <string>

// How many files `fwpack db` and `fwpack build` encode at once.
namespace norv::tools {

inline constexpr unsigned kMaxJobs = 256;

// The usage error of a wrong -j.
inline constexpr char kJobsUsageError[] = "-j takes a number of jobs from 1 to 256";

// Parses a decimal count from 1 to kMaxJobs. False for 0, a sign, spaces or
// anything else; jobs is then untouched.
[[nodiscard]] bool ParseJobs(const std::string& text, unsigned& jobs);

// Memory one xz encoder at preset (dictionary capped as XzEncoder caps it)
// may use, in bytes; 0 when liblzma cannot tell.
[[nodiscard]] uint64_t EncoderMemory(uint32_t xzPreset);

// One job per core, but no more than half of the RAM holds encoders for
// (preset 6 costs about 94 MiB each); at least 1.
[[nodiscard]] unsigned DefaultJobs(uint32_t xzPreset);

}  // namespace norv::tools
