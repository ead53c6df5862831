#pragma once

#include <cstdint>
#include <string>

// What the fetcher keeps between runs: the highest index sequence it
// accepted with that index's issue time (a replayed older index is refused,
// and the issue time is a floor for a clock that lost its time), and when
// to poll next with the failures so far.
namespace norv::fetch {

struct IndexState {
  uint64_t sequence = 0;
  int64_t issued = 0;
};

struct Schedule {
  uint64_t failures = 0;
  int64_t nextPoll = 0;  // 0: poll now
};

// Absent file: the zero state. False with error for a file that exists but
// does not hold the two numbers (the caller then accepts no index). state is
// written only on success.
[[nodiscard]] bool ReadIndexState(const std::string& path, IndexState& state, std::string& error);
// Replaces the file atomically and durably.
[[nodiscard]] bool WriteIndexState(const std::string& path, const IndexState& state, std::string& error);

// Absent or unreadable: poll now.
[[nodiscard]] Schedule ReadSchedule(const std::string& path);
[[nodiscard]] bool WriteSchedule(const std::string& path, const Schedule& schedule, std::string& error);

// When to poll next after a run at now: interval plus a fresh random share
// of jitter after a success; after the n-th failure in a row, interval
// times 2^(n-1), at most 8 intervals, plus the jitter.
[[nodiscard]] int64_t NextPoll(int64_t now, uint64_t interval, uint64_t jitter, uint64_t failures, uint64_t random);

}  // namespace norv::fetch
