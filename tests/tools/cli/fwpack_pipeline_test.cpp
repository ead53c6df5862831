/*
 * Runs the fwpack commands the way a build script would and checks exit status, standard error and
 * what is left on disk. The fixture lays out a one-file root file system, an empty output folder
 * and two bare ELF headers that pass for the validator and the library; Build turns these into a
 * valid command line and With appends the options under test. Status 0 means success, 1 a run that
 * failed and 2 a wrong call. Most tests call fwpack inside the test process. The full-disk test
 * forks, so that its mount stays private, and the interrupt test executes the built program, so
 * that it can be sent real signals.
 */
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/fdio.h"
#include "common/version.h"
#include "tests/tools/db_test_support.h"
#include "tools/cli/fwpack_main.h"

// fwpack as a build pipeline uses it: strict option parsing, --version,
// output checks before the work, a full disk, interrupts, progress in a
// log, and the check of the binaries a package carries for the device.
namespace norv::tools {
namespace {

using norv::test::ProgramRun;

using norv::test::ElfHeader;

// A bare ELF header is enough for a build to accept these files: the "ARM" case below expects
// status 0 and no warning. The program and the library differ only in the ELF type, ET_EXEC
// against ET_DYN.
const std::string kArmProgram = ElfHeader(ELFCLASS32, ELFDATA2LSB, ET_EXEC, EM_ARM);
const std::string kArmLibrary = ElfHeader(ELFCLASS32, ELFDATA2LSB, ET_DYN, EM_ARM);

class FwpackPipelineTest : public norv::test::ScratchTest {
 protected:
  // The tree holds exactly one regular file, etc/hostname. The progress test counts on that when
  // it expects 601 files after adding 600, so a file added here changes its numbers.
  void SetUp() override {
    ScratchTest::SetUp();
    rootfs_ = Path("root");
    norv::test::MakeFolder(rootfs_);
    norv::test::MakeFolder(rootfs_ + "/etc");
    norv::test::WriteFile(rootfs_ + "/etc/hostname", "device\n");
    norv::test::MakeFolder(Path("out"));
    norv::test::WriteFile(Path("validator"), kArmProgram);
    norv::test::WriteFile(Path("libsqlite3.so"), kArmLibrary);
  }

  static ProgramRun Run(const std::vector<std::string>& args) { return norv::test::RunFwpack(args); }

  // Gives the arguments of a valid build and runs nothing. Each option appears once, so appending
  // one of them again with With makes a "given twice" case. The output comes last, which leaves
  // the end free for further options or operands.
  std::vector<std::string> Build(const std::string& output) const {
    return {"build", "--rootfs", rootfs_, "--validator", Path("validator"), "--sqlite", Path("libsqlite3.so"),
            "-o",    output};
  }

