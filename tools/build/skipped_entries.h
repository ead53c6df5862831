#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace norv::tools {

// Entries the database cannot carry, gathered by kind so that a tree with
// a populated /dev gives one warning per kind, not one per node.
class SkippedEntries {
 public:
  void Add(const std::string& hostPath, const char* kind);

  // One warning per kind, in the order the kinds were first met, naming
  // the first entry of the kind and how many more there were: "a KIND
  // cannot be stored", or what reason says of the kind.
  void Warn(const std::function<void(const std::string& message)>& warn) const;
  void Warn(const std::function<void(const std::string& message)>& warn,
            const std::function<std::string(const std::string& kind)>& reason) const;

 private:
  struct Group {
    std::string name;
    std::string firstPath;
    uint64_t count = 0;
  };
  std::vector<Group> kinds_;
};

}  // namespace norv::tools
