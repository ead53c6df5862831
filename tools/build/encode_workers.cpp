#include "tools/build/encode_workers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/fdio.h"
#include "tools/build/binary_delta.h"
#include "tools/build/content_class.h"
#include "tools/build/xz_encoder.h"

namespace norv::tools {

EncodeWorkers::EncodeWorkers(Settings settings)
    : settings_(std::move(settings)), piecesInFlightLimit_(2 * static_cast<size_t>(std::max(settings_.jobs, 1u))) {
  threads_.reserve(settings_.jobs);
  for (unsigned i = 0; i < settings_.jobs; ++i) {
    threads_.emplace_back([this] { Run(); });
  }
}

EncodeWorkers::~EncodeWorkers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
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
    todo_.push(Queued{job.Bytes(), submitted_++, &job});
  }
  workAvailable_.notify_one();
}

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

void EncodeWorkers::Release(const FileJob& job) {
  if (job.ok) {  // as counted when it finished
    std::lock_guard<std::mutex> lock(mutex_);
    heldBytes_ -= job.MemoryBytes();
  }
}

void EncodeWorkers::Run() {
  // Bytes of the current file already counted into bytesRead_.
  uint64_t counted = 0;
  ContentEncoder encoder(settings_.xzPreset, [this, &counted](uint64_t bytesRead) {
    CountRead(bytesRead - counted);
    counted = bytesRead;
  });
  for (;;) {
    FileJob* job = nullptr;
    Piece* piece = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      workAvailable_.wait(lock, [this] { return stopping_ || !pieces_.empty() || !todo_.empty(); });
      // Pieces first: a worker is waiting for them. They are compressed even
      // when stopping, since that worker waits for them all.
      if (!pieces_.empty()) {
        piece = pieces_.front();
        pieces_.pop_front();
      } else if (stopping_) {
        return;
      } else {
        job = todo_.top().job;
        todo_.pop();
      }
    }
    if (piece != nullptr) {
      Compress(*piece);
      continue;
    }
    counted = 0;
    Encode(*job, encoder);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job->finished = true;
      if (job->ok) {
        heldBytes_ += job->MemoryBytes();
      }
    }
    jobFinished_.notify_all();
  }
}

// The one place a file's content is read: its digest and its xz stream,
// from one pass over the file (two for a delta's file that differs from
// its base).
void EncodeWorkers::Encode(FileJob& job, ContentEncoder& encoder) {
  if (job.group) {
    const GroupEncoding encoding{settings_.xzPreset, settings_.beforeOpen,
                                 [this](uint64_t bytes) { CountRead(bytes); }};
    job.ok = EncodeGroup(*job.group, encoding, job.error);
    return;
  }
  const TreeEntry& entry = job.entry;
  const uint64_t statSize = static_cast<uint64_t>(entry.st.st_size);
  if (statSize >= kFileSizeLimit) {
    job.error = TooLargeText(entry.hostPath, statSize);
    return;
  }
  if (settings_.beforeOpen) {
    settings_.beforeOpen(entry.hostPath);
  }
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
  if (job.unchanged) {
    job.ok = true;
  } else if (statSize > settings_.pieceSize) {
    job.ok = EncodeInPieces(fd.Get(), job);
  } else {
    job.ok = encoder.Encode(fd.Get(), entry.hostPath, statSize, *job.content, job.encoded, job.error);
  }
  if (job.ok && !job.unchanged && settings_.base != nullptr) {
    job.ok = TryBinaryDelta(fd.Get(), job);
  }
}