  std::string rootfs_;
};

// Takes args by value, so the caller's list stays as it was and one base command line can serve
// many cases.
std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// A wrong call must be refused by the parser with the option named, whichever command it was given
// to. The same faults are therefore repeated across commands instead of being tried on one of
// them.
TEST_F(FwpackPipelineTest, EveryCommandParsesItsOptionsTheSameWay) {
  norv::test::WriteFile(Path("pkg"), "x");
  const std::string db = Path("out/fs.db");
  const std::vector<std::string> build = Build(Path("out/pkg"));
  const struct {
    std::vector<std::string> args;
    // Text expected in the error. It names the option as spelled at its second use and without a
    // joined value: -o followed by --output gives "--output given twice", and --xz-preset=2 is
    // reported as --xz-preset. The word "missing" is a marker, compared as a whole in the loop,
    // for the one case that parses well and fails later.
    const char* message;
  } cases[] = {
      // An option given twice is refused, not silently replaced.
      {{"db", rootfs_, "-o", db, "--output", db}, "--output given twice"},
      {{"db", rootfs_, "-o", db, "--xz-preset", "1", "--xz-preset=2"}, "--xz-preset given twice"},
      {{"db", rootfs_, "-o", db, "--quiet", "--quiet"}, "--quiet given twice"},
      {With(build, {"-o", db}), "-o given twice"},
      {With(build, {"--rootfs", rootfs_}), "--rootfs given twice"},
      {With(build, {"--strict", "--strict"}), "--strict given twice"},
      {{"pack", "-o", db, "-o", db, "file"}, "-o given twice"},
      {{"inspect", "--progress", "--progress", "pkg"}, "--progress given twice"},
      {{"extract", "--progress", "--progress", "pkg", "0", "out"}, "--progress given twice"},
      {{"sign", "--key", "a", "--key", "b", "pkg"}, "--key given twice"},
      {{"sign", "--key", "a", "--version", "1", "--version", "2", "pkg"}, "--version given twice"},
      // A flag takes no joined value.
      {{"db", rootfs_, "-o", db, "--quiet=yes"}, "--quiet takes no value"},
      {{"inspect", "--progress=1", "pkg"}, "--progress takes no value"},
      {{"extract", "--progress=1", "pkg", "0", "out"}, "--progress takes no value"},
      {With(build, {"--strict=1"}), "--strict takes no value"},
      // Unknown options and missing values.
      {{"db", rootfs_, "-o", db, "-q"}, "unknown option -q"},
      {With(build, {"--allow-arch"}), "--allow-arch needs"},
      {{"verify", "pkg", "--key"}, "--key needs"},
      {{"sign", "pkg", "--key"}, "--key needs"},
      {{"inspect", "pkg", "--key"}, "--key needs"},
      // "--" ends the options everywhere: what follows is an operand.
      {{"db", "-o", db, "--", "-o"}, "missing"},  // "-o" became ROOTFS; the tree does not exist
      {With(build, {"--", "--quiet"}), "unexpected argument --quiet"},
      {{"pack", "-o", db, "--"}, "no inner files given"},
      {{"inspect", "--", "--progress", "pkg"}, "expects one PKG"},
      {{"verify", "--key", "k", "--", "--key", "pkg"}, "expects one PKG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProgramRun result = Run(c.args);
    if (std::string(c.message) == "missing") {
      // ROOTFS "-o" is no folder: a failure of the run, not of the call.
      EXPECT_EQ(result.status, 1);
      // Naming -o as the root file system proves that the word after "--" was taken as an operand
      // and not as a second output option.
      EXPECT_NE(result.err.find("root file system -o"), std::string::npos) << result.err;
      continue;
    }
    norv::test::ExpectUsageError(result, c.message);
  }
  // Neither the refused calls nor the run that failed may have created an output or left anything
  // beside it.
  EXPECT_TRUE(norv::test::ListFolder(Path("out")).empty());
}

// The runs depend on each other: db writes the file that pack wraps, and pack writes the package
// that verify is given. If one fails, look at it before the later ones.
TEST_F(FwpackPipelineTest, JoinedValuesAndRepeatableKeysAreAccepted) {
  const ProgramRun db = Run({"db", rootfs_, "--output=" + Path("out/fs.db"), "--xz-preset=0", "--quiet"});
  EXPECT_EQ(db.status, 0) << db.err;
  const ProgramRun pack = Run({"pack", "-o", Path("out/pkg"), "--", Path("out/fs.db")});
  EXPECT_EQ(pack.status, 0) << pack.err;
  // --key is a list: given twice it is read twice (and the keys do not exist).
  const ProgramRun verify = Run({"verify", "--key=" + Path("k1"), "--key", Path("k2"), Path("out/pkg")});
  // Status 1 and not 2 shows that the parser accepted both keys and that the run then failed on
  // them. Finding k1 in the message shows the first key was kept: had the second replaced it, k1
  // would not be named.
  EXPECT_EQ(verify.status, 1);
  EXPECT_NE(verify.err.find(Path("k1")), std::string::npos) << verify.err;
}

TEST_F(FwpackPipelineTest, VersionAndHelpForACommand) {
  const std::string version = std::string("fwpack ") + kProductVersion + "\n";
  // Several of these calls lack required arguments, such as the ROOTFS of db or the inner files of
  // pack. The version must still be printed with status 0, so the request has to win over the
  // complaint about what is missing.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--version"},
                                                                                    {"db", "--version"},
                                                                                    {"pack", "-o", "x", "--version"},
                                                                                    {"build", "--version"},
                                                                                    {"sign", "--version"},
                                                                                    {"inspect", "--version"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ProgramRun result = Run(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, version);
    EXPECT_EQ(result.err, "");
  }
  // sign's own --version N is still the signed version.
  const ProgramRun sign = Run({"sign", "--version", "3", Path("pkg")});
  // Had --version been read as a request for the tool's version, the status would be 0. The
  // complaint about the key shows that 3 was consumed as the option's value.
  EXPECT_EQ(sign.status, 2);
  EXPECT_NE(sign.err.find("missing --key"), std::string::npos) << sign.err;

  for (const char* command : {"build", "db", "pack", "inspect", "extract", "sign", "verify"}) {
    const ProgramRun help = Run({"help", command});
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_EQ(help.out, Run({command, "--help"}).out) << command;
    // rfind with position 0 can match only at the start of the text, so this is a prefix test. The
    // same idiom is used further down for names and progress lines.
    EXPECT_EQ(help.out.rfind(std::string("Usage: fwpack ") + command, 0), 0u) << help.out;
  }
  // Asking for help on an unknown command is a wrong call: the message goes to standard error, and
  // standard output stays empty so that a script reading it gets no text.
  const ProgramRun unknown = Run({"help", "unpack"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_NE(unknown.err.find("unknown command 'unpack'"), std::string::npos) << unknown.err;
}

// The checks come before the walk: the tree holds a file the walk refuses,
// so a check made only after it would report that file instead.
TEST_F(FwpackPipelineTest, OutputPathsAreCheckedBeforeTheTreeIsWalked) {
  const std::string huge = rootfs_ + "/etc/huge";
  {
    const int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate sets the length to 2^32 = 4294967296 bytes without writing data, so the file takes
    // almost no room where sparse files work. The result is kept in a variable so that the
    // descriptor is closed before the skip below returns from the test.
    const bool sparse = ::ftruncate(fd, off_t{1} << 32) == 0;
    ::close(fd);
    if (!sparse) {
      GTEST_SKIP() << "the scratch file system cannot hold a sparse 4 GiB file";
    }
  }
  norv::test::MakeFolder(Path("out/folder"));
  norv::test::WriteFile(Path("plain"), "x");
  const struct {
    std::string output;
    const char* message;
  } cases[] = {
      {Path("out/folder"), "it is a directory"},
      {Path("out/folder/"), "it names a directory"},
      {Path("missing/pkg"), "No such file or directory"},
      {Path("plain/pkg"), "Not a directory"},
  };
  // Both commands that walk the tree are tried with each path, as each has to make the check
  // before its own walk.
  for (const auto& c : cases) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"db", rootfs_, "-o", c.output}, Build(c.output)}) {
      SCOPED_TRACE(::testing::PrintToString(args));
      const ProgramRun result = Run(args);
      EXPECT_EQ(result.status, 1);
      // Messages starting with 'i' speak of the output path itself; the others are system errors
      // about its folder and get that folder put in front. For missing/pkg the text ends in
      // "cannot write .../missing/pkg: folder .../missing: No such file or directory". A new case
      // whose message starts with 'i' would take the first form.
      EXPECT_EQ(result.err,
                "fwpack " + args[0] + ": cannot write " + c.output + ": " +
                    (c.message[0] == 'i' ? std::string() : "folder " + norv::io::DirectoryOf(c.output) + ": ") +
                    c.message + "\n");
      EXPECT_EQ(result.err.find(huge), std::string::npos);
    }
  }
  // Only the folder made by this test remains, so no output and no temporary was created before
  // the path was refused.
  EXPECT_EQ(norv::test::ListFolder(Path("out")), std::vector<std::string>{"folder"});
}

// Runs fwpack's commands in a child that has its own mount namespace with a
// 64 KiB tmpfs at folder; the child's status, and its standard error.
ProgramRun RunOnTinyDisk(const std::vector<std::string>& args, const std::string& folder) {
  ProgramRun run;
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) {
    return run;
  }
  // If fork fails, the parent closes the only write end, reads end of file at once and returns
  // with the status left at its initial value.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    // The mounts are made private before the tmpfs is added; with shared propagation it would also
    // appear in the parent's namespace. Each step needs privileges the test may lack, and status
    // 99 tells the caller to skip.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0) {
      ::_exit(99);
    }
    std::ostringstream out;
    std::ostringstream err;
    Console console{out, err, false};
    const int status = FwpackMain(args, console);
    const std::string text = err.str();
    // The child leaves with _exit, so it neither runs the test program's exit handlers nor flushes
    // buffers copied from the parent. Status 98 marks an error text that did not get through the
    // pipe whole.
    const ssize_t written = ::write(pipeFds[1], text.data(), text.size());
    ::_exit(written == static_cast<ssize_t>(text.size()) ? status : 98);
  }
  ::close(pipeFds[1]);
  char buffer[4096];
  ssize_t got = 0;
  // Reading ends when the last write end closes, which is why the parent closed its own copy
  // first. The pipe is drained before waitpid: the other way round, a child with more text than
  // the pipe holds would block while the parent waits for it.
  while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
    run.err.append(buffer, static_cast<size_t>(got));
  }
  ::close(pipeFds[0]);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
  }
  return run;
}

