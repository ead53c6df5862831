#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace norv::tools {

// The suffix array of data: the start offsets of its suffixes in
// lexicographic order (a suffix that is a prefix of another comes first).
// size must be below 2^31. Prefix doubling that sorts again only the groups
// still tied, so long repeats cost a few more rounds, not a quadratic
// comparison. The result depends on data alone.
[[nodiscard]] std::vector<int32_t> BuildSuffixArray(const uint8_t* data, size_t size);

}  // namespace norv::tools
