// What the builder records beyond type and content: owners, the twelve mode
// bits, extended attributes and hard links, and what --all-root and a
// device table change in them.
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/db_test_support.h"
#include "tools/build/db_builder.h"
#include "tools/build/delta_base.h"
#include "tools/build/device_table.h"

namespace norv::tools {
namespace {

using Row = std::vector<std::string>;

// The rows of a query, each value as text: integers in decimal, NULL as
// "NULL", text and blobs as their bytes.
std::vector<Row> Rows(const std::string& database, const std::string& sql) {
  std::vector<Row> rows;
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << database;
  // The statement is finalized further down and only then does this handle close on return.
  // sqlite3_close refuses to close a connection that still has an unfinalized statement.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(raw, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
  // Opening and preparing are checked with EXPECT, since ASSERT cannot be used in a function that
  // returns a value. The loop therefore has to cope with a null statement, and a bad query gives a
  // recorded failure and no rows.
  while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
    Row row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      switch (sqlite3_column_type(statement, i)) {
        case SQLITE_NULL:
          row.emplace_back("NULL");
          break;
        case SQLITE_INTEGER:
          row.push_back(std::to_string(sqlite3_column_int64(statement, i)));
          break;
        default: {
          // The blob pointer is fetched before the byte count, the order SQLite asks for, because
          // fetching the value may convert it and change its length. The explicit length keeps
          // zero bytes inside a value.
          const void* data = sqlite3_column_blob(statement, i);
          row.emplace_back(static_cast<const char*>(data), static_cast<size_t>(sqlite3_column_bytes(statement, i)));
        }
      }
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(statement);
  return rows;
}

// A POSIX ACL as the kernel's attribute holds it: version 2, then entries
// of tag, permission bits and id, sorted by tag and id.
std::string Acl(const std::vector<std::tuple<uint16_t, uint16_t, uint32_t>>& entries) {
  std::string value;
  // Appends the low bytes of a number, least significant first, whatever the host's byte order:
  // put(2, 4) gives 02 00 00 00. With 4 bytes of version and 8 per entry, an ACL of three entries
  // is 28 bytes long.
  auto put = [&value](uint32_t number, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) {
      value += static_cast<char>((number >> (8 * i)) & 0xff);
    }
  };
  put(2, 4);
  for (const auto& [tag, perm, id] : entries) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  return value;
}

constexpr uint16_t kUserObj = 0x01;
constexpr uint16_t kUser = 0x02;
constexpr uint16_t kGroupObj = 0x04;
constexpr uint16_t kMask = 0x10;
constexpr uint16_t kOther = 0x20;
// Stands in the id field of the entries that name no particular user or group. In the ACLs below
// only the kUser entry has a real id.
constexpr uint32_t kUndefinedId = 0xffffffff;

// A version 2 file capability: effective, cap_net_raw permitted.
const std::string kCapability("\x01\x00\x00\x02\x00\x20\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20);

// A root file system with what a real one needs kept: set-id and sticky
// bits, owners other than root, attributes of every carried namespace (and
// one that is not carried), hard links within and across directories, and
// a link owned by a user.
class MetadataTree : public norv::test::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    // Skipping here keeps the test bodies from running, so they can rely on chown to foreign ids,
    // mknod and trusted.* attributes being permitted.
    if (::geteuid() != 0) {
      GTEST_SKIP() << "owners and security.* attributes need root";
    }
    rootfs_ = Path("root");
    // An ASSERT inside a helper only returns from that helper. The wrapper turns a failure in
    // MakeTree into an end of SetUp as well, so that no test runs on half a tree.
    ASSERT_NO_FATAL_FAILURE(MakeTree(rootfs_, false));
  }

