/*
 * Reads a job count from text, or derives a default from the core count and from how many encoders
 * fit in half of the RAM.
 */
#include "tools/build/build_jobs.h"

#include <lzma.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "format/xz_limits.h"

namespace norv::tools {

bool ParseJobs(const std::string& text, unsigned& jobs) {
  // Three digits reach 999 at most, so value cannot overflow; "007" passes as 7, while "0256"
  // fails here.
  if (text.empty() || text.size() > 3) {
    return false;
  }
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > kMaxJobs) {
    return false;
  }
  jobs = value;
  return true;
}

uint64_t EncoderMemory(uint32_t xzPreset) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, xzPreset) != 0) {
    return 0;
  }
  options.dict_size = std::min<uint32_t>(options.dict_size, format::kMaxDictionarySize);
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  const uint64_t usage = lzma_raw_encoder_memusage(filters);
  return usage == UINT64_MAX ? 0 : usage;
}

unsigned DefaultJobs(uint32_t xzPreset) {
  unsigned jobs = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxJobs);
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  const uint64_t perEncoder = EncoderMemory(xzPreset);
  if (pages > 0 && pageSize > 0 && perEncoder > 0) {
    const uint64_t half = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) / 2;
    // With 2048 MiB of RAM and 94 MiB per encoder, 1024 / 94 gives 10: 16 cores get 10 jobs, 4
    // cores keep 4. A quotient of 0 becomes 1.
    jobs = static_cast<unsigned>(std::clamp<uint64_t>(half / perEncoder, 1, jobs));
  }
  return jobs;
}

}  // namespace norv::tools
