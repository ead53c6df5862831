// treemend in the device sandbox with a database that records owners,
// twelve-bit modes, extended attributes and hard links. The test builds the
// source tree on the host and writes its database itself; the device starts
// damaged in each of those respects. Afterwards the device, as an
// independent walk (tree-record) sees it, must equal the source tree, and a
// second run there must find nothing to do.
#include <lzma.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/database_schema.h"
#include "tests/support/metadata_tree.h"
#include "tests/support/reference_digest.h"
#include "tests/support/sandbox_expect.h"
#include "tests/support/scratch_test.h"
#include "tests/support/test_files.h"
#include "tests/support/tree_record.h"

namespace norv::test {
namespace {

constexpr char kTreemend[] = "/tmp/treemend";
constexpr char kDatabase[] = "/tmp/filesystem.db";
constexpr char kTreeRecord[] = "/usr/local/bin/tree-record";
constexpr char kTop[] = "/opt/meta";  // every entry of the tree lies below it

using Entry = MetadataEntry;

const std::string kTool = "#!/bin/sh\necho tool\n";
const std::string kState = "state=ready\n";
const std::string kLibrary = "library, the new build\n";

// What an upgrade must produce: every kind the database records.
const std::vector<Entry> kSourceTree = {
    {'d', "/opt/meta", 0755, 0, 0, "", {}, ""},
    {'d', "/opt/meta/bin", 0755, 0, 0, "", {}, ""},
    {'f', "/opt/meta/bin/su", 04755, 0, 0, "su\n", {}, ""},
    {'f', "/opt/meta/bin/ping", 0755, 0, 0, "ping\n", {{"security.capability", kCapNetRaw}}, ""},
    {'f', "/opt/meta/bin/tool", 0755, 0, 0, kTool, {}, ""},
    {'f', "/opt/meta/bin/tool-alias", 0755, 0, 0, kTool, {}, "/opt/meta/bin/tool"},
    {'d', "/opt/meta/shared", 02775, 0, 1000, "", {}, ""},
    {'d', "/opt/meta/tmp", 01777, 0, 0, "", {}, ""},
    {'d', "/opt/meta/lib", 0755, 0, 0, "", {{"user.origin", "factory"}}, ""},
    {'f', "/opt/meta/lib/a", 0644, 0, 0, kLibrary, {}, ""},
    {'f', "/opt/meta/lib/b", 0644, 0, 0, kLibrary, {}, "/opt/meta/lib/a"},
    {'f', "/opt/meta/lib/c", 0644, 0, 0, kLibrary, {}, "/opt/meta/lib/a"},
    {'f', "/opt/meta/state.conf", 0640, 1000, 1000, kState, {{"user.origin", "factory"}}, ""},
    {'l', "/opt/meta/user-link", 0777, 1000, 1000, "state.conf", {}, ""},
    {'f', "/opt/meta/acl.conf", 0754, 0, 0, kState, {{"system.posix_acl_access", kAcl}}, ""},
};

std::string Xz(const std::string& data) {
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  size_t used = 0;
  if (lzma_easy_buffer_encode(0, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                              reinterpret_cast<uint8_t*>(out.data()), &used, out.size()) != LZMA_OK) {
    ADD_FAILURE() << "xz encoding failed";
  }
  out.resize(used);
  return out;
}

// The database of entries, with every record, as a builder that records
// them writes it. "" on success, else what failed.
std::string WriteDatabase(const std::string& path, const std::vector<Entry>& entries) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return "cannot create " + path;
  }
  std::string error;
  auto exec = [&](const std::string& sql, const std::vector<std::string>& texts, const std::vector<int64_t>& numbers,
                  const std::string* blob) {
    if (!error.empty()) {
      return;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      error = sql + ": " + sqlite3_errmsg(db);
      return;
    }
    int index = 1;
    for (const std::string& text : texts) {
      sqlite3_bind_text(statement, index++, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    for (const int64_t number : numbers) {
      sqlite3_bind_int64(statement, index++, number);
    }
    if (blob != nullptr) {
      sqlite3_bind_blob(statement, index++, blob->data(), static_cast<int>(blob->size()), SQLITE_TRANSIENT);
    }
    if (sqlite3_step(statement) != SQLITE_DONE) {
      error = sql + ": " + sqlite3_errmsg(db);
    }
    sqlite3_finalize(statement);
  };
  if (sqlite3_exec(db, format::kSchema, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, format::kMetadataSchema, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, format::kMarkDatabase, nullptr, nullptr, nullptr) != SQLITE_OK) {
    error = std::string("schema: ") + sqlite3_errmsg(db);
  }
  for (const Entry& e : entries) {
    const int64_t perm = e.mode & 0777;
    if (e.kind == 'd') {
      exec("INSERT INTO dirs (path, perm, uid, gid, mode) VALUES (?1, ?2, ?3, ?4, ?5);", {e.path},
           {perm, e.uid, e.gid, e.mode}, nullptr);
    } else if (e.kind == 'f') {
      const std::string blob = Xz(e.data);
      exec(
          "INSERT INTO files (path, sha1sum, perm, size, uid, gid, mode, file) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
          "?8);",
          {e.path, Sha1Hex(e.data)}, {perm, static_cast<int64_t>(e.data.size()), e.uid, e.gid, e.mode}, &blob);
      if (!e.sharesWith.empty()) {
        exec("INSERT INTO hardlinks (path, file) VALUES (?1, ?2);", {e.path, e.sharesWith}, {}, nullptr);
      }
    } else {
      exec("INSERT INTO links (path, target, uid, gid) VALUES (?1, ?2, ?3, ?4);", {e.path, e.data}, {e.uid, e.gid},
           nullptr);
    }
    for (const Xattr& x : e.xattrs) {
      exec("INSERT INTO xattrs (path, name, value) VALUES (?1, ?2, ?3);", {e.path, x.name}, {}, &x.value);
    }
  }
  sqlite3_close(db);
  return error;
}

class RecordedMetadataSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(MakeMetadataTree(host_.Path(), kSourceTree), "");
    ASSERT_EQ(WriteDatabase(host_ / "filesystem.db", kSourceTree), "");
    std::string why;
    ASSERT_TRUE(RecordTree(host_.Path() + kTop, expected_, why)) << why;
  }