bool EncodeWorkers::TryBinaryDelta(int fd, FileJob& job) {
  const std::string& devicePath = job.entry.devicePath;
  const DeltaBase::File* base = settings_.base->Find(devicePath);
  if (base == nullptr || job.encoded.size > kDeltaInputLimit) {
    return true;
  }
  std::vector<uint8_t> old;
  bool found = false;
  if (!settings_.base->OldContent(devicePath, kDeltaInputLimit, old, found, job.error)) {
    return false;
  }
  if (!found) {
    return true;
  }
  // Read again, whole: the matcher needs it in memory. A file that changed
  // since keeps the content it was encoded with.
  std::vector<uint8_t> updated(static_cast<size_t>(job.encoded.size) + 1);
  const ssize_t got = ::lseek(fd, 0, SEEK_SET) == 0 ? norv::io::ReadFull(fd, updated.data(), updated.size()) : -1;
  if (got < 0) {
    job.error = "cannot read " + job.entry.hostPath + " again: " + std::strerror(errno);
    return false;
  }
  updated.resize(static_cast<size_t>(got));
  format::Sha1Digest digest;
  std::string sha1;
  if (updated.size() != job.encoded.size || !digest.Start() || !digest.Update(updated.data(), updated.size()) ||
      !digest.Finish(sha1) || sha1 != job.encoded.sha1) {
    return true;
  }
  std::vector<uint8_t> blob;
  std::string failure;
  if (!EncodeBinaryDelta(old.data(), old.size(), updated.data(), updated.size(), settings_.xzPreset, blob, failure)) {
    job.error = job.entry.hostPath + ": " + failure;
    return false;
  }
  if (blob.size() >= job.content->Size()) {
    return true;
  }
  auto content = std::make_unique<CompressedContent>(settings_.memoryLimit, settings_.spillTarget);
  if (!content->Append(blob.data(), blob.size())) {
    job.error = job.entry.hostPath + ": " + content->Error();
    return false;
  }
  job.content = std::move(content);
  job.deltaBaseSha1 = base->sha1;
  return true;
}

// Reads the file once, in order, for its digest and its pieces, and hands
// the pieces' streams on in order as they are done. At most
// piecesInFlightLimit_ pieces of all files are held at once; while this
// thread cannot read on, it compresses pieces itself.
bool EncodeWorkers::EncodeInPieces(int fd, FileJob& job) {
  const std::string& hostPath = job.entry.hostPath;
  format::Sha1Digest digest;
  if (!digest.Start()) {
    job.error = "cannot start SHA-1 for " + hostPath;
    return false;
  }
  std::deque<std::unique_ptr<Piece>> pending;  // in file order
  uint64_t size = 0;
  bool atEnd = false;
  bool anyPiece = false;
  XzContent kind = XzContent::kPlain;
  std::string failure;  // the first; the pieces in flight are still waited for
  for (;;) {
    HandOnFinished(pending, job, failure);
    atEnd = atEnd || !failure.empty();
    if (atEnd && pending.empty()) {
      break;
    }
    if (atEnd || !TakePieceSlot()) {
      HelpOrWait(pending.empty() ? nullptr : pending.front().get());
      continue;
    }
    std::unique_ptr<Piece> piece = ReadPiece(fd, hostPath, digest, size, failure);
    // A file that ends on a piece boundary needs no empty piece after it;
    // one that shrank to nothing still gets its one (empty) stream.
    if (piece == nullptr || (piece->bytes.empty() && anyPiece)) {
      ReleasePieceSlot();
      atEnd = true;
      continue;
    }
    atEnd = piece->bytes.size() < settings_.pieceSize;
    // Every piece of a file is encoded as the file's start says.
    if (!anyPiece) {
      kind = ClassifyContent(piece->bytes.data(), piece->bytes.size());
    }
    piece->kind = kind;
    anyPiece = true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pieces_.push_back(piece.get());
    }
    workAvailable_.notify_one();
    pending.push_back(std::move(piece));
  }
  if (!failure.empty()) {
    job.error = failure;
    return false;
  }
  std::string sha1;
  if (!digest.Finish(sha1)) {
    job.error = "SHA-1 failed for " + hostPath;
    return false;
  }
  job.encoded.sha1 = std::move(sha1);
  job.encoded.size = size;
  return true;
}