  // Attributes are set in name order, or in reverse when reversed, so that
  // a second tree can differ in the order the file system lists them.
  void MakeTree(const std::string& root, bool reversed) {
    root_path_ = root;
    norv::test::MakeFolder(root, 0755);
    Dir("/bin", 0755, 0, 0);
    File("/bin/su", "su", 04755, 0, 0);
    File("/bin/pair-a", "pair", 0755, 0, 0);
    Attributes("/bin/pair-a", {{"user.a", "1"}, {"user.b", "2"}}, reversed);
    HardLink("/bin/pair-a", "/bin/pair-b");
    Dir("/srv", 02775, 0, 50);
    // A folder made inside the set-group-id /srv inherits that bit and the group 50. The explicit
    // chown and chmod in Dir settle both, so the expected mode is plain 0770.
    Dir("/srv/shared", 0770, 0, 50);
    Attributes("/srv/shared",
               {{"system.posix_acl_default",
                 Acl({{kUserObj, 7, kUndefinedId}, {kGroupObj, 7, kUndefinedId}, {kOther, 0, kUndefinedId}})},
                {"user.dir", std::string("with\0nul", 8)}},
               reversed);
    Dir("/tmp", 01777, 0, 0);
    Dir("/usr", 0755, 0, 0);
    Dir("/usr/bin", 0755, 0, 0);
    File("/usr/bin/ping", "ping", 0755, 0, 0);
    // The result is remembered and not asserted, so a file system that refuses this attribute
    // costs only the one test that needs it. It has to follow the chown in File, since the kernel
    // drops a file's capability when its owner changes.
    capabilitySet_ = ::setxattr(HostPath("/usr/bin/ping").c_str(), "security.capability", kCapability.data(),
                                kCapability.size(), 0) == 0;
    capabilityError_ = capabilitySet_ ? 0 : errno;
    if (capabilitySet_) {
      expectedXattrs_.insert({"/usr/bin/ping", "security.capability", kCapability});
    }
    Dir("/usr/lib", 0755, 0, 0);
    File("/usr/lib/triple-1", norv::test::Text(5000), 0644, 0, 0);
    HardLink("/usr/lib/triple-1", "/usr/lib/triple-2");
    // This third path is made last but sorts first, as /usr/bin comes before /usr/lib. It moves
    // the group's first path from triple-1 to triple-3, which shows that the first path depends on
    // walk order and not on the order of creation.
    HardLink("/usr/lib/triple-1", "/usr/bin/triple-3");
    Dir("/var", 0755, 0, 0);
    Dir("/var/lib", 0755, 0, 0);
    Dir("/var/lib/service", 0750, 1000, 1000);
    File("/var/lib/service/state", "state", 0640, 1000, 1000);
    // The mask entry of 4 becomes the group bits of the mode, so the file still reads as 0640
    // afterwards, although user 1001 has an entry granting 6.
    Attributes("/var/lib/service/state",
               {{"system.posix_acl_access", Acl({{kUserObj, 6, kUndefinedId},
                                                 {kUser, 6, 1001},
                                                 {kGroupObj, 4, kUndefinedId},
                                                 {kMask, 4, kUndefinedId},
                                                 {kOther, 0, kUndefinedId}})},
                {"user.origin", "factory"}},
               reversed);
    // Kept by the host's kernel for itself, not by the tree.
    ASSERT_EQ(::setxattr(HostPath("/var/lib/service/state").c_str(), "trusted.host", "x", 1, 0), 0)
        << std::strerror(errno);
    Dir("/home", 0755, 0, 0);
    ASSERT_EQ(::symlink("/var/lib/service/state", HostPath("/home/state").c_str()), 0);
    // lchown changes the link itself. A plain chown would follow the absolute target, which on the
    // host leads outside the scratch tree.
    ASSERT_EQ(::lchown(HostPath("/home/state").c_str(), 1000, 1001), 0);
    expectedLinks_["/home/state"] = {"1000", "1001"};
  }

  // Helpers write below root_path_, which MakeTree sets, while Build reads rootfs_. A test that
  // makes a second tree has to move both.
  std::string HostPath(const std::string& devicePath) const { return root_path_ + devicePath; }

