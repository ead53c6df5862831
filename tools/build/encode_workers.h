#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "format/sha1_digest.h"
#include "tools/build/compressed_content.h"
#include "tools/build/content_encoder.h"
#include "tools/build/content_group.h"
#include "tools/build/delta_base.h"
#include "tools/build/tree_walk.h"
#include "tools/build/xz_encoder.h"

namespace norv::tools {

// One regular file on its way into the database: the walk's entry and, once
// a worker is done with it, its digest and compressed content or why it
// could not be stored.
struct FileJob {
  explicit FileJob(TreeEntry walked) : entry(std::move(walked)) {}
  // Small files stored together (entry is then unused).
  explicit FileJob(std::unique_ptr<ContentGroup> members) : group(std::move(members)) {}

  TreeEntry entry;
  bool ok = false;
  std::string error;  // names the file; set when !ok
  EncodedFile encoded;
  bool unchanged = false;  // the delta's base has it: stored with empty content
  // Set when content is a binary delta against the base's file at the same
  // path, which has this SHA-1.
  std::string deltaBaseSha1;
  std::unique_ptr<CompressedContent> content;
  std::unique_ptr<ContentGroup> group;
  bool finished = false;  // under the workers' lock

  // The bytes the workers will read, which orders the queue.
  [[nodiscard]] uint64_t Bytes() const { return group ? group->statBytes : static_cast<uint64_t>(entry.st.st_size); }
  // The compressed bytes a finished job holds in memory.
  [[nodiscard]] uint64_t MemoryBytes() const {
    uint64_t bytes = content && content->InMemory() ? content->Size() : 0;
    if (group) {
      for (const std::vector<uint8_t>& stream : group->streams) {
        bytes += stream.size();
      }
    }
    return bytes;
  }
};

// Threads that hash and compress files, taking the largest submitted file
// first (the oldest among equals): a large file found late would otherwise
// be compressed alone at the end while the other threads idle. The results
// do not depend on that order. The thread that submits is the only one that
// reads a job's results, once Done or Wait says it is finished. Destruction
// waits for the files being encoded and drops the rest; the jobs must
// outlive the workers.
class EncodeWorkers {
 public:
  struct Settings {
    unsigned jobs = 1;
    uint32_t xzPreset = 0;
    size_t memoryLimit = 0;      // per file, as CompressedContent takes it
    std::string spillTarget;     // temporary files go beside it
    uint64_t progressBytes = 0;  // 0: no progress steps
    std::function<void(const std::string& hostPath)> beforeOpen;
    const DeltaBase* base = nullptr;  // as DbBuildOptions::base
    uint64_t pieceSize = kContentPieceSize;
  };

  explicit EncodeWorkers(Settings settings);
  ~EncodeWorkers();
  EncodeWorkers(const EncodeWorkers&) = delete;
  EncodeWorkers& operator=(const EncodeWorkers&) = delete;

  void Submit(FileJob& job);

  [[nodiscard]] bool Done(const FileJob& job);

  // Told, on the waiting thread, the bytes the workers have read in all,
  // each time that grew by another progressBytes.
  using Progress = std::function<void(uint64_t bytesRead)>;

  // Blocks until job is finished, passing progress steps on meanwhile.
  void Wait(const FileJob& job, const Progress& progress);

  // Passes on the progress steps made so far, without waiting.
  void TakeProgress(const Progress& progress);

  // Compressed bytes that finished jobs hold in memory, less those Release
  // was told about.
  [[nodiscard]] uint64_t HeldBytes();
  void Release(const FileJob& job);

 private:
  // A piece of a large file: read by the worker that took the file, which
  // alone owns it; compressed by whichever worker takes it from the queue.
  struct Piece {
    std::vector<uint8_t> bytes;          // dropped once compressed
    std::vector<uint8_t> stream;         // its .xz stream
    XzContent kind = XzContent::kPlain;  // the file's, from its first piece
    bool ok = false;
    std::string error;
    bool finished = false;  // under the lock
  };

  void Run();
  void Encode(FileJob& job, ContentEncoder& encoder);
  [[nodiscard]] bool EncodeInPieces(int fd, FileJob& job);
  // Replaces the job's content by a binary delta against the base's file
  // at its path when that is smaller; the file's bytes are read again from
  // fd and must still be the ones encoded.
  [[nodiscard]] bool TryBinaryDelta(int fd, FileJob& job);
  // Appends the streams of the finished pieces at the head of pending to the
  // job's content and lets them go; the first failure is kept in failure.
  void HandOnFinished(std::deque<std::unique_ptr<Piece>>& pending, FileJob& job, std::string& failure);
  // The next piece of the file, its bytes counted into digest and size; an
  // empty one at the end, nullptr with failure set when it cannot be read.
  [[nodiscard]] std::unique_ptr<Piece> ReadPiece(int fd, const std::string& hostPath, format::Sha1Digest& digest,
                                                 uint64_t& size, std::string& failure);
  void Compress(Piece& piece);
  // Compresses a queued piece of any file, or else waits until head (when
  // given) is finished or a slot for a new piece is free.
  void HelpOrWait(const Piece* head);
  [[nodiscard]] bool Finished(const Piece& piece);
  [[nodiscard]] bool TakePieceSlot();
  void ReleasePieceSlot();
  void CountRead(uint64_t bytes);
  [[nodiscard]] std::vector<uint64_t> TakeSteps();

  // A submitted job, ordered so that the queue's top is the next to take.
  struct Queued {
    uint64_t size = 0;
    uint64_t order = 0;  // submissions before it
    FileJob* job = nullptr;
    bool operator<(const Queued& other) const { return size != other.size ? size < other.size : order > other.order; }
  };

  const Settings settings_;
  std::mutex mutex_;
  std::condition_variable workAvailable_;
  std::condition_variable jobFinished_;    // also a new progress step
  std::condition_variable pieceFinished_;  // also a slot freed
  std::priority_queue<Queued> todo_;
  std::deque<Piece*> pieces_;  // queued pieces, taken before any file
  size_t piecesInFlight_ = 0;  // read and not yet handed on: their memory
  const size_t piecesInFlightLimit_;
  uint64_t submitted_ = 0;
  std::vector<uint64_t> steps_;
  uint64_t bytesRead_ = 0;
  uint64_t bytesAtStep_ = 0;
  uint64_t heldBytes_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // last: started once the rest is set up
};

}  // namespace norv::tools
