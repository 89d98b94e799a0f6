// Output files: what stands at the path decides whether it is replaced, written through or
// refused, and no failure (a full device, a directory) passes for success. The FIFOs, links and
// sockets are made in a temporary directory and removed with it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <zelk/output-file.h>

#include "file_support.h"
#include "output-file-internal.h"
#include "test_support.h"

namespace {

using zelk_test::TempDir;

// What stands at the path before the write.
enum class Before { Nothing, File, HardLinkedFile, LinkToFile, DanglingLink, Directory, Socket };

struct Case {
  char const* name;
  Before before;
  // Empty: written; else the reason expected from both functions.
  char const* refusal;
};

struct stat lstat_of(std::string const& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

// The umask is the process's: each test that sets one restores it before it ends, and runs on
// the test's one thread (the library starts none here).
class UmaskSet {
 public:
  explicit UmaskSet(mode_t mask) : previous_(::umask(mask)) {}
  UmaskSet(UmaskSet const&) = delete;
  UmaskSet& operator=(UmaskSet const&) = delete;
  ~UmaskSet() { ::umask(previous_); }

 private:
  mode_t previous_;
};

class OutputFile : public ::testing::TestWithParam<Case> {};

TEST_P(OutputFile, WritesOrRefusesByWhatStandsAtThePath) {
  Case const& c = GetParam();
  // A new file's mode is 0666 less the umask: the usual one for this table.
  UmaskSet const set(022);
  TempDir dir;
  std::string const path = dir.file("out.txt");
  std::string const target = dir.file("target.txt");
  std::string const other_link = dir.file("other.txt");
  switch (c.before) {
    case Before::Nothing:
      break;
    case Before::File:
      std::ofstream(path) << "old contents, longer than the new";
      break;
    case Before::HardLinkedFile:
      std::ofstream(path) << "old contents, longer than the new";
      ASSERT_EQ(::link(path.c_str(), other_link.c_str()), 0);
      break;
    case Before::LinkToFile:
      std::ofstream(target) << "old contents, longer than the new";
      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
      break;
    case Before::DanglingLink:
      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
      break;
    case Before::Directory:
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
      break;
    case Before::Socket: {
      int const fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      ASSERT_GE(fd, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      ASSERT_LT(path.size(), sizeof address.sun_path);
      std::strcpy(address.sun_path, path.c_str());
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address), 0);
      ::close(fd);
      break;
    }
  }
  struct stat before {};
  if (c.before != Before::Nothing)
    before = lstat_of(path);

  std::string const problem = zelk::output_file_problem(path);
  std::string const written = zelk::write_output_file(path, "new\n");
  EXPECT_EQ(problem, c.refusal);
  EXPECT_EQ(written, c.refusal);

  if (*c.refusal != '\0') {
    // Left as it was.
    struct stat const after = lstat_of(path);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    if (c.before == Before::DanglingLink) {
      EXPECT_NE(::access(target.c_str(), F_OK), 0) << "the link's target was created";
    }
  } else {
    struct stat const after = lstat_of(path);
    switch (c.before) {
      case Before::LinkToFile:
        // Still the link, its target written.
        EXPECT_TRUE(S_ISLNK(after.st_mode));
        EXPECT_EQ(zelk_test::read_file(target), "new\n");
        break;
      case Before::HardLinkedFile:
        // Written in place: the other name sees it.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(zelk_test::read_file(other_link), "new\n");
        break;
      default:
        EXPECT_TRUE(S_ISREG(after.st_mode));
        EXPECT_EQ(after.st_mode & 0777, 0644u);
        break;
    }
    EXPECT_EQ(zelk_test::read_file(path), "new\n");
  }
  // No temporary file is left beside it.
  for (std::string const& entry : dir.entries())
    EXPECT_EQ(entry.find("out.txt."), std::string::npos) << entry;
}

std::string const kNoEntry = std::strerror(ENOENT);
std::string const kIsDirectory = std::strerror(EISDIR);
std::string const kNoDevice = std::strerror(ENXIO);

INSTANTIATE_TEST_SUITE_P(
    Paths, OutputFile,
    ::testing::Values(Case{"Nothing", Before::Nothing, ""}, Case{"File", Before::File, ""},
                      Case{"HardLinkedFile", Before::HardLinkedFile, ""},
                      Case{"LinkToFile", Before::LinkToFile, ""},
                      Case{"DanglingLink", Before::DanglingLink, kNoEntry.c_str()},
                      Case{"Directory", Before::Directory, kIsDirectory.c_str()},
                      Case{"Socket", Before::Socket, kNoDevice.c_str()}),
    [](::testing::TestParamInfo<Case> const& info) { return std::string(info.param.name); });

TEST(OutputFileThrough, AFifoIsWrittenThroughAndStaysAFifo) {
  TempDir dir;
  std::string const path = dir.file("fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Tested without opening it: a reader would see the end of a writer.
  EXPECT_EQ(zelk::output_file_problem(path), "");
  zelk_test::FifoReader reader(path);
  ASSERT_TRUE(reader.is_open());
  std::string const contents(100000, 'x');
  std::string written = "not yet";
  std::thread writer([&] { written = zelk::write_output_file(path, contents); });
  bool ended = false;
  std::string const got = reader.read_to_end(std::chrono::seconds(30), ended);
  writer.join();
  EXPECT_TRUE(ended) << "the writer did not close the FIFO within 30 s";
  EXPECT_EQ(written, "");
  EXPECT_EQ(got.size(), contents.size());
  EXPECT_TRUE(S_ISFIFO(lstat_of(path).st_mode));
  EXPECT_EQ(dir.entries().size(), 1u);
}

TEST(OutputFileThrough, AFifoWithoutAReaderIsRefusedAtOnce) {
  TempDir dir;
  std::string const path = dir.file("fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // A reader may still come before the write.
  EXPECT_EQ(zelk::output_file_problem(path), "");
  // Run on a helper thread, so that a writer that waits for a reader fails at the deadline.
  std::string written = "not yet";
  zelk_test::DeadlineRun run([&] { written = zelk::write_output_file(path, "x"); });
  bool const in_time = run.finish(std::chrono::seconds(30),
                                  [&] {
                                    // Lets the waiting writer go.
                                    zelk_test::FifoReader reader(path);
                                  })
                           .in_time;
  EXPECT_TRUE(in_time) << "the write waited for a reader";
  EXPECT_EQ(written, "no reader on the FIFO");
  EXPECT_TRUE(S_ISFIFO(lstat_of(path).st_mode));
}

TEST(OutputFileThrough, AFifoWhoseReaderLeavesIsAnErrorNotTheEndOfTheProcess) {
  TempDir dir;
  std::string const path = dir.file("fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::string written = "not yet";
  {
    zelk_test::FifoReader reader(path);
    ASSERT_TRUE(reader.is_open());
    // Far more than a pipe holds: the writer is still writing when the reader leaves.
    std::string const contents(std::size_t(8) << 20, 'x');
    std::thread writer([&] { written = zelk::write_output_file(path, contents); });
    bool const came = reader.wait_readable(std::chrono::seconds(30));
    reader.close();
    writer.join();
    ASSERT_TRUE(came) << "the writer wrote nothing within 30 s";
  }
  EXPECT_EQ(written, std::strerror(EPIPE));
  EXPECT_TRUE(S_ISFIFO(lstat_of(path).st_mode));
}

TEST(OutputFileThrough, AFullDeviceIsAnErrorAndStaysADevice) {
  TempDir dir;
  std::string const full = dir.file("full");
  if (!zelk_test::make_full_device(full))
    GTEST_SKIP() << "no device node can be made here";
  EXPECT_EQ(zelk::output_file_problem(full), "");
  EXPECT_EQ(zelk::write_output_file(full, "anything"), std::strerror(ENOSPC));
  EXPECT_TRUE(S_ISCHR(lstat_of(full).st_mode));
  EXPECT_EQ(dir.entries().size(), 1u);
}

TEST(OutputFileThrough, AMissingDirectoryIsSaid) {
  TempDir dir;
  std::string const path = dir.file("missing/out.txt");
  EXPECT_EQ(zelk::output_file_problem(path), kNoEntry);
  EXPECT_EQ(zelk::write_output_file(path, "x"), kNoEntry);
  EXPECT_EQ(zelk::write_output_file("", "x"), kNoEntry);
}

// `--metrics-json /dev/stdout` with the standard output sent to a file: what the program printed
// before stays, and the record follows it.
TEST(OutputFileThrough, TheStandardOutputIsWrittenAfterWhatItHolds) {
  TempDir dir;
  std::string const file = dir.file("stdout.txt");
  std::fflush(stdout);
  int const saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  int const fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, STDOUT_FILENO), STDOUT_FILENO);
  ::close(fd);
  ASSERT_EQ(::write(STDOUT_FILENO, "printed\n", 8), 8);
  std::string const result = zelk::write_output_file("/dev/stdout", "record\n");
  ASSERT_EQ(::write(STDOUT_FILENO, "more\n", 5), 5);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  EXPECT_EQ(result, "");
  EXPECT_EQ(zelk_test::read_file(file), "printed\nrecord\nmore\n");
}

}  // namespace

namespace {

mode_t mode_of(std::string const& path) {
  return lstat_of(path).st_mode & 07777;
}

TEST(OutputFileMode, ANewFileTakesTheUmask) {
  TempDir dir;
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  for (Case const c : {Case{077, 0600}, Case{027, 0640}, Case{022, 0644}, Case{002, 0664}}) {
    std::string const path = dir.file("new" + std::to_string(c.umask));
    {
      UmaskSet const set(c.umask);
      EXPECT_EQ(zelk::write_output_file(path, "new\n"), "");
    }
    EXPECT_EQ(mode_of(path), c.mode) << "umask 0" << std::oct << c.umask;
  }
}

TEST(OutputFileMode, AReplacedFileKeepsItsModeAndOwner) {
  TempDir dir;
  UmaskSet const set(022);
  for (mode_t const mode : {mode_t(0600), mode_t(0640), mode_t(0751)}) {
    std::string const path = dir.file("old" + std::to_string(mode));
    std::ofstream(path) << "old contents";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    // Only a privileged process may give a file away: there the owner is kept too.
    bool const given = ::geteuid() == 0 && ::chown(path.c_str(), 65534, 65534) == 0;
    struct stat const before = lstat_of(path);
    EXPECT_EQ(zelk::write_output_file(path, "new\n"), "");
    struct stat const after = lstat_of(path);
    EXPECT_NE(after.st_ino, before.st_ino) << "not replaced";
    EXPECT_EQ(after.st_mode & 07777, mode) << std::oct << mode;
    if (given) {
      EXPECT_EQ(after.st_uid, 65534u);
      EXPECT_EQ(after.st_gid, 65534u);
    }
    EXPECT_EQ(zelk_test::read_file(path), "new\n");
  }
}

// A directory the process may not write, holding a file it may: the file is written through.
// Run in a child that is no privileged process (a privileged one writes any directory): the
// child's exit status is the number of the first check that failed.
TEST(OutputFileMode, AWritableFileInADirectoryThatTakesNoNewFileIsWrittenThrough) {
  TempDir dir;
  std::string const sub = dir.file("locked");
  std::string const path = sub + "/out.dot";
  std::string const missing = sub + "/missing.dot";
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  std::ofstream(path) << "old contents, longer than the new";
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(sub.c_str(), 0555), 0);
  // The child must reach the directory.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ino_t const inode = lstat_of(path).st_ino;
  pid_t const child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(10);
    if (zelk::output_file_problem(path) != "")
      ::_exit(1);
    if (zelk::write_output_file(path, "new\n") != "")
      ::_exit(2);
    // No file can be made there.
    if (zelk::output_file_problem(missing) != std::strerror(EACCES))
      ::_exit(3);
    if (zelk::write_output_file(missing, "new\n") != std::strerror(EACCES))
      ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(sub.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "check " << WEXITSTATUS(status) << " failed";
  EXPECT_EQ(zelk_test::read_file(path), "new\n");
  EXPECT_EQ(lstat_of(path).st_ino, inode);
  EXPECT_EQ(::access(missing.c_str(), F_OK), -1);
}

// What stands at the path is changed after it was tested and before it is opened: the write
// refuses what it did not test, and leaves it as it is (the FIFO has no reader: a write that
// reached it would say "no reader on the FIFO").
TEST(OutputFileChanged, AFileThatTookThePlaceOfTheTestedOneIsNotWritten) {
  enum class Was { HardLinkedFile, LinkToFile, Fifo };
  enum class Becomes { LinkToSecret, OtherFile };
  struct Case {
    char const* name;
    Was was;
    Becomes becomes;
  };
  Case const cases[] = {
      {"a hard-linked file becomes a link", Was::HardLinkedFile, Becomes::LinkToSecret},
      {"a hard-linked file becomes another file", Was::HardLinkedFile, Becomes::OtherFile},
      {"a FIFO becomes a link", Was::Fifo, Becomes::LinkToSecret},
      {"a FIFO becomes a file", Was::Fifo, Becomes::OtherFile},
      {"a link is pointed elsewhere", Was::LinkToFile, Becomes::LinkToSecret},
  };
  std::string const kept = "the secret, longer than the new contents";
  for (Case const& c : cases) {
    TempDir dir;
    std::string const path = dir.file("out.txt");
    std::string const tested = dir.file("tested.txt");
    std::string const secret = dir.file("secret.txt");
    std::ofstream(secret) << kept;
    switch (c.was) {
      case Was::HardLinkedFile:
        std::ofstream(path) << "old";
        ASSERT_EQ(::link(path.c_str(), tested.c_str()), 0);
        break;
      case Was::LinkToFile:
        std::ofstream(tested) << "old";
        ASSERT_EQ(::symlink(tested.c_str(), path.c_str()), 0);
        break;
      case Was::Fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
    }
    auto change = [&] {
      ASSERT_EQ(::unlink(path.c_str()), 0);
      switch (c.becomes) {
        case Becomes::LinkToSecret:
          ASSERT_EQ(::symlink(secret.c_str(), path.c_str()), 0);
          break;
        case Becomes::OtherFile:
          ASSERT_EQ(::link(secret.c_str(), path.c_str()), 0);
          break;
      }
    };
    EXPECT_EQ(zelk::detail::write_output_file(path, "new\n", change),
              "the path changed while it was opened")
        << c.name;
    EXPECT_EQ(zelk_test::read_file(secret), kept) << c.name;
  }
}

}  // namespace