  void Dir(const std::string& devicePath, mode_t mode, uid_t uid, gid_t gid) {
    norv::test::MakeFolder(HostPath(devicePath), 0700);
    ASSERT_EQ(::chown(HostPath(devicePath).c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(HostPath(devicePath).c_str(), mode), 0);  // after chown, which clears set-id bits
    // Expected numbers are decimal text, because Rows returns integers that way: mode 02775 is
    // kept as "1533".
    expectedDirs_[devicePath] = {std::to_string(uid), std::to_string(gid), std::to_string(mode)};
  }

  void File(const std::string& devicePath, const std::string& content, mode_t mode, uid_t uid, gid_t gid) {
    norv::test::WriteFile(HostPath(devicePath), content, 0600);
    ASSERT_EQ(::chown(HostPath(devicePath).c_str(), uid, gid), 0);
    // The mode is set after the owner for the same reason as in Dir: /bin/su would otherwise lose
    // its set-user-id bit.
    ASSERT_EQ(::chmod(HostPath(devicePath).c_str(), mode), 0);
    expectedFiles_[devicePath] = {std::to_string(uid), std::to_string(gid), std::to_string(mode)};
    contents_[devicePath] = content;
  }

  // The walk's order: a directory's entries, in bytewise order of their
  // names, right after it.
  static bool WalkOrder(const std::string& a, const std::string& b) {
    auto parts = [](const std::string& path) {
      std::vector<std::string> split;
      // Starting at 1 skips the leading slash. For "/usr/bin" the pieces are 1 to 4 and 5 to 8;
      // the last search finds no slash, min caps it at the size 8, and start becomes 9, which ends
      // the loop.
      for (size_t start = 1, end = 0; start <= path.size(); start = end + 1) {
        end = std::min(path.find('/', start), path.size());
        split.push_back(path.substr(start, end - start));
      }
      return split;
    };
    return parts(a) < parts(b);
  }

  // Adds a path to an existing inode and updates the expectations to match. The new path takes
  // over owner, mode, content and attributes as recorded so far, so a later change to one of the
  // paths would not reach the others.
  void HardLink(const std::string& existing, const std::string& devicePath) {
    ASSERT_EQ(::link(HostPath(existing).c_str(), HostPath(devicePath).c_str()), 0);
    expectedFiles_[devicePath] = expectedFiles_[existing];
    contents_[devicePath] = contents_[existing];
    // Every path of the group names the one the walk meets first.
    std::set<std::string> group = {existing, devicePath};
    // Collects the whole group, whether existing is its first path or a later one. For triple-3
    // the map holds triple-2 -> triple-1, which matches through its first path and brings in
    // triple-2.
    for (const auto& [path, first] : expectedHardLinks_) {
      if (path == existing || first == existing) {
        group.insert({path, first});
      }
    }
    const std::string first = *std::min_element(group.begin(), group.end(), WalkOrder);
    for (const std::string& path : group) {
      if (path != first) {
        expectedHardLinks_[path] = first;
      } else {
        // The first path has no entry of its own. An entry left from when another path was first
        // has to go, or the path would count as a link to an earlier one.
        expectedHardLinks_.erase(path);
      }
    }
    // Iterates over a copy, so that the entries inserted in the loop are not visited by it.
    for (const auto& xattr : std::set<std::tuple<std::string, std::string, std::string>>(expectedXattrs_)) {
      if (std::get<0>(xattr) == existing) {
        expectedXattrs_.insert({devicePath, std::get<1>(xattr), std::get<2>(xattr)});
      }
    }
  }

  // The path must already have been made by Dir or File, because the last lines overwrite the mode
  // in the row those have stored. The list is taken by value so that it can be reversed here.
  void Attributes(const std::string& devicePath, std::vector<std::pair<std::string, std::string>> xattrs,
                  bool reversed) {
    if (reversed) {
      std::reverse(xattrs.begin(), xattrs.end());
    }
    for (const auto& [name, value] : xattrs) {
      ASSERT_EQ(::lsetxattr(HostPath(devicePath).c_str(), name.c_str(), value.data(), value.size(), 0), 0)
          << devicePath << " " << name << ": " << std::strerror(errno);
      expectedXattrs_.insert({devicePath, name, value});
    }
    // An access ACL sets the group bits to its mask.
    struct stat st {};
    // The mode is read back from the file system and not computed, so the expectation follows
    // whatever the ACL did to the group bits.
    ASSERT_EQ(::lstat(HostPath(devicePath).c_str(), &st), 0);
    auto& expected = S_ISDIR(st.st_mode) ? expectedDirs_ : expectedFiles_;
    expected[devicePath][2] = std::to_string(st.st_mode & 07777);
  }

  std::string Build(const std::string& name, DbBuildOptions options = DbBuildOptions()) {
    // Warnings add up over several calls within one test, whereas summary_ holds only the latest
    // build. The callback is set on this function's own copy of the options, and replaces one set
    // by the caller.
    options.warn = [this](const std::string& message) { warnings_.push_back(message); };
    std::string error;
    DbBuildSummary summary;
    EXPECT_TRUE(BuildDatabase(rootfs_, Path(name), options, summary, error)) << error;
    summary_ = summary;
    return Path(name);
  }

  // path -> {uid, gid, mode} of a table's rows, and perm checked against mode.
  static std::map<std::string, Row> Owners(const std::string& database, const std::string& table) {
    std::map<std::string, Row> owners;
    for (const Row& row : Rows(database, "SELECT path, uid, gid, mode, perm FROM " + table)) {
      // Checks the older column on the way: for mode 04755 perm must be 0755, without the set-id
      // and sticky bits.
      EXPECT_EQ(row[4], std::to_string(std::stoll(row[3]) & 0777)) << row[0] << ": perm is not mode & 0777";
      owners[row[0]] = {row[1], row[2], row[3]};
    }
    return owners;
  }

  std::string rootfs_;
  std::string root_path_;
  bool capabilitySet_ = false;
  int capabilityError_ = 0;
  std::map<std::string, Row> expectedDirs_;   // path -> uid, gid, mode
  std::map<std::string, Row> expectedFiles_;  // path -> uid, gid, mode
  std::map<std::string, Row> expectedLinks_;  // path -> uid, gid
  std::map<std::string, std::string> contents_;
  // Path, name and value, one entry for each path and attribute, so hard links to one inode have
  // entries of their own.
  std::set<std::tuple<std::string, std::string, std::string>> expectedXattrs_;
  // Maps each later path of an inode to the path the walk meets first. That first path is not a
  // key.
  std::map<std::string, std::string> expectedHardLinks_;
  std::vector<std::string> warnings_;
  DbBuildSummary summary_;
};

TEST_F(MetadataTree, RecordsOwnersAndTheTwelveModeBits) {
  const std::string db = Build("fs.db");
  EXPECT_EQ(Owners(db, "dirs"), expectedDirs_);
  EXPECT_EQ(Owners(db, "files"), expectedFiles_);
  std::map<std::string, Row> links;
  for (const Row& row : Rows(db, "SELECT path, uid, gid FROM links")) {
    links[row[0]] = {row[1], row[2]};
  }
  EXPECT_EQ(links, expectedLinks_);

  // The values a real root file system cannot do without, spelt out.
  const std::map<std::string, Row> dirs = Owners(db, "dirs");
  const std::map<std::string, Row> files = Owners(db, "files");
  EXPECT_EQ(files.at("/bin/su")[2], std::to_string(04755));
  EXPECT_EQ(dirs.at("/srv"), (Row{"0", "50", std::to_string(02775)}));
  EXPECT_EQ(dirs.at("/tmp")[2], std::to_string(01777));
  EXPECT_EQ(files.at("/var/lib/service/state")[0], "1000");
  EXPECT_EQ(files.at("/var/lib/service/state")[1], "1000");
  // Rows turns numbers into text, so a mode stored as the string "2541" would pass the comparisons
  // above. Only typeof tells the two apart.
  EXPECT_EQ(Rows(db, "SELECT count(*) FROM files WHERE typeof(mode) != 'integer' OR typeof(uid) != 'integer'"),
            std::vector<Row>{{"0"}});
  EXPECT_TRUE(warnings_.empty()) << ::testing::PrintToString(warnings_);
}

TEST_F(MetadataTree, RecordsTheCarriedAttributesSortedByName) {
  const std::string db = Build("fs.db");
  std::set<std::tuple<std::string, std::string, std::string>> xattrs;
  std::map<std::string, std::vector<std::string>> namesInRowOrder;
  // Reading by rowid gives the order in which the rows were numbered, which the sortedness check
  // below relies on; the set comparison ignores order.
  for (const Row& row : Rows(db, "SELECT path, name, value, typeof(value) FROM xattrs ORDER BY rowid")) {
    xattrs.insert({row[0], row[1], row[2]});
    namesInRowOrder[row[0]].push_back(row[1]);
    EXPECT_EQ(row[3], "blob") << row[0] << " " << row[1];
  }
  EXPECT_EQ(xattrs, expectedXattrs_) << "trusted.* must be left out, the others kept byte for byte";
  for (const auto& [path, names] : namesInRowOrder) {
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << path << ": " << ::testing::PrintToString(names);
  }
}

TEST_F(MetadataTree, RecordsAFileCapabilityAsItsRawValue) {
  if (!capabilitySet_) {
    GTEST_SKIP() << "the scratch file system (" << root_
                 << ") does not take security.capability: " << std::strerror(capabilityError_);
  }
  const std::string db = Build("fs.db");
  EXPECT_EQ(Rows(db, "SELECT name, value FROM xattrs WHERE path = '/usr/bin/ping'"),
            (std::vector<Row>{{"security.capability", kCapability}}));
}

TEST_F(MetadataTree, HardLinksNameTheFirstPathAndCarryTheSameContent) {
  const std::string db = Build("fs.db");
  std::map<std::string, std::string> hardLinks;
  for (const Row& row : Rows(db, "SELECT path, file FROM hardlinks")) {
    hardLinks[row[0]] = row[1];
  }
  EXPECT_EQ(hardLinks, expectedHardLinks_);
  EXPECT_EQ(hardLinks.at("/usr/lib/triple-1"), "/usr/bin/triple-3") << "the first path in walk order";

  // Every path has a whole row of its own, so that a validator that does not
  // read hardlinks writes a correct copy.
  auto fileRow = [&db](const std::string& path) {
    std::string sql = "SELECT sha1sum, size, file, perm, uid, gid, mode FROM files WHERE path = '";
    sql += path;
    sql += "'";
    return Rows(db, sql);
  };
  for (const auto& [path, first] : expectedHardLinks_) {
    SCOPED_TRACE(path);
    const std::vector<Row> row = fileRow(path);
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row, fileRow(first));
    std::string decoded;
    ASSERT_EQ(norv::test::XzDecode(row[0][2], decoded), LZMA_STREAM_END);
    EXPECT_EQ(decoded, contents_.at(path));
    EXPECT_EQ(row[0][0], norv::test::Sha1Hex(decoded));
  }
  // The links are pair-b, triple-1 and triple-2, as the first path of a group does not count. The
  // file count, in contrast, includes all the paths, links too.
  EXPECT_EQ(summary_.hardLinks, 3u);
  EXPECT_EQ(summary_.files, expectedFiles_.size());
}

