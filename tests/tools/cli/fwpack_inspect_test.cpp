/*
 * Builds packages from a tiny tree, runs fwpack inspect on them and checks the exit status, the
 * text and the JSON. Some packages come from build, others are put together with pack so that they
 * can be short, hold a delta or carry a fourth inner file that is no database. InspectJson saves
 * each document it gets, and the first test hands them all to a Python checker at its end. The
 * other tests read the plain text output.
 */
#include <sqlite3.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/openssl_keys.h"
#include "tests/tools/db_test_support.h"

// fwpack inspect for a pipeline: the JSON document against the schema in
// docs/fwpack-inspect.md, and the inner files a device needs.
namespace norv::test {
namespace {

// The fixture is created anew for each test, so packages and saved documents do not carry over.
class FwpackInspectTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    MakeFolder(Path("root"));
    MakeFolder(Path("root/etc"));
    // The two contents are 7 and 6 bytes long, newlines included, which gives the contentBytes of
    // 13 expected in the JSON. Changing either text changes that number.
    WriteFile(Path("root/etc/hostname"), "device\n");
    WriteFile(Path("root/etc/motd"), "hello\n");
    MakeSymlink("hostname", Path("root/etc/name"));
    WriteFile(Path("validator"), "v");
    WriteFile(Path("libsqlite3.so"), "l");
  }

  // Builds the package of the tree, signed with the key stem when given.
  std::string BuildPackage(const std::string& name, const std::string& keyStem = "") {
    std::vector<std::string> args = {
        "build", "--rootfs", Path("root"),   "--validator", Path("validator"), "--sqlite", Path("libsqlite3.so"),
        "-o",    Path(name), "--allow-arch", "machine-0"};
    if (!keyStem.empty()) {
      args.insert(args.end(), {"--sign-key", PrivateKeyPath(root_, keyStem)});
    }
    const ProgramRun run = RunFwpack(args);
    // A failed build is recorded but the path is still returned, so later checks on that package
    // may fail as a consequence.
    EXPECT_EQ(run.status, 0) << run.err;
    return Path(name);
  }

