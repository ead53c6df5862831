#include "tools/build/suffix_array.h"

#include <algorithm>
#include <array>
#include <utility>

namespace norv::tools {
namespace {

// [first, end) of the suffix order, still tied.
using Group = std::pair<int32_t, int32_t>;

// Orders the suffixes by their first byte (counting sort) and gives each the
// rank of its group: the last index of the group in order, so that refining
// a group keeps its members' ranks between the groups around it. Returns
// the groups of more than one suffix.
std::vector<Group> SortByFirstByte(const uint8_t* data, size_t size, std::vector<int32_t>& order,
                                   std::vector<int32_t>& rank) {
  std::array<int32_t, 257> start{};
  for (size_t i = 0; i < size; ++i) {
    ++start[data[i] + 1];
  }
  for (size_t b = 1; b < start.size(); ++b) {
    start[b] += start[b - 1];
  }
  std::array<int32_t, 256> next{};
  std::copy(start.begin(), start.begin() + 256, next.begin());
  for (size_t i = 0; i < size; ++i) {
    order[static_cast<size_t>(next[data[i]]++)] = static_cast<int32_t>(i);
  }
  std::vector<Group> groups;
  for (size_t b = 0; b < 256; ++b) {
    const int32_t first = start[b];
    const int32_t end = start[b + 1];
    for (int32_t k = first; k < end; ++k) {
      rank[static_cast<size_t>(order[static_cast<size_t>(k)])] = end - 1;
    }
    if (end - first > 1) {
      groups.emplace_back(first, end);
    }
  }
  return groups;
}

// Sorts one tied group by the rank of each suffix's part h bytes on, and
// ranks its new groups; those still tied go onto tied.
void RefineGroup(Group group, int32_t h, std::vector<int32_t>& order, std::vector<int32_t>& rank,
                 std::vector<std::pair<int32_t, int32_t>>& keyed, std::vector<Group>& tied) {
  const auto [first, end] = group;
  const auto n = static_cast<int32_t>(order.size());
  keyed.clear();
  for (int32_t k = first; k < end; ++k) {
    const int32_t suffix = order[static_cast<size_t>(k)];
    // A suffix that ends within h bytes is the smallest of its group.
    keyed.emplace_back(suffix + h < n ? rank[static_cast<size_t>(suffix) + static_cast<size_t>(h)] : -1, suffix);
  }
  std::sort(keyed.begin(), keyed.end());
  for (size_t k = 0; k < keyed.size();) {
    size_t same = k + 1;
    while (same < keyed.size() && keyed[same].first == keyed[k].first) {
      ++same;
    }
    const int32_t last = first + static_cast<int32_t>(same) - 1;
    for (size_t j = k; j < same; ++j) {
      order[static_cast<size_t>(first) + j] = keyed[j].second;
      rank[static_cast<size_t>(keyed[j].second)] = last;
    }
    if (same - k > 1) {
      tied.emplace_back(first + static_cast<int32_t>(k), last + 1);
    }
    k = same;
  }
}

}  // namespace

std::vector<int32_t> BuildSuffixArray(const uint8_t* data, size_t size) {
  const auto n = static_cast<int32_t>(size);
  std::vector<int32_t> order(size);
  std::vector<int32_t> rank(size);
  std::vector<Group> groups = SortByFirstByte(data, size, order, rank);
  std::vector<std::pair<int32_t, int32_t>> keyed;  // (rank of the suffix h further on, suffix)
  for (int32_t h = 1; !groups.empty(); h = h < n / 2 ? h * 2 : n) {
    std::vector<Group> tied;
    for (const Group& group : groups) {
      RefineGroup(group, h, order, rank, keyed, tied);
    }
    groups = std::move(tied);
  }
  return order;
}

}  // namespace norv::tools
