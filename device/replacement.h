#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

namespace norv::upgrader {

// One file being replaced as a whole: until Commit the target is untouched,
// and a replacement dropped uncommitted leaves nothing behind. Every false
// result sets errno.
class Replacement {
 public:
  virtual ~Replacement() = default;

  // Gives the new file exactly mode, whatever the umask, before any byte of
  // it can be seen at the target.
  [[nodiscard]] virtual bool SetExactMode(mode_t mode) = 0;
  [[nodiscard]] virtual bool Write(const void* data, size_t count) = 0;
  // Puts the new file in place durably (data synced, renamed, directory
  // synced); on failure the target is left as it was.
  [[nodiscard]] virtual bool Commit() = 0;
  virtual void Abandon() = 0;
  [[nodiscard]] virtual const std::string& TargetPath() const = 0;
};

// Where extracted files are written.
class Replacer {
 public:
  virtual ~Replacer() = default;

  // Starts replacing path with a new file created with mode (less the
  // umask). False with errno set when none can be started.
  [[nodiscard]] virtual bool BeginReplacement(const std::string& path, mode_t mode,
                                              std::unique_ptr<Replacement>& replacement) = 0;
};

// The file system's own replacement (io::AtomicFile).
class AtomicReplacer final : public Replacer {
 public:
  [[nodiscard]] bool BeginReplacement(const std::string& path, mode_t mode,
                                      std::unique_ptr<Replacement>& replacement) override;
};

}  // namespace norv::upgrader
