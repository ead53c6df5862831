/*
 * Hashes and compresses files on a fixed set of threads. Submit queues a job that the caller owns,
 * Run takes it from the queue and has Encode fill it without holding the lock, and then marks it
 * finished and wakes the waiters. Workers only record progress steps; the callback runs on the
 * thread that calls Wait or TakeProgress. The queue, the steps, the byte counts and the finished
 * flags are guarded by mutex_. A job must stay alive until it is finished.
 */
#include "tools/encode_workers.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/fdio.h"

namespace norv::tools {

// The threads start in the body, once the members they use are constructed. settings_.jobs must be
// at least 1: with no thread, a submitted job would never finish and Wait would not return.
EncodeWorkers::EncodeWorkers(Settings settings) : settings_(std::move(settings)) {
  threads_.reserve(settings_.jobs);
  for (unsigned i = 0; i < settings_.jobs; ++i) {
    threads_.emplace_back([this] { Run(); });
  }
}

EncodeWorkers::~EncodeWorkers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Queued jobs are dropped and never marked finished, so nobody may still be waiting for one. A
    // file already being encoded is completed before its thread sees stopping_.
    todo_ = {};
  }
  workAvailable_.notify_all();
  for (std::thread& thread : threads_) {
    thread.join();
  }
}

void EncodeWorkers::Submit(FileJob& job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    todo_.push(Queued{static_cast<uint64_t>(job.entry.st.st_size), submitted_++, &job});
  }
  workAvailable_.notify_one();
}

// The worker sets finished under the same lock after filling the job, so once this returns true
// its results can be read.
bool EncodeWorkers::Done(const FileJob& job) {
  std::lock_guard<std::mutex> lock(mutex_);
  return job.finished;
}

void EncodeWorkers::Wait(const FileJob& job, const Progress& progress) {
  for (;;) {
    std::vector<uint64_t> steps;
    bool finished = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      jobFinished_.wait(lock, [&] { return job.finished || !steps_.empty(); });
      steps.swap(steps_);
      // Read under the same lock that took the steps, so those recorded before the job finished
      // are reported before Wait returns.
      finished = job.finished;
    }
    // Outside the lock: the callback may take its time.
    if (progress) {
      for (const uint64_t step : steps) {
        progress(step);
      }
    }
    if (finished) {
      return;
    }
  }
}

void EncodeWorkers::TakeProgress(const Progress& progress) {
  const std::vector<uint64_t> steps = TakeSteps();
  if (progress) {
    for (const uint64_t step : steps) {
      progress(step);
    }
  }
}

std::vector<uint64_t> EncodeWorkers::TakeSteps() {
  std::vector<uint64_t> steps;
  std::lock_guard<std::mutex> lock(mutex_);
  steps.swap(steps_);
  return steps;
}

uint64_t EncodeWorkers::HeldBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return heldBytes_;
}

// To be called once for a finished job, while its content is still there unchanged: the size
// subtracted must be the one Run added.
void EncodeWorkers::Release(const FileJob& job) {
  if (job.ok && job.content->InMemory()) {  // as counted when it finished
    std::lock_guard<std::mutex> lock(mutex_);
    heldBytes_ -= job.content->Size();
  }
}

void EncodeWorkers::Run() {
  // Bytes of the current file already counted into bytesRead_.
  uint64_t counted = 0;
  ContentEncoder encoder(settings_.xzPreset, [this, &counted](uint64_t bytesRead) {
    // The encoder reports a running total for the file, so only the growth is added: reports of
    // 100 and then 250 count 100 and 150.
    CountRead(bytesRead - counted);
    counted = bytesRead;
  });
  for (;;) {
    FileJob* job = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      workAvailable_.wait(lock, [this] { return stopping_ || !todo_.empty(); });
      if (stopping_) {
        return;
      }
      job = todo_.top().job;
      todo_.pop();
    }
    // The next file's total starts again from zero; with the old value left in place the unsigned
    // difference would wrap around.
    counted = 0;
    Encode(*job, encoder);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job->finished = true;
      // Counted in the same locked step that sets finished, so HeldBytes includes a job as soon as
      // Done reports it. Content spilled to a file takes no part.
      if (job->ok && job->content->InMemory()) {
        heldBytes_ += job->content->Size();
      }
    }
    jobFinished_.notify_all();
  }
}

// The one place a file's content is read: its digest and its xz stream,
// from one pass over the file (two for a delta's file that differs from
// its base).
void EncodeWorkers::Encode(FileJob& job, ContentEncoder& encoder) {
  const TreeEntry& entry = job.entry;
  const uint64_t statSize = static_cast<uint64_t>(entry.st.st_size);
  if (statSize >= kFileSizeLimit) {
    job.error = TooLargeText(entry.hostPath, statSize);
    return;
  }
  if (settings_.beforeOpen) {
    settings_.beforeOpen(entry.hostPath);
  }
  // With O_NOFOLLOW the open fails if the path has become a symbolic link since the walk, instead
  // of reading the link's target.
  norv::io::UniqueFd fd = norv::io::Open(entry.hostPath, O_RDONLY | O_NOFOLLOW | O_NOCTTY);
  if (!fd.Valid()) {
    job.error = "cannot open " + entry.hostPath + ": " + std::strerror(errno);
    return;
  }
  job.content = std::make_unique<CompressedContent>(settings_.memoryLimit, settings_.spillTarget);
  // A delta leaves out what its base has: such a file is hashed first, and
  // compressed only when it differs.
  if (settings_.base != nullptr && !MatchBaseFile(*settings_.base, fd.Get(), entry.devicePath, entry.hostPath, statSize,
                                                  job.encoded, job.unchanged, job.error)) {
    return;
  }
  // An unchanged file skips the encoder: its content stays empty, and job.encoded was filled by
  // the comparison with the base.
  job.ok = job.unchanged || encoder.Encode(fd.Get(), entry.hostPath, statSize, *job.content, job.encoded, job.error);
}

void EncodeWorkers::CountRead(uint64_t bytes) {
  bool stepped = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bytesRead_ += bytes;
    // Steps are at least progressBytes apart but not at exact multiples: with 100, totals of 90,
    // 130 and 210 record only 130, and the next comes at 230 or later. Zero turns steps off.
    if (settings_.progressBytes > 0 && bytesRead_ - bytesAtStep_ >= settings_.progressBytes) {
      steps_.push_back(bytesRead_);
      bytesAtStep_ = bytesRead_;
      stepped = true;
    }
  }
  if (stepped) {
    // Wait sleeps on this condition for steps as well as for finished jobs.
    jobFinished_.notify_all();
  }
}

}  // namespace norv::tools