  // Runs treemend on a device staged by stage and damaged by damage (a
  // shell text), then a second run and the walk inside the same device.
  SandboxResult Upgrade(DeviceSandbox& sandbox, const std::string& damage) {
    sandbox.PutHostFile(kTreemend, BuiltBinary("treemend"), 0755);
    sandbox.PutHostFile(kTreeRecord, BuiltBinary("tree-record"), 0755);
    sandbox.PutHostFile(kDatabase, host_ / "filesystem.db", 0644);
    RunOptions options;
    options.beforeScript = "set -e\n" + damage;
    options.afterScript = std::string(kTreemend) + " " + kDatabase + " > /run/second.out 2>&1; echo \"second $?\"\n" +
                          "cat /run/second.out\necho '" + kWalkMarker + "'\n" + kTreeRecord + " walk " + kTop + "\n";
    return sandbox.Run({kTreemend, kDatabase}, options);
  }

  Scratch host_{"meta-"};
  std::vector<std::string> expected_;
};

TEST_F(RecordedMetadataSystemTest, RepairsOwnersModesAttributesAndHardLinks) {
  DeviceSandbox sandbox;
  sandbox.PutDirectory("/opt/meta", 0755);
  sandbox.PutDirectory("/opt/meta/bin", 0755);
  sandbox.PutFile("/opt/meta/bin/su", "su\n", 0755);                     // set-user-ID bit lost
  sandbox.PutFile("/opt/meta/bin/ping", "ping\n", 0755);                 // capability lost
  sandbox.PutFile("/opt/meta/bin/tool", kTool, 0755);                    // gains a capability below
  sandbox.PutFile("/opt/meta/bin/tool-alias", kTool, 0755);              // a copy, not a link
  sandbox.PutDirectory("/opt/meta/shared", 0775);                        // group and set-group-ID lost
  sandbox.PutDirectory("/opt/meta/tmp", 0777);                           // sticky bit lost
  sandbox.PutDirectory("/opt/meta/lib", 0755);                           // attribute lost
  sandbox.PutFile("/opt/meta/lib/a", "library, the old build\n", 0644);  // rewritten: b must follow it
  sandbox.PutFile("/opt/meta/lib/c", kLibrary, 0644);                    // a copy
  sandbox.PutFile("/opt/meta/state.conf", kState, 0644);                 // owner, bits, attribute
  sandbox.PutSymlink("/opt/meta/user-link", "state.conf");               // owned by root
  sandbox.PutFile("/opt/meta/acl.conf", kState, 0754);                   // ACL lost
  const std::string damage = "ln /opt/meta/lib/a /opt/meta/lib/b\n" + std::string(kTreeRecord) +
                             " setxattr /opt/meta/bin/tool security.capability " + HexBytes(kCapNetRaw) + "\n";

  SandboxResult result = Upgrade(sandbox, damage);
  EXPECT_EQ(result.exitStatus, 0) << result.stdoutText << result.stderrText;
  EXPECT_EQ(TreeDifferences(expected_, WalkLines(result.afterOutput)), "") << result.afterOutput;
  // The second run finds nothing: no line on its standard output.
  EXPECT_EQ(result.afterOutput.substr(0, result.afterOutput.find(kWalkMarker)), "second 0\n");
}

TEST_F(RecordedMetadataSystemTest, InstallsTheTreeOnADeviceThatLacksIt) {
  DeviceSandbox sandbox;
  SandboxResult result = Upgrade(sandbox, "true\n");
  EXPECT_EQ(result.exitStatus, 0) << result.stdoutText << result.stderrText;
  EXPECT_EQ(TreeDifferences(expected_, WalkLines(result.afterOutput)), "") << result.afterOutput;
  EXPECT_EQ(result.afterOutput.substr(0, result.afterOutput.find(kWalkMarker)), "second 0\n");
}

}  // namespace
}  // namespace norv::test
