/*
 * Writes a repair run's progress to a descriptor as JSON lines. Stage stores the stage name and,
 * given a validator, fresh totals, then emits at once; Progressed reuses those totals and emits
 * only when half a second has passed since the last line, whichever of the two sent it. Both end
 * in Emit, which caps the figures, restarts that interval and stops reporting after a write error
 * other than a full pipe.
 */
#include "validator/progress_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/fdio.h"
#include "common/json_writer.h"

namespace norv::upgrader {
namespace {

constexpr char kProgressVariable[] = "TREEMEND_PROGRESS_FD";
constexpr int64_t kIntervalNanoseconds = 500000000;  // two lines a second at most

timespec Now() {
  timespec now{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

int64_t NanosecondsBetween(const timespec& from, const timespec& to) {
  // The nanosecond part may be negative and the sum is still right: from 1.9 s to 2.1 s gives
  // 1000000000 - 800000000 = 200000000.
  return (static_cast<int64_t>(to.tv_sec) - from.tv_sec) * 1000000000 + (to.tv_nsec - from.tv_nsec);
}

}  // namespace

ProgressReport::ProgressReport(int fd) : fd_(fd) {}

int ProgressReport::DescriptorFromEnvironment() {
  const char* named = std::getenv(kProgressVariable);  // NOLINT(concurrency-mt-unsafe): single-threaded
  // strtol would skip leading blanks and accept a sign, so the first character must be a digit;
  // this also turns an empty value away.
  if (named == nullptr || *named < '0' || *named > '9') {
    return -1;
  }
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(named, &end, 10);
  // Standard input, output and error are never taken for it.
  if (errno != 0 || *end != '\0' || number <= STDERR_FILENO || number > INT_MAX) {
    return -1;
  }
  const int fd = static_cast<int>(number);
  const int flags = ::fcntl(fd, F_GETFL);
  // F_SETFL takes the whole set of status flags, so O_NONBLOCK is added to those just read. The
  // flag belongs to the open file description: descriptors duplicated from this one become
  // non-blocking too.
  if (flags == -1 || (flags & O_ACCMODE) == O_RDONLY || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
    return -1;
  }
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

void ProgressReport::Stage(const char* stage, const Validator* validator, bool final) {
  stage_ = stage;
  Validator::RepairProgress progress;
  if (validator != nullptr) {
    entriesTotal_ = 0;
    for (const Finding& finding : validator->Findings()) {
      entriesTotal_ += finding.repair != Repair::kRefuse ? 1 : 0;
    }
    bytesTotal_ = validator->BytesToWrite();
    progress = validator->Progress();
  }
  Emit(progress, final);
}

void ProgressReport::Progressed(const Validator::RepairProgress& progress) {
  const timespec now = Now();
  if (NanosecondsBetween(last_, now) >= kIntervalNanoseconds) {
    Emit(progress, false);
  }
}

void ProgressReport::Emit(const Validator::RepairProgress& progress, bool final) {
  if (fd_ < 0) {
    return;
  }
  last_ = Now();
  io::JsonWriter json;
  json.BeginObject();
  json.Key("stage").String(stage_);
  // An entry a later pass tries again counts again: the figures never pass
  // their totals.
  json.Key("entries_done").Number(std::min(progress.entries, entriesTotal_));
  json.Key("entries_total").Number(entriesTotal_);
  json.Key("bytes_done").Number(std::min(progress.bytes, bytesTotal_));
  json.Key("bytes_total").Number(bytesTotal_);
  json.Key("final").Bool(final);
  json.EndObject();
  std::string line = json.Text();
  if (line.empty() || line.back() != '\n') {
    line += '\n';
  }
  // Under PIPE_BUF bytes a pipe takes the line whole or not at all.
  if (!io::WriteFull(fd_, line.data(), line.size()) && errno != EAGAIN && errno != EWOULDBLOCK) {
    fd_ = -1;  // the reader is gone
  }
}

}  // namespace norv::upgrader