TEST_F(MetadataTree, ALargeHardLinkedFileIsCopiedWhole) {
  // Larger than the piece the copy within the database moves at a time.
  const std::string content = norv::test::Noise((size_t{3} << 20) + 17, 9);
  norv::test::WriteFile(HostPath("/bin/big"), content, 0644);
  ASSERT_EQ(::link(HostPath("/bin/big").c_str(), HostPath("/bin/big-too").c_str()), 0);
  DbBuildOptions options;
  options.memoryLimit = 1;  // the first copy goes through the temporary file
  const std::string db = Build("fs.db", options);
  const std::vector<Row> rows = Rows(db, "SELECT file FROM files WHERE path IN ('/bin/big', '/bin/big-too')");
  ASSERT_EQ(rows.size(), 2u);
  // The query has no ORDER BY and needs none, since both rows must hold identical compressed bytes
  // and either may be decoded.
  EXPECT_EQ(rows[0], rows[1]);
  std::string decoded;
  ASSERT_EQ(norv::test::XzDecode(rows[1][0], decoded), LZMA_STREAM_END);
  // EXPECT_TRUE on the comparison keeps a failure from printing two strings of 3 MiB each.
  EXPECT_TRUE(decoded == content);
}

TEST_F(MetadataTree, InADeltaAPathNewToTheBaseCarriesContentThoughItsFirstPathIsUnchanged) {
  // The base has /bin/pair-a only; the new tree adds /bin/pair-b, a further
  // path of its inode.
  ASSERT_EQ(::unlink(HostPath("/bin/pair-b").c_str()), 0);
  const std::string base = Build("base.db");
  ASSERT_EQ(::link(HostPath("/bin/pair-a").c_str(), HostPath("/bin/pair-b").c_str()), 0);
  // The options hold only a pointer to this object, so it must live until Build has returned.
  DeltaBase loaded;
  std::string error;
  ASSERT_TRUE(loaded.Load(base, error)) << error;
  DbBuildOptions options;
  options.base = &loaded;
  const std::string db = Build("delta.db", options);

  EXPECT_EQ(Rows(db, "SELECT path, file FROM hardlinks WHERE path LIKE '/bin/%' ORDER BY path"),
            (std::vector<Row>{{"/bin/pair-b", "/bin/pair-a"}}));
  // An empty value marks the file as unchanged. A NULL would have a NULL length and come back as
  // "NULL", so this also shows that the column holds an empty value and not a missing one.
  EXPECT_EQ(Rows(db, "SELECT length(file) FROM files WHERE path = '/bin/pair-a'"), std::vector<Row>{{"0"}})
      << "unchanged against the base";
  const std::vector<Row> rows = Rows(db, "SELECT file FROM files WHERE path = '/bin/pair-b'");
  ASSERT_EQ(rows.size(), 1u);
  std::string decoded;
  ASSERT_EQ(norv::test::XzDecode(rows[0][0], decoded), LZMA_STREAM_END) << "new to the base: must carry content";
  EXPECT_EQ(decoded, "pair");
  EXPECT_EQ(Rows(db, "SELECT name FROM xattrs WHERE path = '/bin/pair-b'"), (std::vector<Row>{{"user.a"}, {"user.b"}}));
}

