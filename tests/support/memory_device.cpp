/*
 * Stands in for a device's files, commands and state storage, all held in memory. A test first
 * lays out nodes, free space and planned failures. The code under test then works on the device,
 * which answers from those tables and notes many of the calls in one ordered event list. Node
 * paths go through one normaliser, so different spellings reach the same node. A file is replaced
 * in stages: a replacement object charges free space as bytes are written, and committing it
 * installs the node and credits the old file's size.
 */
#include "tests/support/memory_device.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/fdio.h"

namespace norv::test {
namespace {

// The loop in OpenUpload looks at up to nine nodes, so a file behind eight links still opens,
// while a loop of links ends as skipped.
constexpr int kMaxLinks = 8;

// Expects a normalised path: "/a/b" gives "/a" and "/a" gives "/". The root is its own parent,
// which callers have to allow for.
std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// A descriptor the package reader can use as it uses a file's: the content
// in an anonymous memory file, positioned at its start.
// The node's bytes, the rest of its size a hole, with its modification time.
io::UniqueFd MemoryFile(const MemoryDevice::Node& node) {
  io::UniqueFd fd(::memfd_create("upload", MFD_CLOEXEC));
  // The file is only ever extended: a node with a size of 1000 and no content becomes 1000 zero
  // bytes, with nothing stored for them in the node.
  if (!fd.Valid() || !io::PWriteFull(fd.Get(), node.content.data(), node.content.size(), 0) ||
      (node.size > node.content.size() && ::ftruncate(fd.Get(), static_cast<off_t>(node.size)) != 0)) {
    return io::UniqueFd();
  }
  // Zero means no time was set, and the file then keeps the time it was created.
  if (node.modified != 0) {
    const struct timespec times[2] = {{node.modified, 0}, {node.modified, 0}};
    if (::futimens(fd.Get(), times) != 0) {
      return io::UniqueFd();
    }
  }
  return fd;
}

}  // namespace

// A replacement in memory: the bytes written take their room at once, as a
// temporary file's do, and Commit puts them at the target.
class MemoryReplacement final : public upgrader::Replacement {
 public:
  // Keeps a reference to the device, which must outlive this object because even the destructor
  // uses it.
  MemoryReplacement(MemoryDevice& device, std::string path, mode_t mode)
      : device_(device), path_(std::move(path)), mode_(mode) {}
  // Gives back the room of an uncommitted replacement. After a successful Commit the content is
  // empty, so nothing is credited.
  ~MemoryReplacement() override { Abandon(); }

  MemoryReplacement(const MemoryReplacement&) = delete;
  MemoryReplacement& operator=(const MemoryReplacement&) = delete;

  bool SetExactMode(mode_t mode) override {
    mode_ = mode;
    return true;
  }
  bool Write(const void* data, size_t count) override {
    if (const int error = device_.Failure("write", path_)) {
      errno = error;
      return false;
    }
    // Checked before the subtraction, which would otherwise wrap around. A write is taken whole or
    // not at all: with 100 bytes free, a first write of 60 leaves 40, and a second of 60 fails
    // with ENOSPC while the first stays charged.
    if (count > device_.freeSpace) {
      errno = ENOSPC;
      return false;
    }
    device_.freeSpace -= static_cast<uint32_t>(count);
    content_.append(static_cast<const char*>(data), count);
    return true;
  }
  bool Commit() override {
    // A failed commit keeps the content and its charge until Abandon or the destructor runs.
    if (const int error = device_.Failure("commit", path_)) {
      errno = error;
      return false;
    }
    device_.Install(path_, content_, mode_);
    // The bytes now belong to the installed node; left here, they would be credited as free by
    // Abandon.
    content_.clear();
    return true;
  }
  void Abandon() override {
    device_.freeSpace += static_cast<uint32_t>(content_.size());
    content_.clear();
  }
  const std::string& TargetPath() const override { return path_; }