  // inspect --json of the package, kept in name.json for the schema check.
  ProgramRun InspectJson(const std::string& package, const std::string& name,
                         const std::vector<std::string>& more = {}) {
    // The options in more go before the package, which is the last argument.
    std::vector<std::string> args = {"inspect", "--json"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(package);
    ProgramRun run = RunFwpack(args);
    WriteFile(Path(name + ".json"), run.out);
    // Recorded whatever the exit status was, so the documents of failing runs are checked against
    // the schema too.
    documents_.push_back(Path(name + ".json"));
    return run;
  }

  // Paths of the saved JSON documents, in the order of the InspectJson calls.
  std::vector<std::string> documents_;
};

TEST_F(FwpackInspectTest, JsonFollowsTheSchemaForEveryKindOfPackage) {
  // The key pair must exist before the signed package is built, and the public half is needed
  // again when that package is inspected.
  ASSERT_TRUE(MakeKeyPair(root_, kEd25519, "key"));
  const std::string full = BuildPackage("udfull");
  const std::string signedPackage = BuildPackage("udsigned", "key");

  // A delta database: the same rows (/etc, two files, a link) and a
  // delta_base table.
  ASSERT_EQ(RunFwpack({"db", Path("root"), "-o", Path("delta.db")}).status, 0);
  // The table is added to an ordinary full database. As the rows stay the same, the delta_base
  // table is what makes inspect report the kind as delta.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(Path("delta.db").c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE delta_base (sha256 TEXT NOT NULL); INSERT INTO delta_base VALUES ('00');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Each statement has been committed by now; closing releases the file before pack reads it.
  sqlite3_close(db);
  WriteFile(Path("empty"), "");
  const std::string delta = Path("uddelta");
  // Inner files are numbered from 0 in argument order, so the two empty files, the validator and
  // the library take 0 to 3 and the database becomes number 4.
  ASSERT_EQ(RunFwpack({"pack", "-o", delta, Path("empty"), Path("empty"), Path("validator"), Path("libsqlite3.so"),
                       Path("delta.db")})
                .status,
            0);
  const std::string one = Path("udone");
  ASSERT_EQ(RunFwpack({"pack", "-o", one, Path("validator")}).status, 0);
  // Inner file 4's payload damaged: its MD5 fails.
  std::string bytes = ReadFile(full);
  // Flipping one bit always changes the byte and keeps the length, so the package still has its
  // layout and only the checksum disagrees.
  bytes[bytes.size() - 10] = static_cast<char>(bytes[bytes.size() - 10] ^ 1);
  WriteFile(Path("uddamaged"), bytes);

  const ProgramRun fullRun = InspectJson(full, "full");
  EXPECT_EQ(fullRun.status, 0) << fullRun.err;
  // The single directory is /etc, so the root of the tree is not counted; the files are hostname
  // and motd, and the link is name.
  EXPECT_NE(fullRun.out.find(R"("database":{"kind":"full","directories":1,"files":2,"links":1,"contentBytes":13})"),
            std::string::npos)
      << fullRun.out;
  EXPECT_NE(fullRun.out.find(R"("deviceAccepts":true,"deviceProblem":null)"), std::string::npos) << fullRun.out;
  EXPECT_NE(fullRun.out.find(R"("signature":null)"), std::string::npos) << fullRun.out;
  EXPECT_NE(fullRun.out.find(R"("index":4,)"), std::string::npos) << fullRun.out;
  EXPECT_NE(fullRun.out.find(R"("role":"database")"), std::string::npos) << fullRun.out;

  // Signatures have three outcomes here: the unsigned package gives a null signature, this one
  // verifies with its key, and without a key verifies is null, meaning not checked rather than
  // failed.
  const ProgramRun signedRun = InspectJson(signedPackage, "signed", {"--key", PublicKeyPath(root_, "key")});
  EXPECT_EQ(signedRun.status, 0) << signedRun.err;
  EXPECT_NE(signedRun.out.find(R"("damaged":false,)"), std::string::npos) << signedRun.out;
  EXPECT_NE(signedRun.out.find(R"("verifies":true,"reason":null)"), std::string::npos) << signedRun.out;
  const ProgramRun unchecked = InspectJson(signedPackage, "unchecked");
  EXPECT_NE(unchecked.out.find(R"("verifies":null)"), std::string::npos) << unchecked.out;

  const ProgramRun deltaRun = InspectJson(delta, "delta");
  EXPECT_EQ(deltaRun.status, 0) << deltaRun.err;
  EXPECT_NE(deltaRun.out.find(R"("kind":"delta")"), std::string::npos) << deltaRun.out;

  const ProgramRun oneRun = InspectJson(one, "one");
  EXPECT_EQ(oneRun.status, 0) << oneRun.err;
  // Valid and accepted by a device are separate answers: a package with a single inner file is
  // well formed, so the status is 0, yet deviceAccepts is false.
  EXPECT_NE(oneRun.out.find(R"("valid":true,"error":null,"deviceAccepts":false,"deviceProblem":"a device rejects it)"),
            std::string::npos)
      << oneRun.out;
  EXPECT_NE(oneRun.out.find(R"("database":null,"databaseError":"the package has no inner file 4")"), std::string::npos)
      << oneRun.out;

  const ProgramRun damaged = InspectJson(Path("uddamaged"), "damaged");
  EXPECT_EQ(damaged.status, 1);
  EXPECT_EQ(damaged.err, "fwpack inspect: inner file 4 (database): MD5 check failed\n");
  EXPECT_NE(damaged.out.find(R"("valid":false,"error":"inner file 4 (database): MD5 check failed")"), std::string::npos)
      << damaged.out;
  // Inner files that failed their check must not be listed, so index 4 is absent here although the
  // full package shows it.
  EXPECT_EQ(damaged.out.find(R"("index":4,)"), std::string::npos) << "the damaged inner file was listed as verified";

  // Nothing was written under this name. Inspect must still print a complete document, with a null
  // header and no inner files, because a pipeline parses the output even on failure.
  const ProgramRun missing = InspectJson(Path("udmissing"), "missing");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find(R"("header":null,"innerFiles":[])"), std::string::npos) << missing.out;

  // The first three entries are the interpreter, the script and the page that holds the schema;
  // they are used again below. The seven saved documents follow.
  std::vector<std::string> check = {"/usr/bin/python3", FW_SOURCE_DIR "/tests/tools/check_json_schema.py",
                                    FW_SOURCE_DIR "/docs/fwpack-inspect.md"};
  check.insert(check.end(), documents_.begin(), documents_.end());
  const ProgramRun schema = RunProgram(check, root_);
  EXPECT_EQ(schema.status, 0) << schema.out << schema.err;
  // The checker prints nothing when all documents conform.
  EXPECT_EQ(schema.out, "");