TEST_F(FwpackPipelineTest, AFullDiskIsReportedForTheOutput) {
  // Noise does not compress: the database cannot fit in 64 KiB.
  for (int i = 0; i < 4; ++i) {
    // Four files of 40000 bytes make 160000 bytes of noise, more than twice the 65536 the tmpfs
    // can hold.
    norv::test::WriteFile(rootfs_ + "/etc/noise" + std::to_string(i), norv::test::Noise(40000, i + 1));
  }
  const std::string tiny = Path("tiny");
  norv::test::MakeFolder(tiny);
  const std::string pkg = tiny + "/pkg";
  const std::vector<std::string> cases[] = {{"db", rootfs_, "-o", tiny + "/fs.db", "--xz-preset", "0"}, Build(pkg)};
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ProgramRun result = RunOnTinyDisk(args, tiny);
    if (result.status == 99) {
      GTEST_SKIP() << "no private mount namespace with a tmpfs here";
    }
    EXPECT_EQ(result.status, 1);
    const std::string output = args[0] == "db" ? tiny + "/fs.db" : pkg;
    // The whole text is compared, so the error must name the output the user asked for and not a
    // temporary file, and no second message may follow.
    EXPECT_EQ(result.err, "fwpack " + args[0] + ": cannot write " + output + ": No space left on device\n");
    EXPECT_TRUE(norv::test::ListFolder(tiny).empty());  // the tmpfs is gone with the child: the folder under it
  }
}

