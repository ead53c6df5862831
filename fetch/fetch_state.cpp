#include "fetch/fetch_state.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <sstream>

#include "common/atomic_file.h"
#include "fetch/file_text.h"

namespace norv::fetch {
namespace {

constexpr size_t kMaxStateFile = 4096;

// "NAME1 N\nNAME2 M\n" exactly.
bool ReadPair(const std::string& text, const char* first, const char* second, uint64_t& a, uint64_t& b) {
  std::istringstream in(text);
  std::string name1;
  std::string name2;
  std::string rest;
  return (in >> name1 >> a >> name2 >> b) && name1 == first && name2 == second && !(in >> rest);
}

bool WriteText(const std::string& path, const std::string& text, std::string& error) {
  if (!io::ReplaceFile(path, text, 0644)) {
    error = path + ": cannot be replaced: " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

bool ReadIndexState(const std::string& path, IndexState& state, std::string& error) {
  if (Absent(path)) {
    state = IndexState{};
    return true;
  }
  std::string text;
  if (!ReadSmallFile(path, kMaxStateFile, text, error)) {
    return false;
  }
  uint64_t sequence = 0;
  uint64_t issued = 0;
  if (!ReadPair(text, "sequence", "issued", sequence, issued) ||
      issued > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    error = path + ": damaged";
    return false;
  }
  state = IndexState{sequence, static_cast<int64_t>(issued)};
  return true;
}

bool WriteIndexState(const std::string& path, const IndexState& state, std::string& error) {
  return WriteText(
      path, "sequence " + std::to_string(state.sequence) + "\nissued " + std::to_string(state.issued) + "\n", error);
}

Schedule ReadSchedule(const std::string& path) {
  std::string text;
  std::string error;
  uint64_t failures = 0;
  uint64_t next = 0;
  if (!ReadSmallFile(path, kMaxStateFile, text, error) || !ReadPair(text, "failures", "next", failures, next) ||
      next > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Schedule{};
  }
  return Schedule{failures, static_cast<int64_t>(next)};
}

bool WriteSchedule(const std::string& path, const Schedule& schedule, std::string& error) {
  return WriteText(
      path, "failures " + std::to_string(schedule.failures) + "\nnext " + std::to_string(schedule.nextPoll) + "\n",
      error);
}

int64_t NextPoll(int64_t now, uint64_t interval, uint64_t jitter, uint64_t failures, uint64_t random) {
  uint64_t wait = interval;
  for (uint64_t i = 1; i < failures && wait < 8 * interval; ++i) {
    wait *= 2;
  }
  if (wait > 8 * interval) {
    wait = 8 * interval;
  }
  wait += jitter == 0 ? 0 : random % (jitter + 1);
  return now + static_cast<int64_t>(wait);
}

}  // namespace norv::fetch
