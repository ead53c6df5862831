/*
 * Adapts io::AtomicFile to the Replacement interface: BeginReplacement creates the new file first,
 * and the caller then writes, commits or abandons it through the object it receives.
 */
#include "common/atomic_file.h"
#include "device/replacement.h"

namespace norv::upgrader {
namespace {

class AtomicReplacement final : public Replacement {
 public:
  bool Create(const std::string& path, mode_t mode) { return file_.Create(path, mode); }

  bool SetExactMode(mode_t mode) override {
    // An id of -1 means "leave unchanged" to chown(2), so this call concerns the mode alone.
    return file_.SetOwnerAndMode(static_cast<uid_t>(-1), static_cast<gid_t>(-1), mode);
  }
  bool Write(const void* data, size_t count) override { return file_.Write(data, count); }
  bool Commit() override { return file_.Commit(true); }
  void Abandon() override { file_.Abandon(); }
  const std::string& TargetPath() const override { return file_.TargetPath(); }

 private:
  io::AtomicFile file_;
};

}  // namespace

bool AtomicReplacer::BeginReplacement(const std::string& path, mode_t mode, std::unique_ptr<Replacement>& replacement) {
  auto file = std::make_unique<AtomicReplacement>();
  if (!file->Create(path, mode)) {
    return false;
  }
  // Reached only once Create has worked; on failure the caller's pointer keeps what it held.
  replacement = std::move(file);
  return true;
}

}  // namespace norv::upgrader
