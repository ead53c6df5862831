#pragma once

#include <limits.h>

#include <cstddef>
#include <string>
#include <vector>

namespace norv::test {

// An absolute path of exactly length bytes below top (no longer than
// length), made of components of at most NAME_MAX bytes; folders gets the
// folders between top and the path, from the top down.
inline std::string PathOfLength(const std::string& top, size_t length, std::vector<std::string>& folders) {
  std::string path = top;
  while (path.size() < length) {
    const size_t left = length - path.size() - 1;  // after the next "/"
    // Never leave a single byte, which would be a "/" with nothing after it.
    const size_t take = left <= NAME_MAX ? left : left - NAME_MAX == 1 ? NAME_MAX - 1 : NAME_MAX;
    path += "/" + std::string(take, 'p');
    if (path.size() < length) {
      folders.push_back(path);
    }
  }
  return path;
}

}  // namespace norv::test