  // The checker itself finds a document that breaks the schema.
  WriteFile(Path("broken.json"), R"({"package": "x", "valid": "yes"})");
  // Without this run, a checker that accepted everything would pass unnoticed. The document lacks
  // a required member and has a string where a boolean belongs, and both faults must be reported
  // in one run.
  const ProgramRun broken = RunProgram({check[0], check[1], check[2], Path("broken.json")}, root_);
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.out.find("lacks innerFiles"), std::string::npos) << broken.out;
  EXPECT_NE(broken.out.find("'yes' is not boolean"), std::string::npos) << broken.out;
}

TEST_F(FwpackInspectTest, TextNamesTheFailingInnerFileAndWhatADeviceLacks) {
  const std::string full = BuildPackage("udfull");
  std::string bytes = ReadFile(full);
  bytes[bytes.size() - 10] = static_cast<char>(bytes[bytes.size() - 10] ^ 1);
  WriteFile(Path("uddamaged"), bytes);
  const ProgramRun damaged = RunFwpack({"inspect", Path("uddamaged")});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_EQ(damaged.err, "fwpack inspect: inner file 4 (database): MD5 check failed\n");
  // Files 0 to 3 pass before the check of number 4 fails, which makes four verified.
  EXPECT_NE(damaged.out.find("Inner files verified: 4\n"), std::string::npos) << damaged.out;

  const ProgramRun whole = RunFwpack({"inspect", full});
  EXPECT_EQ(whole.status, 0) << whole.err;
  // The Device line appears only when there is a problem to tell, so it must be missing for a
  // complete package.
  EXPECT_EQ(whole.out.find("Device:"), std::string::npos) << whole.out;

  // One inner file is far too few, and four is just one short of the five that build produces.
  for (size_t count : {1u, 4u}) {
    std::vector<std::string> args = {"pack", "-o", Path("udshort")};
    for (size_t i = 0; i < count; ++i) {
      args.push_back(Path("validator"));
    }
    ASSERT_EQ(RunFwpack(args).status, 0);
    const ProgramRun shortRun = RunFwpack({"inspect", Path("udshort")});
    EXPECT_EQ(shortRun.status, 0) << shortRun.err;  // a valid package, which a device still rejects
    // The expected text stops at "inner file", so it matches both the singular for 1 and a plural
    // for 4.
    EXPECT_NE(shortRun.out.find("Device: a device rejects it: it has " + std::to_string(count) + " inner file"),
              std::string::npos)
        << shortRun.out;
  }
}

// Inner file 4 is whatever the package carries: inspect tells what it is,
// and stops at the first bytes of a file that is no database.
TEST_F(FwpackInspectTest, TellsWhatInnerFileFourHolds) {
  // A real database supplies both the good case and the one that is cut short.
  ASSERT_EQ(RunFwpack({"db", Path("root"), "-o", Path("fs.db")}).status, 0);
  const std::string database = ReadFile(Path("fs.db"));
  // An SQLite header is 100 bytes long, so the cut database is recognised by its first bytes but
  // cannot be read any further. The one-byte file is shorter than any header, and the megabyte of
  // text has the length but not the right start.
  const struct {
    const char* name;
    std::string content;
    std::string line;  // the Database line, after the package's path
  } cases[] = {
      {"one byte", "v", " (inner file 4): not an SQLite database)"},
      {"a large file of text", std::string(1 << 20, 'x'), " (inner file 4): not an SQLite database)"},
      {"a database cut after its header", database.substr(0, 100), " (inner file 4): not a readable package database"},
      {"a database", database, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Path("inner4"), c.content);
    ASSERT_EQ(RunFwpack({"pack", "-o", Path("udpkg"), Path("validator"), Path("validator"), Path("validator"),
                         Path("libsqlite3.so"), Path("inner4")})
                  .status,
              0);
    const ProgramRun run = RunFwpack({"inspect", Path("udpkg")});
    // The status is 0 in every case: a fourth inner file that is no database does not make the
    // package invalid.
    EXPECT_EQ(run.status, 0) << run.err;
    // An empty line marks the case in which the database is readable and its kind is known.
    if (c.line.empty()) {
      EXPECT_NE(run.out.find("\nDatabase: full (every file carries its content)\n"), std::string::npos) << run.out;
    } else {
      // The leading newline ties the match to the start of a line, and the package's path must
      // come right after the bracket.
      EXPECT_NE(run.out.find("\nDatabase: unknown (" + Path("udpkg") + c.line), std::string::npos) << run.out;
    }
  }
}

}  // namespace
}  // namespace norv::test
