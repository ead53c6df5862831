// treemend's command line: what is refused with the usage and status 2,
// what prints and ends, and what is left to the device run's own handling.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "common/version.h"
#include "format/format_names.h"
#include "tests/validator/test_support.h"
#include "validator/database_format.h"
#include "validator/package_database.h"
#include "validator/treemend_main.h"
#include "validator/treemend_options.h"

namespace norv::upgrader::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

TEST(TreemendOptionsTest, MisuseIsRefusedWithTheUsage) {
  Scratch scratch;
  const std::string db = scratch / "filesystem.db";
  { TestDb rows(db); }
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--bogus", db}, "unknown option '--bogus'"},
      {{"-x", db}, "unknown option '-x'"},
      {{db, "--bogus"}, "unknown option '--bogus'"},  // options anywhere before "--"
      {{"--check", "--check", db}, "option '--check' given more than once"},
      {{"--check", "--json", "--json", db}, "option '--json' given more than once"},
      {{"--result-file", "a", "--result-file=b", db}, "option '--result-file' given more than once"},
      {{"--check"}, "missing database"},
      {{"--check", db, db}, "unexpected argument '" + db + "'"},
      {{"--result-file", "r.json"}, "missing database"},
      {{db, "--result-file"}, "option '--result-file' needs a value"},
      {{"--result-file=", db}, "option '--result-file' needs a file name"},
      {{"--check=yes", db}, "option '--check' takes no value"},
      {{"--json", db}, "--json needs --check"},
      {{"--check", "--result-file", "r.json", db}, "--result-file is for a repair, not for --check"},
      {{"--chec", db}, "unknown option '--chec'"},  // no abbreviations
      {{"--formats", "--formats"}, "option '--formats' given more than once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    LogCapture log;
    std::vector<std::string> args = {"/tmp/treemend"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = TreemendMain(args);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 2);
    EXPECT_EQ(out, "");
    EXPECT_THAT(err, StartsWith("/tmp/treemend: " + c.error + "\nUsage: /tmp/treemend "));
    EXPECT_THAT(log.Lines(), IsEmpty());  // nothing started
    EXPECT_THAT(ListFolder(scratch.Path()), ElementsAre("filesystem.db"));
  }
}

TEST(TreemendOptionsTest, HelpAndVersionPrintAndEnd) {
  const struct {
    std::vector<std::string> args;
    std::string start;
  } cases[] = {
      {{"--help"}, "Usage: treemend [--result-file FILE] DATABASE\n"},
      {{"-h"}, "Usage: treemend [--result-file FILE] DATABASE\n"},
      {{"--check", "--help", "/nowhere.db"}, "Usage: treemend [--result-file FILE] DATABASE\n"},
      {{"--version"}, std::string("treemend ") + kProductVersion + "\n"},
      {{"--formats"}, "plain\nmarked-1\nmarked-2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    LogCapture log;
    std::vector<std::string> args = {"treemend"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ::testing::internal::CaptureStdout();
    const int status = TreemendMain(args);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
    EXPECT_THAT(out, StartsWith(c.start));
    EXPECT_THAT(log.Lines(), IsEmpty());
  }
  TreemendOptions options;
  std::string error;
  ASSERT_TRUE(ParseTreemendOptions({"--version"}, options, error));
  EXPECT_THAT(std::string(kProductVersion), ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
}

// The list --formats prints is what the validator reads: every database
// whose format it names is read, and no other.
TEST(TreemendOptionsTest, FormatsListsExactlyTheFormatsRead) {
  const struct {
    int32_t applicationId;
    int32_t userVersion;
  } cases[] = {
      {0, 0},
      {0x12345678, 1},
      {format::kApplicationId, 0},
      {format::kApplicationId, 1},
      {format::kApplicationId, 2},
      {format::kApplicationId, 3},
      {format::kApplicationId, -1},
  };
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(TreemendMain({"treemend", "--formats"}), 0);
  const std::string listed = ::testing::internal::GetCapturedStdout();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.applicationId) + " " + std::to_string(c.userVersion));
    Scratch scratch;
    const std::string db = scratch / "filesystem.db";
    {
      TestDb rows(db);
      rows.Exec("PRAGMA application_id = " + std::to_string(c.applicationId) +
                "; PRAGMA user_version = " + std::to_string(c.userVersion) + ";");
    }
    Connection connection;
    ASSERT_TRUE(OpenPackageDatabase(db, connection));
    DatabaseFormat kind = DatabaseFormat::kPlain;
    std::string why;
    const bool read = ReadDatabaseFormat(connection.get(), kind, why);
    const std::string name = format::DatabaseFormatName(c.applicationId, c.userVersion);
    EXPECT_EQ(("\n" + listed).find("\n" + name + "\n") != std::string::npos, read) << name << " in\n" << listed;
  }
}

// "--" ends the options: what follows is the database, even when it looks
// like an option, and the run is the device's.
TEST(TreemendOptionsTest, DoubleDashEndsTheOptions) {
  TreemendOptions options;
  std::string error;
  // The second "--json" position makes it an operand, so the json flag must stay false.
  ASSERT_TRUE(ParseTreemendOptions({"--check", "--", "--json"}, options, error)) << error;
  EXPECT_TRUE(options.check);
  EXPECT_FALSE(options.json);
  EXPECT_THAT(options.operands, ElementsAre("--json"));

  // The same options object is used again. The parser has to reset it, or check and the operand
  // "--json" from the call before would still be there. A bare "--" does not count as an option.
  ASSERT_TRUE(ParseTreemendOptions({"--", "-db"}, options, error)) << error;
  EXPECT_FALSE(options.anyOption);
  EXPECT_THAT(options.operands, ElementsAre("-db"));

  // The value after "=" is taken as it stands. This call only parses, so the path need not exist.
  ASSERT_TRUE(ParseTreemendOptions({"--result-file=/run/r.json", "db"}, options, error)) << error;
  EXPECT_EQ(options.resultFile, "/run/r.json");
  EXPECT_THAT(options.operands, ElementsAre("db"));

  LogCapture log;
  ::testing::internal::CaptureStdout();
  // "--check" is looked up as a database file in the working directory, where none is expected.
  // The result is the device run's status 1 and log, not the usage with status 2.
  EXPECT_EQ(TreemendMain({"treemend", "--", "--check"}), 1);
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_THAT(log.Lines(), ElementsAre(LogLine{LOG_INFO, "FSUpg: V0.0.1: FS Upgrader started\n"},
                                       LogLine{LOG_ERR, "Unable to find database\n"}));
}

// Without options the command line is read as the device has always read
// it: no database is a logged failure with status 1, and further arguments
// are ignored.
TEST(TreemendOptionsTest, DeviceCommandLineIsUnchanged) {
  TreemendOptions options;
  std::string error;
  // An empty command line is no parse error; the missing database is left for TreemendMain to log.
  ASSERT_TRUE(ParseTreemendOptions({}, options, error)) << error;
  EXPECT_FALSE(options.anyOption);
  // The parser keeps the surplus arguments as operands, and a lone "-" is one of them, not an
  // option. With "--check" a second operand would be refused.
  ASSERT_TRUE(ParseTreemendOptions({"/tmp/filesystem.db", "extra", "-"}, options, error)) << error;
  EXPECT_FALSE(options.anyOption);
  EXPECT_THAT(options.operands, ElementsAre("/tmp/filesystem.db", "extra", "-"));
}

}  // namespace
}  // namespace norv::upgrader::test