TEST_F(MetadataTree, AllRootStoresEveryOwnerAsRootAndKeepsTheModes) {
  DbBuildOptions options;
  options.allRoot = true;
  const std::string db = Build("fs.db", options);
  // The tree has an owner or group other than root in each of these tables, such as /srv, the
  // service's state file and /home/state, so a count of zero shows the option at work.
  for (const char* table : {"dirs", "files", "links"}) {
    EXPECT_EQ(Rows(db, std::string("SELECT count(*) FROM ") + table + " WHERE uid != 0 OR gid != 0"),
              std::vector<Row>{{"0"}})
        << table;
  }
  std::map<std::string, std::string> modes;
  std::map<std::string, std::string> expectedModes;
  for (const Row& row : Rows(db, "SELECT path, mode FROM files UNION ALL SELECT path, mode FROM dirs")) {
    modes[row[0]] = row[1];
  }
  for (const auto* expected : {&expectedDirs_, &expectedFiles_}) {
    for (const auto& [path, values] : *expected) {
      expectedModes[path] = values[2];
    }
  }
  EXPECT_EQ(modes, expectedModes);
}

TEST_F(MetadataTree, DeviceTableSetsModeAndOwnerOfFileAndDirectoryLines) {
  const std::string table = Path("device_table.txt");
  norv::test::WriteFile(table,
                        "# name type mode uid gid major minor start inc count\n"
                        "/bin/su f 4711 0 0 - - - - -\n"
                        "/srv/shared/ d 2770 0 100 - - - - -\n"
                        "/dev/console c 600 0 0 5 1 - - -\n"
                        "/var/lib/service/state f 600 1000 1000 - - - - -\n"
                        "/dev/tty c 666 0 0 5 0 - - -\n"
                        "/dev/initctl p 600 0 0 - - - - -\n"
                        "/usr/lib/triple-2 f 700 5 5 - - - - -\n"
                        "/tmp f 644 0 0 - - - - -\n"
                        "/home/state f 777 0 0 - - - - -\n"
                        "/not/there f 644 0 0 - - - - -\n");
  DbBuildOptions options;
  options.allRoot = true;
  std::string error;
  ASSERT_TRUE(ReadDeviceTable(table, options.deviceTable, error)) << error;
  const std::string db = Build("fs.db", options);

  std::map<std::string, Row> files = Owners(db, "files");
  std::map<std::string, Row> dirs = Owners(db, "dirs");
  EXPECT_EQ(files.at("/bin/su"), (Row{"0", "0", std::to_string(04711)}));
  EXPECT_EQ(dirs.at("/srv/shared"), (Row{"0", "100", std::to_string(02770)}));
  EXPECT_EQ(files.at("/var/lib/service/state"), (Row{"1000", "1000", std::to_string(0600)}))
      << "the table's owner wins over --all-root";
  EXPECT_EQ(dirs.at("/var/lib/service"), (Row{"0", "0", std::to_string(0750)})) << "--all-root without a line";
  EXPECT_EQ(dirs.at("/tmp")[2], std::to_string(01777)) << "an f line does not apply to a directory";
  EXPECT_EQ(files.at("/usr/lib/triple-2"), files.at("/usr/bin/triple-3")) << "one inode has one mode and owner";

  // The ignored types first, then in walk order, then what was not found.
  const std::string at = table + ":";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {at + "4:", "c line for /dev/console and 1 more c lines: character devices"},
      {at + "7:", "p line for /dev/initctl: FIFOs"},
      {at + "10:", "/home/state: it is a symbolic link"},
      {at + "9:", "/tmp: it is a directory"},
      {at + "8:", "/usr/lib/triple-2: it is a hard link to /usr/bin/triple-3"},
      {at + "11:", "/not/there: it is not in the tree"},
  };
  // Fatal, because the loop indexes warnings_ by the positions of the expected list.
  ASSERT_EQ(warnings_.size(), expected.size()) << ::testing::PrintToString(warnings_);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(warnings_[i].rfind(expected[i].first, 0), 0u) << warnings_[i];
    EXPECT_NE(warnings_[i].find(expected[i].second), std::string::npos) << warnings_[i];
  }
}

