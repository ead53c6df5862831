/*
 * Turns the device's product file into an optional name. An absent file is a success with no
 * product; a file that cannot be opened or read, is not regular or does not parse is a failure
 * with why set, and product keeps its old value.
 */
#include "validator/product_check.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/fdio.h"
#include "signature/compatibility.h"

namespace norv::upgrader {
namespace {

// Room for the longest product, its line end and a byte to tell a longer
// file.
constexpr size_t kReadLimit = signature::kMaxCompatibleSize + 3;

}  // namespace

bool ReadDeviceProduct(const std::string& path, std::optional<std::string>& product, std::string& why) {
  // O_NONBLOCK keeps the open from hanging when a FIFO stands at path; the fstat below then
  // refuses it.
  const io::UniqueFd fd = io::Open(path, O_RDONLY | O_NONBLOCK);
  if (!fd.Valid()) {
    if (errno == ENOENT || errno == ENOTDIR) {
      product.reset();
      return true;
    }
    why = path + " cannot be read: " + std::strerror(errno);
    return false;
  }
  struct stat status {};
  if (::fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    why = path + " is not a regular file";
    return false;
  }
  char buffer[kReadLimit];
  const ssize_t got = io::ReadFull(fd.Get(), buffer, sizeof buffer);
  if (got < 0) {
    why = path + " cannot be read: " + std::strerror(errno);
    return false;
  }
  std::string named;
  if (!signature::ParseDeviceCompatible(std::string(buffer, static_cast<size_t>(got)), named)) {
    why = path + " names no valid product";
    return false;
  }
  product = std::move(named);
  return true;
}

}  // namespace norv::upgrader
