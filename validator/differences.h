#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "validator/validator.h"

namespace norv::upgrader {

// One entry on a validator's pending lists, as a person reads it: the kind
// of difference ("missing", "content", "mode", "link target", ...), the list
// it is on and its path.
struct Difference {
  std::string kind;
  std::string list;  // the list's name in the JSON documents
  std::string path;
  std::string unrepairedReason;  // what a failed repair of this list means
};

// Every entry on validator's lists, ordered by path (the lists' order for
// one path). The kind of an entry on a list that holds more than one kind
// of difference is told by what stands at its path now.
[[nodiscard]] std::vector<Difference> Differences(const Validator& validator);

// The names of the lists with their sizes, in the lists' order.
[[nodiscard]] std::vector<std::pair<std::string, size_t>> ListSizes(const Validator& validator);

}  // namespace norv::upgrader