 private:
  MemoryDevice& device_;
  std::string path_;
  mode_t mode_;
  std::string content_;
};

// Works on the text alone and follows no links. "/a//b/../c/" becomes "/a/c", ".." at the root is
// dropped, and a relative or empty path is taken from "/".
std::string NormalPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = std::min(path.find('/', start), path.size());
    const std::string part = path.substr(start, slash - start);
    if (part == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string normal;
  for (const std::string& part : parts) {
    normal += "/" + part;
  }
  return normal.empty() ? std::string("/") : normal;
}

MemoryDevice::MemoryDevice(uint32_t now) : now_(now) {
  Node root;
  root.type = Node::Type::kFolder;
  root.mode = 0755;
  // Stored directly, because Put would look for the root's parent, which is the root itself, and
  // recurse without end.
  nodes_["/"] = root;
}

// Creates missing parents first, recursively, so they get lower order numbers than the node.
// Putting a path again replaces its node and moves it to the end of its folder's listing. Free
// space is not touched.
void MemoryDevice::Put(const std::string& path, Node node) {
  const std::string normal = NormalPath(path);
  const std::string parent = ParentOf(normal);
  if (nodes_.count(parent) == 0) {
    AddFolder(parent);
  }
  node.order = nextOrder_++;
  nodes_[normal] = std::move(node);
}

// The path must exist: at() throws for a missing one, whereas SetModified ignores it.
void MemoryDevice::SetMode(const std::string& path, mode_t mode) { nodes_.at(NormalPath(path)).mode = mode; }

void MemoryDevice::AddFolder(const std::string& path, uid_t owner) {
  Node node;
  node.type = Node::Type::kFolder;
  node.owner = owner;
  node.mode = 0755;
  Put(path, node);
}

void MemoryDevice::AddFile(const std::string& path, const std::string& content, uid_t owner, mode_t mode) {
  Node node;
  node.content = content;
  node.size = static_cast<uint32_t>(content.size());
  node.owner = owner;
  node.mode = mode;
  Put(path, node);
}

void MemoryDevice::AddSizedFile(const std::string& path, uint32_t size) {
  Node node;
  node.size = size;
  Put(path, node);
}

void MemoryDevice::SetModified(const std::string& path, int64_t seconds) {
  const auto found = nodes_.find(NormalPath(path));
  if (found != nodes_.end()) {
    found->second.modified = seconds;
  }
}

// The target is kept as written and may lead nowhere; OpenUpload resolves it when it follows the
// link.
void MemoryDevice::AddLink(const std::string& path, const std::string& target, uid_t owner) {
  Node node;
  node.type = Node::Type::kLink;
  node.target = target;
  node.owner = owner;
  node.mode = 0777;
  Put(path, node);
}

void MemoryDevice::AddFifo(const std::string& path) {
  Node node;
  node.type = Node::Type::kFifo;
  Put(path, node);
}

// Null when there is no such node. A link is returned as itself, not followed.
const MemoryDevice::Node* MemoryDevice::Find(const std::string& path) const {
  const auto found = nodes_.find(NormalPath(path));
  return found == nodes_.end() ? nullptr : &found->second;
}

// The failure stays in force for later calls. An error of 0 reads as no failure, so it can cancel
// an earlier one.
void MemoryDevice::Fail(const std::string& operation, const std::string& path, int error) {
  failures_[std::make_pair(operation, NormalPath(path))] = error;
}

int MemoryDevice::Failure(const std::string& operation, const std::string& path) const {
  const auto found = failures_.find(std::make_pair(operation, NormalPath(path)));
  return found == failures_.end() ? 0 : found->second;
}

void MemoryDevice::Install(const std::string& path, const std::string& content, mode_t mode) {
  events.push_back("replace " + path);
  // Must be read before AddFile overwrites the node. With 500 bytes free, replacing a 100-byte
  // file by 60 bytes goes to 440 in Write and to 540 here.
  const Node* old = Find(path);
  if (old != nullptr && old->type == Node::Type::kFile) {
    freeSpace += old->size;
  }
  AddFile(path, content, 0, mode);
}

int MemoryDevice::RunCommand(const std::string& command) {
  events.push_back("run " + command);
  commands.push_back(command);
  if (command == signalDuring) {
    // The first signal sticks; running the command again does not change it.
    stopSignal_ = stopSignal_ == 0 ? signalNumber : stopSignal_;
  }
  const auto status = commandStatus.find(command);
  return status == commandStatus.end() ? 0 : status->second;
}

bool MemoryDevice::CreateMarker(const std::string& path, std::string& reason) {
  events.push_back("marker " + path);
  // Looked up by the path exactly as passed, not normalised. On failure the event is still noted
  // but no file appears.
  const auto failure = markerFailures.find(path);
  if (failure == markerFailures.end()) {
    AddFile(path, std::string());
    return true;
  }
  reason = failure->second;
  return false;
}

void MemoryDevice::Unlink(const std::string& path) {
  events.push_back("unlink " + path);
  const auto found = nodes_.find(NormalPath(path));
  // Returns nothing, so a planned failure shows only in the node still being there. The event is
  // noted in every case.
  if (found == nodes_.end() || found->second.type == Node::Type::kFolder || Failure("unlink", path) != 0) {
    return;
  }
  if (found->second.type == Node::Type::kFile) {
    freeSpace += found->second.size;
  }
  nodes_.erase(found);
}

int MemoryDevice::RunCommandWithVariable(const std::string& command, const std::string& name,
                                         const std::string& value) {
  const int status = RunCommand(command);
  // Rewrites the event RunCommand has just added, so that must stay its last one. The command
  // list, the planned status and the signal still go by the command without the variable.
  events.back() = "run " + name + "=" + value + " " + command;
  return status;
}

bool MemoryDevice::MakePrivateFolder(std::string& folder, std::string& reason) {
  if (!privateFolder.empty()) {
    events.push_back("private folder " + privateFolder);
    folder = privateFolder;
    return true;
  }
  reason = "no room";
  return false;
}

bool MemoryDevice::ReadPrivateFile(const std::string& folder, const std::string& name, size_t limit,
                                   std::string& content, std::string& reason) {
  events.push_back("read " + folder + "/" + name);
  // Files are keyed by name alone; the folder appears only in the event.
  const auto found = privateFiles.find(name);
  if (found == privateFiles.end()) {
    reason = "missing";
    return false;
  }
  if (found->second.size() > limit) {
    reason = "too large";
    return false;
  }
  content = found->second;
  return true;
}

bool MemoryDevice::WriteRunRecord(const std::string& text, std::string& reason) {
  events.push_back("run record");
  // Kept even when the write is set to fail, so a test can see the attempt; the stored state
  // changes only on success.
  runRecords.push_back(text);
  if (!recordFailure.empty()) {
    reason = recordFailure;
    return false;
  }
  stateFiles[upgrader::StateFile::kRunRecord] = text;
  return true;
}

namespace {

const char* StateName(upgrader::StateFile file) {
  switch (file) {
    case upgrader::StateFile::kRunRecord:
      return "run record";
    case upgrader::StateFile::kInstalled:
      return "installed";
    case upgrader::StateFile::kProgress:
      return "progress";
  }
  return "?";
}

}  // namespace

bool MemoryDevice::WriteStateFile(upgrader::StateFile file, const std::string& text, std::string& reason) {
  events.push_back(std::string("write ") + StateName(file));
  // Records failed attempts too. On failure the state file keeps its earlier text.
  stateWrites.emplace_back(file, text);
  const auto failure = stateFailures.find(file);
  if (failure != stateFailures.end()) {
    reason = failure->second;
    return false;
  }
  stateFiles[file] = text;
  return true;
}

void MemoryDevice::RemoveStateFile(upgrader::StateFile file) {
  events.push_back(std::string("remove ") + StateName(file));
  stateFiles.erase(file);
}

// Adds no event, unlike the writes and removals. Content of exactly limit bytes is accepted.
bool MemoryDevice::ReadStateFile(upgrader::StateFile file, size_t limit, std::string& content, std::string& reason) {
  const auto found = stateFiles.find(file);
  if (found == stateFiles.end()) {
    reason = "missing";
    return false;
  }
  if (found->second.size() > limit) {
    reason = "larger than " + std::to_string(limit) + " bytes";
    return false;
  }
  content = found->second;
  return true;
}

// One figure serves the whole device; the path matters only for the event and for a planned
// failure.
bool MemoryDevice::FreeSpace(const std::string& path, uint32_t& freeBytes) {
  events.push_back("free space " + path);
  if (const int error = Failure("freespace", path)) {
    errno = error;
    return false;
  }
  freeBytes = freeSpace;
  return true;
}

bool MemoryDevice::ListFolder(const std::string& folder, std::vector<std::string>& names) {
  const std::string normal = NormalPath(folder);
  events.push_back("list " + normal);
  const Node* node = Find(normal);
  // A planned error wins over the ENOENT or ENOTDIR below. In each failing case names is left as
  // it was.
  if (const int error = Failure("list", normal)) {
    errno = error;
    return false;
  }
  if (node == nullptr || node->type != Node::Type::kFolder) {
    errno = node == nullptr ? ENOENT : ENOTDIR;
    return false;
  }
  // Sorts by the order in which nodes were put, so a listing need not be alphabetical.
  std::map<uint64_t, std::string> byOrder;
  for (const auto& [path, child] : nodes_) {
    // The root counts as its own parent and would otherwise be listed inside itself.
    if (path != "/" && ParentOf(path) == normal) {
      byOrder[child.order] = path.substr(path.rfind('/') + 1);
    }
  }
  std::vector<std::string> listed = {".", ".."};
  for (const auto& entry : byOrder) {
    listed.push_back(entry.second);
  }
  names = std::move(listed);
  return true;
}

// As the real device: a regular file is opened, a link of root's is
// followed, a link of anyone else's is refused, anything else passed over.
upgrader::UploadEntry MemoryDevice::OpenUpload(const std::string& path, io::UniqueFd& package, std::string& reason) {
  events.push_back("open " + path);
  std::string current = NormalPath(path);
  for (int links = 0; links <= kMaxLinks; ++links) {
    const Node* node = Find(current);
    // Checked again at each step, so a failure planned for a link's target counts as well. Links
    // among the parent folders are not resolved, and a path through one is skipped.
    if (node == nullptr || Failure("open", current) != 0) {
      return upgrader::UploadEntry::kSkipped;
    }
    if (node->type == Node::Type::kFile) {
      io::UniqueFd opened = MemoryFile(*node);
      if (!opened.Valid()) {
        return upgrader::UploadEntry::kSkipped;
      }
      package = std::move(opened);
      return upgrader::UploadEntry::kOpened;
    }
    if (node->type != Node::Type::kLink) {
      return upgrader::UploadEntry::kSkipped;
    }
    if (node->owner != 0) {
      // The first form describes the upload itself, the second names a later link in the chain.
      reason = links == 0 ? std::string("a symbolic link") : "the symbolic link " + current + " it leads to is";
      reason += " owned by uid " + std::to_string(node->owner) + ", not by root";
      return upgrader::UploadEntry::kRefused;
    }
    // A relative target starts from the link's own folder: "../fw/b" in "/up/a" leads to "/fw/b".
    current = NormalPath(node->target[0] == '/' ? node->target : ParentOf(current) + "/" + node->target);
  }
  return upgrader::UploadEntry::kSkipped;
}

// Walks from the root down and applies the same link, owner and mode checks to each folder and to
// the file, since whoever can write to a folder can swap what is in it. Even root's own links are
// refused here.
bool MemoryDevice::RootOnlyFile(const std::string& path, std::string& reason) {
  events.push_back("check " + path);
  const std::string normal = NormalPath(path);
  std::string walked = "/";
  for (size_t start = 1;; start = walked.size() + 1) {
    const Node* node = Find(walked);
    if (node == nullptr) {
      reason = walked + " does not exist";
      return false;
    }
    if (node->type == Node::Type::kLink) {
      reason = walked + " is a symbolic link";
      return false;
    }
    if (node->owner != 0) {
      reason = walked + " is owned by uid " + std::to_string(node->owner);
      return false;
    }
    if ((node->mode & 022) != 0) {
      reason = walked + " is writable by group or others";
      return false;
    }
    if (walked == normal) {
      if (node->type != Node::Type::kFile) {
        reason = walked + " is not a regular file";
        return false;
      }
      return true;
    }
    // For "/etc/fw" the walk is "/", "/etc", "/etc/fw". On the last part find gives npos, and
    // substr then returns the whole path, which ends the loop.
    const size_t end = normal.find('/', start);
    walked = normal.substr(0, end);
  }
}

bool MemoryDevice::BeginReplacement(const std::string& path, mode_t mode,
                                    std::unique_ptr<upgrader::Replacement>& replacement) {
  // The parent folder must already exist; unlike Put, this creates none. The target node stays
  // unchanged, and no event is noted, until Commit.
  const Node* parent = Find(ParentOf(NormalPath(path)));
  if (const int error = Failure("replace", path)) {
    errno = error;
    return false;
  }
  if (parent == nullptr || parent->type != Node::Type::kFolder) {
    errno = ENOENT;
    return false;
  }
  replacement = std::make_unique<MemoryReplacement>(*this, NormalPath(path), mode);
  return true;
}

}  // namespace norv::test