// Names in folder and, one level down, in the hidden folders there.
std::vector<std::string> Leftovers(const std::string& folder) {
  std::vector<std::string> names;
  for (const std::string& name : norv::test::ListFolder(folder)) {
    names.push_back(name);
    std::string path = folder;
    path += "/";
    path += name;
    struct stat st {};
    if (name[0] == '.' && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      for (const std::string& inner : norv::test::ListFolder(path)) {
        std::string entry = name;
        entry += '/';
        entry += inner;
        names.push_back(entry);
      }
    }
  }
  return names;
}

// The program is stopped mid-build: its standard error is a pipe that is
// already full, so the first warning (a FIFO in the tree) blocks it with its
// temporaries made. The interrupt must remove them all.
TEST_F(FwpackPipelineTest, AnInterruptRemovesTheTemporaries) {
  norv::test::WriteFile(rootfs_ + "/etc/a", "a");
  ASSERT_EQ(::mkfifo((rootfs_ + "/etc/z-fifo").c_str(), 0600), 0);
  const struct {
    std::vector<std::string> args;
    int signal;
    // Beginning of the hidden name that appears in the output folder while the build runs, made of
    // a dot, the output's name and another dot.
    const char* temporary;  // what shows the build is under way
  } cases[] = {
      {{"db", rootfs_, "-o", Path("out/fs.db")}, SIGINT, ".fs.db."},
      {Build(Path("out/pkg")), SIGTERM, ".pkg."},
      {Build(Path("out/pkg")), SIGINT, ".pkg."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    int errPipe[2];
    // Close-on-exec keeps the child's inherited copies of both ends from surviving execv. The copy
    // that dup2 puts on standard error does not carry the flag and stays open.
    ASSERT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
    ASSERT_GT(::fcntl(errPipe[1], F_SETPIPE_SZ, 4096), 0);
    // The kernel may round the requested 4096 bytes up, so the real capacity is asked for. Exactly
    // that many bytes are written: fewer would let the warning through, and one more would block
    // the test itself, since nobody reads the pipe.
    const std::string fill(static_cast<size_t>(::fcntl(errPipe[1], F_GETPIPE_SZ)), 'x');
    ASSERT_EQ(::write(errPipe[1], fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
    const pid_t pid = ::fork();
    // The alarm survives execv, so a program that hangs is ended after 60 seconds and the waitpid
    // below returns. Status 127 is reached only if execv fails.
    if (pid == 0) {
      ::dup2(errPipe[1], STDERR_FILENO);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::alarm(60);
      // execv wants writable, null-terminated words, so the arguments are copied. The pointers
      // refer into words, which must not change once they have been taken.
      std::vector<std::string> words = c.args;
      words.insert(words.begin(), FW_TEST_FWPACK);
      std::vector<char*> argv;
      argv.reserve(words.size() + 1);
      for (std::string& word : words) {
        argv.push_back(word.data());
      }
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(errPipe[1]);
    // This has to hold before the kill below: a pid of -1 would send the signal to every process
    // the user may signal.
    ASSERT_GT(pid, 0);
    // Until the build's first temporary shows (at most a minute: a hang fails).
    bool started = false;
    for (int i = 0; i < 6000 && !started; ++i) {
      for (const std::string& name : Leftovers(Path("out"))) {
        started = started || name.rfind(c.temporary, 0) == 0;
      }
      if (!started) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    // A plain expectation and not an assertion, so that the program is still signalled and reaped
    // when the build never showed its temporary.
    EXPECT_TRUE(started) << ::testing::PrintToString(Leftovers(Path("out")));
    ASSERT_EQ(::kill(pid, c.signal), 0);
    // The read end stays open until the program has been reaped. Closing it earlier would wake the
    // blocked write with a broken pipe, and the program could end for that reason instead of the
    // signal.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(errPipe[0]);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by the signal itself";
    if (WIFEXITED(status)) {
      // The program must catch the signal, clean up and exit by itself with the shell's
      // convention: 130 for SIGINT (2) and 143 for SIGTERM (15).
      EXPECT_EQ(WEXITSTATUS(status), 128 + c.signal);
    }
    // A leftover would also make the next case stop its program too early.
    ASSERT_TRUE(Leftovers(Path("out")).empty()) << ::testing::PrintToString(Leftovers(Path("out")));
  }
}

TEST_F(FwpackPipelineTest, ProgressInALogIsOneLinePerReport) {
  for (int i = 0; i < 600; ++i) {
    norv::test::WriteFile(rootfs_ + "/etc/f" + std::to_string(i), "content " + std::to_string(i));
  }
  // The variable is set in the test process itself, where the commands run. All three runs come
  // before it is unset and the assertions after, so a failed assertion cannot leave it set for
  // later tests.
  ASSERT_EQ(::setenv("FWPACK_PROGRESS_INTERVAL", "0", 1), 0);
  const ProgramRun logged = Run({"db", rootfs_, "-o", Path("out/fs.db")});
  const ProgramRun quiet = Run({"db", rootfs_, "-o", Path("out/quiet.db"), "--quiet"});
  const ProgramRun build = Run(With(Build(Path("out/pkg")), {"--quiet"}));
  ::unsetenv("FWPACK_PROGRESS_INTERVAL");
  ASSERT_EQ(logged.status, 0) << logged.err;
  const std::regex line("fwpack db: progress: [0-9]+ files, [0-9]+ bytes, [0-9]+ s elapsed(, done)?");
  const std::vector<std::string> lines = norv::test::Lines(logged.err);
  // The 600 files made here and etc/hostname give 601. Reports at multiples of 256 fall on 256 and
  // 512, 768 is never reached, and the closing line makes three.
  ASSERT_EQ(lines.size(), 3u) << logged.err;  // at 256 and 512 files, and at the end
  for (const std::string& text : lines) {
    EXPECT_TRUE(std::regex_match(text, line)) << text;
  }
  EXPECT_EQ(lines[0].rfind("fwpack db: progress: 256 files, ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[2].rfind("fwpack db: progress: 601 files, ", 0), 0u) << lines[2];
  EXPECT_NE(lines[2].find(", done"), std::string::npos);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(build.status, 0);
  EXPECT_EQ(build.err, "");
}

// Only the validator's contents vary; the library stays a valid ARM one. A mismatch is a warning
// by default and an error with --strict, while --allow-arch accepts the architecture it names and
// no other: aarch64 still warns when x86-64 is allowed. The right machine is not enough, as the
// big-endian and object-file cases show. The cut header has 19 bytes, which ends halfway through
// the two-byte machine field at offset 18.
TEST_F(FwpackPipelineTest, TheValidatorAndLibraryMustBeThirtyTwoBitArm) {
  const std::string x86 = ElfHeader(ELFCLASS64, ELFDATA2LSB, ET_DYN, EM_X86_64);
  const std::string aarch64 = ElfHeader(ELFCLASS64, ELFDATA2LSB, ET_EXEC, EM_AARCH64);
  const struct {
    const char* name;
    std::string validator;
    std::vector<std::string> options;
    int status;
    const char* warning;  // in the one line of standard error, or "" for none
  } cases[] = {
      {"ARM", kArmProgram, {}, 0, ""},
      {"ARM library as validator", kArmLibrary, {}, 0, ""},
      {"x86-64", x86, {}, 0, "warning: --validator VALIDATOR: x86-64 (ELF64, little-endian), not 32-bit"},
      {"x86-64 strict", x86, {"--strict"}, 1, "--validator VALIDATOR: x86-64 (ELF64"},
      {"x86-64 allowed", x86, {"--strict", "--allow-arch", "x86-64"}, 0, ""},
      {"aarch64 allowed", aarch64, {"--allow-arch=aarch64"}, 0, ""},
      {"aarch64, x86-64 allowed", aarch64, {"--allow-arch", "x86-64"}, 0, "warning: --validator VALIDATOR: aarch64"},
      {"big-endian ARM", ElfHeader(ELFCLASS32, ELFDATA2MSB, ET_EXEC, EM_ARM), {}, 0, "arm (ELF32, big-endian)"},
      {"ARM object file", ElfHeader(ELFCLASS32, ELFDATA2LSB, ET_REL, EM_ARM), {"--strict"}, 1, "of type 1"},
      {"shell script", "#!/bin/sh\nexit 0\n", {}, 0, "warning: --validator VALIDATOR: not an ELF file"},
      {"empty", "", {"--strict"}, 1, "not an ELF file"},
      {"cut header", kArmProgram.substr(0, 19), {}, 0, "not an ELF file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    norv::test::WriteFile(Path("validator"), c.validator);
    const ProgramRun result = Run(With(Build(Path("out/pkg")), c.options));
    EXPECT_EQ(result.status, c.status) << result.err;
    std::string expected = c.warning;
    // The table cannot hold the scratch path, so the nine letters of VALIDATOR stand in for it and
    // are replaced here.
    const size_t at = expected.find("VALIDATOR");
    if (at != std::string::npos) {
      expected.replace(at, 9, Path("validator"));
    }
    if (expected.empty()) {
      EXPECT_EQ(result.err, "");
    } else {
      // A single line also means that the library beside the validator drew no complaint of its
      // own.
      EXPECT_EQ(norv::test::Lines(result.err).size(), 1u) << result.err;
      EXPECT_NE(result.err.find(expected), std::string::npos) << result.err;
    }
    // A package exists exactly when the status is 0, so a mere warning must not stop it from being
    // written. It is removed afterwards, or the next case would find this one's package.
    EXPECT_EQ(::access(Path("out/pkg").c_str(), F_OK) == 0, c.status == 0);
    ::unlink(Path("out/pkg").c_str());
  }
}

}  // namespace
}  // namespace norv::tools