void EncodeWorkers::HandOnFinished(std::deque<std::unique_ptr<Piece>>& pending, FileJob& job, std::string& failure) {
  while (!pending.empty() && Finished(*pending.front())) {
    const Piece& head = *pending.front();
    if (failure.empty() && !head.ok) {
      failure = job.entry.hostPath + ": " + head.error;
    }
    if (failure.empty() && !job.content->Append(head.stream.data(), head.stream.size())) {
      failure = job.entry.hostPath + ": " + job.content->Error();
    }
    pending.pop_front();
    ReleasePieceSlot();
  }
}

std::unique_ptr<EncodeWorkers::Piece> EncodeWorkers::ReadPiece(int fd, const std::string& hostPath,
                                                               format::Sha1Digest& digest, uint64_t& size,
                                                               std::string& failure) {
  auto piece = std::make_unique<Piece>();
  piece->bytes.resize(static_cast<size_t>(settings_.pieceSize));
  const ssize_t got = norv::io::ReadFull(fd, piece->bytes.data(), piece->bytes.size());
  if (got < 0) {
    failure = "cannot read " + hostPath + ": " + std::strerror(errno);
    return nullptr;
  }
  const uint64_t total = size + static_cast<uint64_t>(got);
  if (total >= kFileSizeLimit) {
    failure = TooLargeText(hostPath, total);
    return nullptr;
  }
  if (got > 0 && !digest.Update(piece->bytes.data(), static_cast<size_t>(got))) {
    failure = "SHA-1 failed for " + hostPath;
    return nullptr;
  }
  piece->bytes.resize(static_cast<size_t>(got));
  size = total;
  CountRead(static_cast<uint64_t>(got));
  return piece;
}

void EncodeWorkers::Compress(Piece& piece) {
  XzEncoder encoder;
  encoder.SetNiceLength(kFileNiceLength);
  std::string error;
  const XzEncoder::Sink sink = [&piece](const uint8_t* data, size_t count) {
    piece.stream.insert(piece.stream.end(), data, data + count);
    return true;
  };
  const bool ok = encoder.Start(settings_.xzPreset, piece.kind, piece.bytes.size(), error) &&
                  encoder.Update(piece.bytes.data(), piece.bytes.size(), sink, error) && encoder.Finish(sink, error);
  std::vector<uint8_t>().swap(piece.bytes);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    piece.ok = ok;
    piece.error = error;
    piece.finished = true;
  }
  pieceFinished_.notify_all();
}

void EncodeWorkers::HelpOrWait(const Piece* head) {
  Piece* piece = nullptr;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    pieceFinished_.wait(lock, [&] {
      return !pieces_.empty() || (head != nullptr && head->finished) ||
             (head == nullptr && piecesInFlight_ < piecesInFlightLimit_);
    });
    if (pieces_.empty()) {
      return;
    }
    piece = pieces_.front();
    pieces_.pop_front();
  }
  Compress(*piece);
}

bool EncodeWorkers::Finished(const Piece& piece) {
  std::lock_guard<std::mutex> lock(mutex_);
  return piece.finished;
}

bool EncodeWorkers::TakePieceSlot() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (piecesInFlight_ >= piecesInFlightLimit_) {
    return false;
  }
  ++piecesInFlight_;
  return true;
}

void EncodeWorkers::ReleasePieceSlot() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --piecesInFlight_;
  }
  pieceFinished_.notify_all();
}

void EncodeWorkers::CountRead(uint64_t bytes) {
  bool stepped = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bytesRead_ += bytes;
    if (settings_.progressBytes > 0 && bytesRead_ - bytesAtStep_ >= settings_.progressBytes) {
      steps_.push_back(bytesRead_);
      bytesAtStep_ = bytesRead_;
      stepped = true;
    }
  }
  if (stepped) {
    jobFinished_.notify_all();
  }
}

}  // namespace norv::tools