TEST_F(MetadataTree, EntriesThatCannotBeStoredGiveOneWarningPerKind) {
  norv::test::MakeFolder(HostPath("/opt"), 0755);
  // One FIFO lies in another directory, so the count of 2 more has to cover the whole walk and not
  // a single folder.
  for (const char* name : {"/opt/fifo-a", "/opt/fifo-b", "/srv/fifo-c"}) {
    ASSERT_EQ(::mkfifo(HostPath(name).c_str(), 0600), 0) << name;
  }
  for (const char* name : {"/opt/null", "/opt/zero"}) {
    ASSERT_EQ(::mknod(HostPath(name).c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
  }
  ASSERT_EQ(::mknod(HostPath("/opt/sda").c_str(), S_IFBLK | 0660, makedev(8, 0)), 0) << std::strerror(errno);
  static_cast<void>(Build("fs.db"));
  // In the order each kind is first met: /opt/fifo-a, /opt/null, /opt/sda
  // (a folder outside the default excludes, which would take a /dev).
  EXPECT_EQ(warnings_,
            (std::vector<std::string>{
                "skipping " + HostPath("/opt/fifo-a") + " and 2 more of that kind: a FIFO cannot be stored",
                "skipping " + HostPath("/opt/null") + " and 1 more of that kind: a character device cannot be stored",
                "skipping " + HostPath("/opt/sda") + ": a block device cannot be stored",
            }));
  // Three FIFOs, two character devices and one block device: the summary counts entries, not
  // warnings.
  EXPECT_EQ(summary_.skipped, 6u);
}

TEST_F(MetadataTree, TreesThatDifferOnlyInAttributeOrderGiveTheSameBytes) {
  const std::string first = Build("first.db");
  // The second tree lies in another folder, so equal bytes also show that the source path leaves
  // no trace in the database.
  rootfs_ = Path("again");
  expectedXattrs_.clear();
  ASSERT_NO_FATAL_FAILURE(MakeTree(rootfs_, true));
  const std::string second = Build("second.db");
  // The tables are compared before the whole files, so that a difference in order shows up as
  // readable rows. The check for emptiness rules out two equal but empty results.
  EXPECT_EQ(Rows(first, "SELECT * FROM xattrs"), Rows(second, "SELECT * FROM xattrs"));
  EXPECT_EQ(Rows(first, "SELECT * FROM hardlinks"), Rows(second, "SELECT * FROM hardlinks"));
  EXPECT_FALSE(Rows(first, "SELECT * FROM hardlinks").empty());
  EXPECT_EQ(norv::test::ReadFile(first), norv::test::ReadFile(second));
}

}  // namespace
}  // namespace norv::tools
