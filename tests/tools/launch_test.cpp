// zelk-launch run as a program: exit statuses, settings from the command line, graphs, traces
// and metrics (their JSON form too), output paths that are FIFOs, links or devices, runs bounded
// by --for, Ctrl-C, and a run tuned through --control's requests.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "file_support.h"
#include "launch_files.h"

namespace {

using Clock = std::chrono::steady_clock;

// What launch hands back for one run of the tool. A default one, with status -1 and both texts
// empty, is also the result when the pipes cannot be made, so a test that expects status 0 fails
// there as well.
struct Result {
  // The exit status, 128 + N for a process ended by signal N, -1 when it did not end in time.
  int status = -1;
  // The two streams are kept apart so that a test can demand that one is exactly empty while it
  // searches the other for a piece of text.
  std::string out;
  std::string err;
};

// Runs zelk-launch with `args` (and `env` added to the environment). `on_output` sees the
// standard output read so far and may act on the child (true: it is done acting). Everything
// waits with a deadline: a tool that does not end in time is killed and reported.
Result launch(std::vector<std::string> const& args, std::vector<std::string> const& env = {},
              std::function<bool(std::string const&, pid_t)> on_output = {}) {
  // One pipe for each stream: index 0 is the end the test reads, index 1 the end the tool writes.
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
    ADD_FAILURE() << "no pipe";
    return {};
  }
  // The child's branch ends in exec_launch, which never returns, so the child cannot run on into
  // the test's own code below.
  pid_t const child = fork();
  if (child == 0) {
    // Descriptors 1 and 2 survive the exec, so the tool writes into the pipes without knowing of
    // them.
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    zelk_test::exec_launch(args, env);
  }
  // The parent has to give up its copies of the write ends: a read reports the end of a pipe only
  // when no process holds its write end. With these left open, the loop below would run to the 60
  // s deadline even after the tool had ended.
  close(out_pipe[1]);
  close(err_pipe[1]);
  Result result;
  // With no callback given this starts out true, so the empty std::function is never called;
  // calling one throws std::bad_function_call.
  bool acted = !on_output;
  auto const deadline = Clock::now() + std::chrono::seconds(60);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  // Both pipes are read in one loop. Reading one to its end before the other could block for good,
  // because a tool that has filled the unread pipe stops in its write and never closes the first.
  while (open_fds > 0) {
    auto const left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // When poll times out it returns 0 with no events, both entries are passed over, and the next
    // round arrives here with no time left.
    if (left <= 0) {
      // The break leaves pipes open for the loop after this one to close. The waitpid further down
      // then collects the killed child, and a child ended by SIGKILL gives the status 128 + 9 =
      // 137.
      kill(child, SIGKILL);
      ADD_FAILURE() << "zelk-launch did not end within 60 s; output so far:\n" << result.out;
      break;
    }
    // A poll cut short by a signal is tried again; the time left is worked out anew each round, so
    // retries do not stretch the deadline.
    if (poll(fds, 2, static_cast<int>(left)) < 0)
      continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts as readable because a writer that closes with nothing left in the pipe may
      // raise it without POLLIN, and the read that follows is what finds the end.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0)
        continue;
      char buffer[4096];
      ssize_t const n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fds[i].fd);
        // poll ignores an entry with a negative descriptor, so a finished pipe can keep its place
        // in the array and the index i goes on telling output from error.
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
    }
    // The callback sees the whole output so far, not just the newest piece, after each round of
    // poll, even one that brought nothing new on the standard output. After it has returned true
    // it is not called again, so a signal it sends goes out once.
    if (!acted)
      acted = on_output(result.out, child);
  }
  // After a normal end both entries are -1 and nothing is closed here; this matters after the
  // deadline.
  for (auto& fd : fds)
    if (fd.fd >= 0)
      close(fd.fd);
  int status = 0;
  // Reaps the child in both cases, so no zombie is left behind. This wait has no deadline of its
  // own: it comes after both pipes have ended or after the SIGKILL.
  waitpid(child, &status, 0);
  // The two ways to end share one number, as in a shell: exit(3) gives 3, and death by SIGINT,
  // signal 2, gives 130.
  if (WIFEXITED(status))
    result.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.status = 128 + WTERMSIG(status);
  return result;
}

using Launch = zelk_test::LaunchFiles;
using zelk_test::kEndless;
using zelk_test::kTwelve;

// NOT of a text: the node fails.
char const kFailing[] =
    "nodes:\n"
    "  - {name: word, kind: Constant, dispatcher: OneShot, settings: {VALUE: maybe}}\n"
    "  - {name: negate, kind: NOT}\n"
    "wiring:\n"
    "  - word.OUTPUT -> negate.INPUT\n";

// Prints a line every 10 ms for ever.
char const kTicking[] =
    "nodes:\n"
    "  - {name: ticks, kind: Iterate, dispatcher: Repeat, settings: {MAX_ITER: 1000000000}}\n"
    "  - name: pace\n"
    "    kind: Sleep\n"
    "    settings: {SECONDS: 0.01, USE_INPUT_OUTPUT: true}\n"
    "  - {name: print, kind: Print}\n"
    "wiring:\n"
    "  - ticks.OUTPUT -> pace.INPUT\n"
    "  - pace.OUTPUT -> print.INPUT\n";

// The standard error is compared as a whole: a run that succeeds has to say nothing there, so a
// stray warning fails this test.
TEST_F(Launch, RunsAFileUntilIdleAndExitsZero) {
  Result const r = launch({file("twelve.yaml", kTwelve)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "12\n");
  EXPECT_EQ(r.err, "");
}

// The file gives VALUE as 12, so each output shows which setting won. A value such as thirteen,
// which is no number, is taken as text and printed as it stands.
TEST_F(Launch, SetReplacesOrAddsASetting) {
  std::string const path = file("twelve.yaml", kTwelve);
  Result const replaced = launch({path, "--set", "twelve.VALUE=13"});
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_EQ(replaced.out, "13\n");
  Result const text = launch({path, "--set", "twelve.VALUE=thirteen"});
  EXPECT_EQ(text.out, "thirteen\n");
  // Two settings in order: the last one wins.
  Result const twice = launch({path, "--set", "twelve.VALUE=1", "--set", "twelve.VALUE=2"});
  EXPECT_EQ(twice.out, "2\n");
}

// One row of the table below: a command line, the exit status it must give and a piece of the
// error text. The piece is searched for, not compared whole, so a row can leave out the temporary
// directory's path or a long tail.
struct Failure {
  char const* what;
  std::vector<std::string> args;
  int status;
  char const* err;
};

// The rows show how the statuses divide: 2 for a command line that is wrong in itself, 3 for a
// file, setting or output path that stops the run from starting, and 1 for a node that fails
// during the run.
TEST_F(Launch, FailuresExitNonZeroWithTheFirstErrorsText) {
  std::string const twelve = file("twelve.yaml", kTwelve);
  std::string const bad_kind = file("bad.yaml", "nodes:\n  - {name: a, kind: Constnat}\n");
  std::string const failing = file("failing.yaml", kFailing);
  Failure const cases[] = {
      {"no file", {}, 2, "zelk-launch: which network file?\n"},
      {"unknown option", {twelve, "--fast"}, 2, "zelk-launch: unknown option --fast\n"},
      {"two files", {twelve, twelve}, 2, "zelk-launch: one network file only"},
      {"--for not a number",
       {twelve, "--for", "soon"},
       2,
       "zelk-launch: --for takes a number of seconds, not 'soon'\n"},
      {"--set without a value", {twelve, "--set"}, 2, "zelk-launch: --set needs a value\n"},
      {"--set without '='",
       {twelve, "--set", "twelve.VALUE"},
       2,
       "zelk-launch: --set: a setting reads node.TERMINAL=value, not 'twelve.VALUE'\n"},
      {"missing file",
       {dir_.file("none.yaml")},
       3,
       "cannot read the network file: No such file or directory\n"},
      {"unknown kind",
       {bad_kind},
       3,
       "bad.yaml:2:21: unknown node kind 'Constnat' (nearest: Constant"},
      {"--set of no node",
       {twelve, "--set", "twelf.VALUE=1"},
       3,
       "zelk-launch: --set twelf.VALUE=1: no node 'twelf' in network 'Network' (nearest: "
       "twelve, print)\n"},
      {"--set of a wired input",
       {twelve, "--set", "print.INPUT=1"},
       3,
       "zelk-launch: --set print.INPUT=1: input 'print.INPUT' is wired from twelve.OUTPUT (line "
       "5); a setting only replaces a setting\n"},
      {"--set literal",
       {file("sleep.yaml", "nodes:\n  - {name: s, kind: Sleep}\n"), "--set", "s.SECONDS=soon"},
       3,
       "zelk-launch: --set s.SECONDS=soon: the literal 'soon' does not convert to float (setting "
       "SECONDS of node 's')\n"},
      {"a node fails", {failing}, 1, "zelk-launch: "},
      {"--answers-fd not open",
       {twelve, "--control", "--answers-fd", "57"},
       2,
       "zelk-launch: --answers-fd takes a file descriptor open for writing, not '57'\n"},
      {"--answers-fd not a number",
       {twelve, "--control", "--answers-fd", "out"},
       2,
       "zelk-launch: --answers-fd takes a file descriptor open for writing, not 'out'\n"},
      {"--answers-fd without --control",
       {twelve, "--answers-fd", "1"},
       2,
       "zelk-launch: --answers-fd is for the answers of --control\n"},
      {"--dot into no directory",
       {twelve, "--dot", dir_.file("no/such/dir.dot")},
       3,
       "zelk-launch: cannot write "},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after one has failed; the row's `what`
  // tells which one it was.
  for (Failure const& c : cases) {
    Result const r = launch(c.args);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos)
        << c.what << ": expected\n  " << c.err << "\nin\n  " << r.err;
  }
}

// The value maybe cannot be negated, so negate is the node that fails and the one whose name must
// appear, not word, which supplied the value.
TEST_F(Launch, ANodesErrorIsPrintedWithTheNodesName) {
  std::string const failing = file("failing.yaml", kFailing);
  Result const r = launch({failing, "--metrics"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("negate"), std::string::npos) << r.err;
  // The metrics of the failed run are printed all the same.
  EXPECT_NE(r.out.find("negate"), std::string::npos) << r.out;
}

// Reaching the bound of --for is a normal end with status 0, unlike a signal, which gives 128 + N.
// Both node names are looked for in the metrics on the standard output.
TEST_F(Launch, ForStopsARunThatWouldNotEndAndPrintsTheMetrics) {
  Result const r = launch({file("endless.yaml", kEndless), "--for", "0.2", "--metrics"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("readings"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("results"), std::string::npos) << r.out;
}

// The three outputs are asked for in one run, which shows that the options work together. The
// status is asserted first because the files read afterwards depend on it.
TEST_F(Launch, WritesTheGraphsAndTheTrace) {
  std::string const dot = dir_.file("g.dot");
  std::string const clustered = dir_.file("c.dot");
  std::string const trace = dir_.file("t.json");
  Result const r = launch(
      {file("twelve.yaml", kTwelve), "--dot", dot, "--clustered-dot", clustered, "--trace", trace});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string const graph = zelk_test::read_file(dot);
  EXPECT_NE(graph.find("twelve -> print"), std::string::npos) << graph;
  std::string const clusters = zelk_test::read_file(clustered);
  EXPECT_NE(clusters.find("rankdir=LR"), std::string::npos) << clusters;
  EXPECT_NE(clusters.find("OUTPUT → INPUT"), std::string::npos) << clusters;
  std::string const events = zelk_test::read_file(trace);
  EXPECT_NE(events.find("\"traceEvents\""), std::string::npos) << events.substr(0, 200);
}

// The output options, each with a network that has something to write.
struct Output {
  // Used both as the option on the command line and, through SCOPED_TRACE, as the label of a
  // failure inside the loop.
  char const* flag;
  // A piece of what the file holds.
  char const* holds;
};

// The first two are written before the run and the last two after it, so the loop over this table
// covers both moments of writing.
Output const kOutputs[] = {
    {"--dot", "twelve -> print"},
    {"--clustered-dot", "rankdir=LR"},
    {"--trace", "\"traceEvents\""},
    {"--metrics-json", "\"path\":\"twelve\""},
};

// Each option goes through both kinds of path. A tool that wrote a temporary file and renamed it
// over the path would produce the right content too, so the kind of the path is checked as well as
// what was written.
TEST_F(Launch, OutputsAreWrittenThroughAFifoOrALinkAndNeverReplaceThem) {
  std::string const twelve = file("twelve.yaml", kTwelve);
  for (Output const& output : kOutputs) {
    SCOPED_TRACE(output.flag);
    {
      std::string const fifo = dir_.file("fifo");
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
      // The reader has to be there before the tool starts: with no reader on the FIFO the tool
      // reports an error, as ATraceThatCannotBeWrittenIsSaidOnce shows.
      zelk_test::FifoReader reader(fifo);
      ASSERT_TRUE(reader.is_open());
      bool ended = false;
      std::string got;
      // Reading happens on a thread of its own because launch does not return until the tool has
      // ended, and the tool could block on a full FIFO that nobody empties.
      std::thread reading([&] { got = reader.read_to_end(std::chrono::seconds(10), ended); });
      Result const r = launch({twelve, output.flag, fifo});
      // The thread writes `got` and `ended`, so neither may be looked at before this join.
      reading.join();
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(ended) << "the FIFO's writer did not come and go within 10 s";
      EXPECT_NE(got.find(output.holds), std::string::npos) << got.substr(0, 200);
      struct stat info {};
      // lstat looks at the path itself and does not follow a link; that matters most in the block
      // below, where stat would describe the target and the check for a link could not pass.
      ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
      EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "the FIFO was replaced";
      // The next option makes a FIFO of the same name, and mkfifo fails when the path exists.
      ASSERT_EQ(unlink(fifo.c_str()), 0);
    }
    {
      // Made anew and empty for each option, so what is found in it later was written by this run
      // and not by the one before.
      std::string const target = file("target", "");
      std::string const link = dir_.file("link");
      ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
      Result const r = launch({twelve, output.flag, link});
      EXPECT_EQ(r.status, 0) << r.err;
      std::string const got = zelk_test::read_file(target);
      EXPECT_NE(got.find(output.holds), std::string::npos) << got.substr(0, 200);
      struct stat info {};
      ASSERT_EQ(lstat(link.c_str(), &info), 0);
      EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link was replaced";
      ASSERT_EQ(unlink(link.c_str()), 0);
      ASSERT_EQ(unlink(target.c_str()), 0);
    }
  }
}

// Writing to such a device fails with ENOSPC although it can be opened, so the error appears while
// the output is being written, not when its path is opened.
TEST_F(Launch, AFullDeviceIsAnErrorAndStaysADevice) {
  std::string const full = dir_.file("full");
  if (!zelk_test::make_full_device(full))
    GTEST_SKIP() << "no device node can be made here";
  std::string const twelve = file("twelve.yaml", kTwelve);
  // Begins with the device's path, since the message puts the path between "cannot write " and the
  // reason.
  std::string const enospc = full + ": No space left on device\n";
  struct Case {
    char const* flag;
    // The graphs are written before the run, the trace and the metrics after it.
    int status;
    // Shows whether the network ran: empty when the failure came before the run, Print's line when
    // it came after.
    char const* out;
  };
  // Status 3 stands for an output that fails before the run and 4 for one that fails after it; the
  // expected output goes with it, since a network that never started has printed nothing.
  Case const cases[] = {
      {"--dot", 3, ""},
      {"--clustered-dot", 3, ""},
      {"--trace", 4, "12\n"},
      {"--metrics-json", 4, "12\n"},
  };
  for (Case const& c : cases) {
    Result const r = launch({twelve, c.flag, full});
    EXPECT_EQ(r.status, c.status) << c.flag << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.flag;
    EXPECT_NE(r.err.find("zelk-launch: cannot write " + enospc), std::string::npos)
        << c.flag << ": " << r.err;
    struct stat info {};
    ASSERT_EQ(lstat(full.c_str(), &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode)) << c.flag << ": the device was replaced";
    // The device is put back after a failed check, so the next row tests a device again and not
    // the file that took its place.
    if (!S_ISCHR(info.st_mode)) {
      ASSERT_EQ(unlink(full.c_str()), 0);
      ASSERT_TRUE(zelk_test::make_full_device(full));
    }
  }
}

// A trace that cannot be written when the run ends (a FIFO nobody reads) is said once, by
// zelk-launch, and fails the command.
TEST_F(Launch, ATraceThatCannotBeWrittenIsSaidOnce) {
  std::string const fifo = dir_.file("fifo");
  // The FIFO exists and gets no reader, so an early check that the path is there does not catch
  // it: the run goes through and prints 12, and the failure comes with the writing, hence status 4
  // and not 3.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Result const r = launch({file("twelve.yaml", kTwelve), "--trace", fifo});
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_EQ(r.out, "12\n");
  // Compared whole and not searched, because a second message about the same trace would pass a
  // search.
  EXPECT_EQ(r.err, "zelk-launch: cannot write " + fifo + ": no reader on the FIFO\n");
}

// Although the trace and the metrics are written after the run, a path in a directory that does
// not exist is found beforehand. That gives status 3, where a failure after the run gives 4.
TEST_F(Launch, AnOutputThatCannotBeWrittenIsAnErrorBeforeTheRun) {
  std::string const twelve = file("twelve.yaml", kTwelve);
  std::string const nowhere = dir_.file("no/such/out.json");
  for (char const* flag : {"--trace", "--metrics-json"}) {
    Result const r = launch({twelve, flag, nowhere});
    EXPECT_EQ(r.status, 3) << flag;
    EXPECT_EQ(r.err, "zelk-launch: cannot write " + nowhere + ": No such file or directory\n")
        << flag;
    // The network did not run.
    EXPECT_EQ(r.out, "") << flag;
  }
}

// Both the values that this small network fixes and the types of those that need not be the same
// from run to run are checked: one value passes from twelve to print, so each node takes one step.
TEST_F(Launch, MetricsJsonHoldsEveryCounterOfTheSnapshot) {
  std::string const path = dir_.file("metrics.json");
  Result const r = launch({file("twelve.yaml", kTwelve), "--metrics-json", path});
  ASSERT_EQ(r.status, 0) << r.err;
  // The table for people is printed only when asked for.
  EXPECT_EQ(r.out, "12\n");
  // The document is const, and operator[] on a const json requires the element to exist. That is
  // why the number of nodes is asserted before the two are picked out by index.
  nlohmann::json const metrics = nlohmann::json::parse(zelk_test::read_file(path));
  EXPECT_EQ(metrics["run"], 1);
  EXPECT_EQ(metrics["running"], false);
  ASSERT_EQ(metrics["nodes"].size(), 2u);
  nlohmann::json const& twelve = metrics["nodes"][0];
  nlohmann::json const& print = metrics["nodes"][1];
  EXPECT_EQ(twelve["path"], "twelve");
  EXPECT_EQ(twelve["definition"], "Constant");
  EXPECT_TRUE(twelve["dispatcher"].is_string());
  EXPECT_EQ(twelve["steps"], 1);
  EXPECT_EQ(print["path"], "print");
  EXPECT_EQ(print["steps"], 1);
  for (char const* field : {"declined", "busy_ns", "blocked_ns", "waiting_ns", "errors",
                            "spins_caught", "spins_given_up"})
    EXPECT_TRUE(print[field].is_number_unsigned()) << field;
  EXPECT_TRUE(print["counts"].is_object());
  // The input is looked up by name so the test does not depend on the order of the inputs; the
  // pointer stays null when there is none, and the ASSERT below stops before it is used.
  nlohmann::json const* input = nullptr;
  for (nlohmann::json const& entry : print["inputs"])
    if (entry["name"] == "INPUT")
      input = &entry;
  ASSERT_NE(input, nullptr) << print.dump();
  // One value came in, so the queue held one at its fullest and is empty at the end: received 1,
  // high_water 1, fill 0.
  EXPECT_EQ((*input)["received"], 1);
  EXPECT_EQ((*input)["fill"], 0);
  EXPECT_EQ((*input)["high_water"], 1);
  EXPECT_TRUE((*input)["capacity"].is_number_unsigned());
  EXPECT_EQ((*input)["dropped"], 0);
  EXPECT_EQ((*input)["static"], false);
}

// kTicking would go on far longer than the 60 s launch allows, so an end in time has to come from
// the signal.
TEST_F(Launch, CtrlCStopsTheRunCleanly) {
  Result const r = launch({file("ticking.yaml", kTicking), "--metrics"}, {},
                          [](std::string const& out, pid_t child) {
                            // Waits for the first whole line, which shows that the run is under
                            // way; a SIGINT sent at once could hit the tool while it is still
                            // starting.
                            if (out.find('\n') == std::string::npos)
                              return false;
                            kill(child, SIGINT);
                            return true;
                          });
  EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
  // The threads were joined and the run wound down: the metrics come after the ticks.
  EXPECT_NE(r.out.find("print"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

// zelk-launch FILE --control run with pipes: requests are written to its standard input, and its
// standard output, standard error and (with `--answers-fd 3`) descriptor 3 are read back. Every
// read waits with a deadline; a tool still running at the end is killed and reported.
class Controlled {
 public:
  // With answers_on_3 a fourth pipe is made for descriptor 3, but the tool uses it only if `args`
  // also holds --answers-fd 3; the caller has to give both.
  explicit Controlled(std::vector<std::string> const& args, bool answers_on_3 = false) {
    // A tool that has ended makes `send` fail, not the test process die.
    signal(SIGPIPE, SIG_IGN);
    int in[2];
    int out[2];
    int err[2];
    int answers[2] = {-1, -1};
    // The fourth pipe is made only when asked for. If a pipe fails, child_ stays -1 and the
    // members keep their empty values, so the destructor has nothing to kill or close.
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0 || (answers_on_3 && pipe(answers) != 0)) {
      ADD_FAILURE() << "no pipe";
      return;
    }
    child_ = fork();
    if (child_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      // Descriptor 3 comes last because a pipe end may itself have the number 3, as in[0] does
      // when only 0 to 2 were open before. By now that end has been copied to its place and may be
      // overwritten.
      if (answers_on_3)
        dup2(answers[1], 3);
      // The child has inherited the test's ends of the pipes too. If it kept in[1], it would hold
      // its own input open and never see its end; if it kept answers[0], closing the reader in the
      // test would go unnoticed.
      for (int fd = 4; fd < 64; ++fd)
        close(fd);
      // The tool starts as from a shell, not with the test's SIGPIPE ignored.
      signal(SIGPIPE, SIG_DFL);
      zelk_test::exec_launch(args);
    }
    // With the child's ends closed here, a write after the tool has gone fails instead of filling
    // a pipe nobody reads, and reads see the end of a stream when the tool closes it.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    input_ = in[1];
    fds_[0] = out[0];
    fds_[1] = err[0];
    answers_on_3_ = answers_on_3;
    if (answers_on_3) {
      close(answers[1]);
      fds_[2] = answers[0];
    }
  }
  Controlled(Controlled const&) = delete;
  Controlled& operator=(Controlled const&) = delete;
  // The input is closed first. The kill is skipped once exit_status has reaped the child, since
  // its process number may by then belong to another process.
  ~Controlled() {
    close_input();
    if (child_ > 0 && status_ == kRunning) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    for (int& fd : fds_)
      if (fd >= 0)
        close(fd);
  }

  // Writes the text as it stands: the caller adds the line ends, which lets a test send an
  // unfinished line or several requests at once. A write may take just a part, so the loop goes on
  // from there.
  void send(std::string const& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t const n = write(input_, text.data() + done, text.size() - done);
      if (n <= 0) {
        ADD_FAILURE() << "zelk-launch does not read its input";
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  // May be called more than once: the member is set to -1, so the destructor does not close a
  // number that has since been given to something else.
  void close_input() {
    if (input_ >= 0)
      close(input_);
    input_ = -1;
  }

  // The next answer line (without its end): from descriptor 3 when the answers go there, else
  // from the standard output.
  std::string answer() {
    std::size_t const which = answers_on_3_ ? 2 : 0;
    // A reference, because pump appends to this text while the search goes on.
    std::string& got = got_[which];
    std::size_t end = std::string::npos;
    // The condition stores the position it finds, so nothing has to be searched again afterwards.
    // A line that an earlier read brought along is found without waiting.
    pump([&] { return (end = got.find('\n')) != std::string::npos; });
    // A text instead of a failure: it does not match an expected answer, so the comparison in the
    // test fails and shows what the tool said on its standard error.
    if (end == std::string::npos)
      return "(no answer within 30 s; standard error: " + got_[1] + ")";
    std::string const line = got.substr(0, end);
    // The line is taken out and what follows it is kept for the next call. When the answers share
    // the standard output, out() therefore holds just what no call to answer has taken.
    got.erase(0, end + 1);
    return line;
  }
  // The standard output read so far, once it holds `piece` (false when it never does).
  bool output_holds(std::string const& piece, std::size_t from = 0) {
    // Searches from the offset `from`, so a test can ask for text that comes after a certain
    // moment: it passes the size of out() at that moment. Nothing is removed from the text.
    return pump([&] { return got_[0].find(piece, from) != std::string::npos; });
  }
  // Reads to the end and waits for the exit: the status (128 + N for signal N, -1 when the tool
  // did not end within 30 s).
  int exit_status() {
    // A condition that never holds makes pump read until the streams have ended or the time is up.
    // Reading on is necessary, since a tool blocked on a full pipe would not reach its exit.
    pump([] { return false; });
    if (status_ == kRunning) {
      int status = 0;
      // A stream still open after the pump means that the time ran out. The status is left as
      // running, so the destructor kills the tool.
      if (fds_[0] >= 0 || fds_[1] >= 0 || fds_[2] >= 0) {
        ADD_FAILURE() << "zelk-launch did not end within 30 s";
        return -1;
      }
      waitpid(child_, &status, 0);
      // Kept in the member, so a second call returns the same status without waiting again for a
      // child already reaped.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return status_;
  }
  // Stops reading the answers on descriptor 3.
  void close_answers() {
    // This is the last read end of that pipe, because the child closed its own copy, so the tool's
    // next write there fails. The -1 also takes the stream out of what pump reads.
    if (fds_[2] >= 0)
      close(fds_[2]);
    fds_[2] = -1;
  }
  pid_t child() const { return child_; }
  std::string const& out() const { return got_[0]; }
  std::string const& err() const { return got_[1]; }

 private:
  // Differs from the exit statuses, which are 0 or more, and from the -1 that exit_status returns
  // for a tool that did not end.
  static constexpr int kRunning = -2;

  // Reads whatever comes until `done` holds, every stream has ended, or 30 s have passed.
  template <typename Done>
  bool pump(Done done) {
    // The 30 s count for this one call, not for the whole life of the object; a test with many
    // requests gets them afresh for each.
    auto const deadline = Clock::now() + std::chrono::seconds(30);
    // The condition is checked before anything is read, so text that is already there is enough.
    // It also comes before the check for open streams, so data that arrived together with the last
    // end still counts.
    while (!done()) {
      pollfd fds[3];
      nfds_t count = 0;
      // Maps a polled entry back to its stream, since closed streams are left out of the array.
      // With streams 0 and 2 open, entry 1 is stream 2, and index[1] holds that 2.
      std::size_t index[3];
      for (std::size_t i = 0; i < 3; ++i)
        if (fds_[i] >= 0) {
          fds[count] = {fds_[i], POLLIN, 0};
          index[count++] = i;
        }
      auto const left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (count == 0 || left <= 0)
        return false;
      if (poll(fds, count, static_cast<int>(left)) < 0)
        continue;
      for (nfds_t k = 0; k < count; ++k) {
        // An entry with an error is read as well: the read then fails and the stream is closed
        // below, where passing over it would make poll return at once again and again.
        if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
          continue;
        char buffer[4096];
        ssize_t const n = read(fds[k].fd, buffer, sizeof buffer);
        if (n <= 0) {
          close(fds_[index[k]]);
          fds_[index[k]] = -1;
        } else {
          got_[index[k]].append(buffer, static_cast<std::size_t>(n));
        }
      }
    }
    return true;
  }

  pid_t child_ = -1;
  // Decides in which stream answer looks for its lines: the third when set, the standard output
  // otherwise.
  bool answers_on_3_ = false;
  int status_ = kRunning;
  int input_ = -1;
  // The standard output, the standard error and descriptor 3, and what came from each.
  int fds_[3] = {-1, -1, -1};
  std::string got_[3];
};

// Ticks every 20 ms; each tick chooses THEN (a setting) and collects it: nothing is printed.
char const kChoosing[] =
    "nodes:\n"
    "  - {name: ticks, kind: Iterate, dispatcher: Repeat, settings: {MAX_ITER: 1000000000}}\n"
    "  - {name: pace, kind: Sleep, settings: {SECONDS: 0.02, USE_INPUT_OUTPUT: true}}\n"
    "  - {name: choose, kind: IF, settings: {THEN: before, ELSE: never}}\n"
    "  - {name: results, kind: CollectData}\n"
    "wiring:\n"
    "  - ticks.OUTPUT -> pace.INPUT\n"
    "  - pace.OUTPUT -> choose.COND\n"
    "  - choose.OUTPUT -> results.INPUT\n";

// The same, printed.
char const kPrinting[] =
    "nodes:\n"
    "  - {name: ticks, kind: Iterate, dispatcher: Repeat, settings: {MAX_ITER: 1000000000}}\n"
    "  - {name: pace, kind: Sleep, settings: {SECONDS: 0.02, USE_INPUT_OUTPUT: true}}\n"
    "  - {name: choose, kind: IF, settings: {THEN: before, ELSE: never}}\n"
    "  - {name: print, kind: Print}\n"
    "wiring:\n"
    "  - ticks.OUTPUT -> pace.INPUT\n"
    "  - pace.OUTPUT -> choose.COND\n"
    "  - choose.OUTPUT -> print.INPUT\n";

// The JSON after an answer's "ok ", or null (after a failure) when the answer is not one.
nlohmann::json answer_json(std::string const& answer) {
  // Just an answer that carries something has the space after ok; a bare "ok", as set and stop
  // give it, counts as a failure here.
  if (answer.compare(0, 3, "ok ") != 0) {
    ADD_FAILURE() << "not an ok answer: " << answer;
    return nullptr;
  }
  // Parsing without exceptions: text that is not JSON gives a discarded value, which like null is
  // not an array, so the caller's ASSERT stops the test.
  return nlohmann::json::parse(answer.substr(3), nullptr, false);
}

// The answers share the standard output here, which works because kChoosing collects its results
// and prints nothing between them.
TEST_F(Launch, ControlAnswersEveryRequestWithOneLine) {
  Controlled run({file("choosing.yaml", kChoosing), "--control"});
  run.send("list\n");
  nlohmann::json const list = answer_json(run.answer());
  ASSERT_TRUE(list.is_array()) << list.dump();
  // Pointers into `list`, null until the entry is found; the order of the entries is not relied
  // on.
  nlohmann::json const* then = nullptr;
  nlohmann::json const* seconds = nullptr;
  for (nlohmann::json const& entry : list) {
    if (entry["path"] == "choose.THEN")
      then = &entry;
    if (entry["path"] == "pace.SECONDS")
      seconds = &entry;
    // Wired inputs are no settings.
    EXPECT_NE(entry["path"], "choose.COND");
  }
  ASSERT_NE(then, nullptr) << list.dump();
  EXPECT_EQ((*then)["kind"], "setting");
  EXPECT_EQ((*then)["type"], "text");
  EXPECT_EQ((*then)["value"], "before");
  EXPECT_EQ((*then)["default"], "");
  EXPECT_EQ((*then)["parameter"], "");
  ASSERT_NE(seconds, nullptr) << list.dump();
  EXPECT_EQ((*seconds)["type"], "float");
  // Values are given as text whatever their type, so a float is compared with a string.
  EXPECT_EQ((*seconds)["value"], "0.02");
  EXPECT_EQ((*seconds)["default"], "0.01");

  struct Exchange {
    char const* request;
    char const* answer;
  };
  // The order matters: the rows talk to one running tool, and a get shows what the set before it
  // did. A refused request changes nothing. Without a dot the path is looked up as a parameter,
  // hence the different errors for choose and chose.THEN.
  Exchange const exchanges[] = {
      {"get choose.THEN\n", "ok before"},
      {"set choose.THEN after\n", "ok"},
      {"get choose.THEN\n", "ok after"},
      // The value is the rest of the line, its own spaces included; a line may end in CR LF.
      {"set  choose.ELSE   not  now \r\n", "ok"},
      {"get choose.ELSE\n", "ok not  now "},
      {"set pace.SECONDS 0.5\n", "ok"},
      {"get pace.SECONDS\n", "ok 0.5"},
      {"set pace.SECONDS soon\n",
       "error: setting 'pace.SECONDS': the literal 'soon' does not convert to float"},
      {"set choose.COND true\n", "error: input 'choose.COND' is wired, not a setting"},
      {"get choose\n", "error: network 'choosing' has no parameter 'choose'"},
      {"get chose.THEN\n", "error: network 'choosing' has no node 'chose'"},
      {"get\n", "error: get reads: get PATH"},
      {"get choose.THEN now\n", "error: get reads: get PATH"},
      {"set\n", "error: set reads: set PATH VALUE"},
      {"list all\n", "error: list takes nothing after it"},
      {"lsit\n",
       "error: unknown request 'lsit' (requests: list, get PATH, set PATH VALUE, metrics, stop)"},
      {"\n", "error: an empty request (requests: list, get PATH, set PATH VALUE, metrics, stop)"},
  };
  // One answer is read for each request, so a request that gave two lines or none would shift the
  // comparisons after it and show up there.
  for (Exchange const& e : exchanges) {
    run.send(e.request);
    EXPECT_EQ(run.answer(), e.answer) << e.request;
  }

  run.send("metrics\n");
  nlohmann::json const metrics = answer_json(run.answer());
  EXPECT_EQ(metrics["running"], true) << metrics.dump();
  // The four nodes of kChoosing: ticks, pace, choose and results.
  EXPECT_EQ(metrics["nodes"].size(), 4u) << metrics.dump();

  run.send("stop\n");
  EXPECT_EQ(run.answer(), "ok");
  // Requests after the stop are not read.
  run.send("list\n");
  EXPECT_EQ(run.exit_status(), 0) << run.err();
  // The earlier answers have been taken out by answer, so an answer to the list sent after the
  // stop would be what remains here.
  EXPECT_EQ(run.out(), "");
  EXPECT_EQ(run.err(), "");
}

TEST_F(Launch, ControlSetChangesWhatTheRunPutsOutFromTheNextFiring) {
  // The answers on descriptor 3, apart from what Print writes.
  Controlled run({file("printing.yaml", kPrinting), "--control", "--answers-fd", "3", "--metrics"},
                 true);
  // Makes sure the old value has been in use before it is changed; otherwise the run might never
  // have printed it and the change would prove little.
  ASSERT_TRUE(run.output_holds("before\n")) << run.out() << run.err();
  run.send("set choose.THEN after\n");
  EXPECT_EQ(run.answer(), "ok");
  // Output up to here may come from before the change, so the search below starts at this offset.
  std::size_t const answered = run.out().size();
  // Firings that began before the change may still print the old value; from the first line with
  // the new one on, only the new one comes.
  ASSERT_TRUE(run.output_holds("after\nafter\nafter\n", answered)) << run.out();
  run.send("stop\n");
  EXPECT_EQ(run.answer(), "ok");
  EXPECT_EQ(run.exit_status(), 0) << run.err();
  std::string const out = run.out();
  std::size_t const first_after = out.find("after\n");
  ASSERT_NE(first_after, std::string::npos);
  // The metrics table follows the printed lines on the same stream and its header starts with this
  // word; what stands before it is Print's output alone.
  std::size_t const table = out.find("node ");
  ASSERT_NE(table, std::string::npos) << "no metrics table: " << out;
  std::string const lines = out.substr(0, table);
  EXPECT_EQ(lines.find("before\n", first_after), std::string::npos) << lines;
  // The set holds the letters of before and after and the line end. A character outside it, such
  // as the n or v of the ELSE value never, would show that something else was printed.
  EXPECT_EQ(lines.find_first_not_of("beforeaftr\n"), std::string::npos) << lines;
  EXPECT_EQ(run.err(), "");
}

TEST_F(Launch, ControlEndsWithTheRunWhateverEndsIt) {
  {
    SCOPED_TRACE("the run ends by itself while the reader waits for input that never comes");
    // The test keeps its end of the input open, so the tool's reader sees neither a request nor an
    // end of the input, and the exit must not wait for it.
    Controlled run({file("twelve.yaml", kTwelve), "--control"});
    EXPECT_EQ(run.exit_status(), 0) << run.err();
    EXPECT_EQ(run.out(), "12\n");
  }
  {
    SCOPED_TRACE("the end of the input leaves the run going until --for ends it");
    // The 1000 s are far beyond the 30 s that each read here waits, so it is the SIGTERM below
    // that ends the run.
    Controlled run(
        {file("printing.yaml", kPrinting), "--control", "--answers-fd", "3", "--for", "1000"},
        true);
    run.send("get choose.THEN");
    // A last line without its line end is a request all the same.
    run.close_input();
    EXPECT_EQ(run.answer(), "ok before");
    // Three more lines from this point on show that the run did not stop with its input.
    std::size_t const closed = run.out().size();
    EXPECT_TRUE(run.output_holds("before\nbefore\nbefore\n", closed)) << run.out();
    kill(run.child(), SIGTERM);
    EXPECT_EQ(run.exit_status(), 128 + SIGTERM) << run.err();
  }
  {
    SCOPED_TRACE("nobody reads the answers any more: the requests end, the run goes on");
    Controlled run({file("printing.yaml", kPrinting), "--control", "--answers-fd", "3"}, true);
    // Closed before the request is sent, so the answer surely finds no reader.
    run.close_answers();
    // The answer to it finds no reader; the change shows that it was taken.
    run.send("set choose.THEN after\n");
    EXPECT_TRUE(run.output_holds("after\nafter\nafter\n")) << run.out();
    kill(run.child(), SIGTERM);
    // 128 + 15 = 143 shows that the tool lived until this signal; death by the broken pipe would
    // have given 128 + 13 = 141.
    EXPECT_EQ(run.exit_status(), 128 + SIGTERM) << run.err();
  }
  {
    SCOPED_TRACE("Ctrl-C while the reader waits");
    Controlled run({file("printing.yaml", kPrinting), "--control"});
    ASSERT_TRUE(run.output_holds("before\n"));
    kill(run.child(), SIGINT);
    EXPECT_EQ(run.exit_status(), 128 + SIGINT) << run.err();
    EXPECT_EQ(run.err(), "");
  }
  {
    SCOPED_TRACE("--for ends the run");
    // No request is sent and the input stays open, so the end has to come from --for alone, with
    // the same status 0 as without --control.
    Controlled run({file("choosing.yaml", kChoosing), "--control", "--for", "0.1"});
    EXPECT_EQ(run.exit_status(), 0) << run.err();
  }
  {
    SCOPED_TRACE("a node fails");
    Controlled run({file("failing.yaml", kFailing), "--control"});
    // The same status as for a failing node without --control, though the reader is still waiting
    // for input.
    EXPECT_EQ(run.exit_status(), 1);
    EXPECT_NE(run.err().find("negate"), std::string::npos) << run.err();
  }
}

TEST_F(Launch, ControlBoundsALineAndGoesOn) {
  Controlled run({file("choosing.yaml", kChoosing), "--control"});
  // Longer than any request may be, sent in pieces with no line end until the last.
  std::string const long_value(200 * 1024, 'x');
  run.send("set choose.THEN " + long_value + "\nget choose.THEN\n");
  EXPECT_EQ(run.answer(), "error: a request is longer than 65536 bytes; it is skipped");
  EXPECT_EQ(run.answer(), "ok before");
  // Up to the bound a value is taken.
  std::string const longest(65536 - std::string("set choose.THEN ").size(), 'y');
  run.send("set choose.THEN " + longest + "\nget choose.THEN\n");
  EXPECT_EQ(run.answer(), "ok");
  EXPECT_EQ(run.answer(), "ok " + longest);
  run.send("stop\n");
  EXPECT_EQ(run.answer(), "ok");
  EXPECT_EQ(run.exit_status(), 0) << run.err();
}

// A parameter of the file's network, bound to a setting: set through its name, it changes the
// setting it is bound to, which cannot be set itself. And a nested network's parameter, given as
// a setting of the node that nests it.
char const kParameter[] =
    "parameters:\n"
    "  word: {type: text, default: before, choices: [before, after]}\n"
    "nodes:\n"
    "  - {name: ticks, kind: Iterate, dispatcher: Repeat, settings: {MAX_ITER: 1000000000}}\n"
    "  - {name: pace, kind: Sleep, settings: {SECONDS: 0.02, USE_INPUT_OUTPUT: true}}\n"
    "  - {name: choose, kind: IF, settings: {THEN: {parameter: word}, ELSE: never}}\n"
    "  - {name: print, kind: Print}\n"
    "  - {name: level, kind: IterCount}\n"
    "  - {name: low, network: detector.yaml, settings: {threshold: 3}}\n"
    "  - {name: results, kind: CollectData}\n"
    "wiring:\n"
    "  - ticks.OUTPUT -> pace.INPUT\n"
    "  - pace.OUTPUT -> choose.COND\n"
    "  - choose.OUTPUT -> print.INPUT\n"
    "  - pace.OUTPUT -> level.INPUT\n"
    "  - level.OUTPUT -> low.LEVEL\n"
    "  - low.ACTIVE -> results.INPUT\n";

// The network that the node low of kParameter nests. Its threshold is 0.5 by default, but low
// gives it 3, so the list must show 3 as the value and 0.5 as the default. The parameter is bound
// to INPUT2 of the node gt.
char const kDetector[] =
    "inputs: [LEVEL]\n"
    "outputs: [ACTIVE]\n"
    "parameters:\n"
    "  threshold: {type: float, default: 0.5, min: 0, max: 100}\n"
    "nodes:\n"
    "  - {name: gt, kind: Greater, settings: {INPUT2: {parameter: threshold}}}\n"
    "wiring:\n"
    "  - LEVEL -> gt.INPUT1\n"
    "  - gt.OUTPUT -> ACTIVE\n";

TEST_F(Launch, ControlSetsAParameterOfTheFile) {
  // The nested file must exist before the tool starts, and in the same directory, because
  // kParameter names it by its bare file name.
  file("detector.yaml", kDetector);
  Controlled run({file("parameter.yaml", kParameter), "--control", "--answers-fd", "3"}, true);
  ASSERT_TRUE(run.output_holds("before\n")) << run.out() << run.err();
  run.send("list\n");
  nlohmann::json const list = answer_json(run.answer());
  // Checked before list[0] is used, as an index into an empty array is not allowed on a const
  // json; the size is asserted once more before list[1].
  ASSERT_TRUE(list.is_array() && !list.empty()) << list.dump();
  EXPECT_EQ(list[0]["path"], "word");
  EXPECT_EQ(list[0]["kind"], "parameter");
  EXPECT_EQ(list[0]["type"], "text");
  EXPECT_EQ(list[0]["value"], "before");
  EXPECT_EQ(list[0]["range"], "one of: before, after");
  ASSERT_GE(list.size(), 2u) << list.dump();
  // Comes second, ahead of settings such as pace.SECONDS whose nodes stand earlier in the file.
  EXPECT_EQ(list[1]["path"], "low.threshold");
  EXPECT_EQ(list[1]["type"], "float");
  EXPECT_EQ(list[1]["value"], "3");
  EXPECT_EQ(list[1]["default"], "0.5");
  EXPECT_EQ(list[1]["range"], "0 .. 100");
  struct Exchange {
    char const* request;
    char const* answer;
  };
  // Again one running tool, so the order counts. After word is set, choose.THEN reads after too;
  // after low.threshold is set, low/gt.INPUT2 reads 4.5, the slash leading into the nested
  // network. The refused values fail the choices of word and the maximum and type of threshold.
  Exchange const exchanges[] = {
      {"get word\n", "ok before"},
      {"set word later\n", "error: parameter 'word': 'later' is not one of: before, after"},
      {"set choose.THEN after\n",
       "error: setting 'choose.THEN' follows the parameter 'word'; set the parameter"},
      {"set word after\n", "ok"},
      {"get word\n", "ok after"},
      {"get choose.THEN\n", "ok after"},
      {"get low.threshold\n", "ok 3"},
      {"set low.threshold 4.5\n", "ok"},
      {"get low.threshold\n", "ok 4.5"},
      {"get low/gt.INPUT2\n", "ok 4.5"},
      {"set low.threshold 200\n", "error: parameter 'low.threshold': 200 is above the maximum 100"},
      {"set low.threshold high\n",
       "error: parameter 'low.threshold': the literal 'high' does not convert to float"},
      {"set low.nothing 1\n", "error: network 'parameter' has no parameter 'low.nothing'"},
  };
  for (Exchange const& e : exchanges) {
    run.send(e.request);
    EXPECT_EQ(run.answer(), e.answer) << e.request;
  }
  // The answers go to descriptor 3, so this offset counts Print's output alone; the new word has
  // to appear after the last exchange.
  std::size_t const answered = run.out().size();
  ASSERT_TRUE(run.output_holds("after\nafter\n", answered)) << run.out();
  run.send("stop\n");
  EXPECT_EQ(run.answer(), "ok");
  EXPECT_EQ(run.exit_status(), 0) << run.err();
}

// The kind Greeting is supplied by a plugin, so this file cannot be loaded without one. It prints
// "hello, " followed by NAME.
char const kGreeting[] =
    "nodes:\n"
    "  - {name: greet, kind: Greeting, dispatcher: OneShot, settings: {NAME: plugins}}\n"
    "  - {name: print, kind: Print}\n"
    "wiring:\n"
    "  - greet.OUTPUT -> print.INPUT\n";

TEST_F(Launch, LoadsPluginsFromTheCommandLineAndThePluginPath) {
  std::string const plugin = ZELK_TEST_GREETING_PLUGIN;
  // What stands before the last slash: the plugin path takes directories, while --plugin takes the
  // file itself.
  std::string const directory = plugin.substr(0, plugin.rfind('/'));
  Result const given = launch({file("greet.yaml", kGreeting), "--plugin", plugin});
  EXPECT_EQ(given.status, 0) << given.err;
  EXPECT_EQ(given.out, "hello, plugins\n");

  std::string const named =
      file("named.yaml", std::string("plugins: [greeting_plugin]\n") + kGreeting);
  Result const found = launch({named}, {"ZELK_PLUGIN_PATH=" + directory});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(found.out, "hello, plugins\n");

  Result const missing = launch({named}, {"ZELK_PLUGIN_PATH="});
  EXPECT_EQ(missing.status, 3);
  EXPECT_NE(missing.err.find("named.yaml:1:11: no plugin 'greeting_plugin' on the plugin path"),
            std::string::npos)
      << missing.err;

  Result const broken = launch({named, "--plugin", ZELK_TEST_THROWING_PLUGIN});
  EXPECT_EQ(broken.status, 3);
  EXPECT_NE(broken.err.find("zelk-launch: plugin '"), std::string::npos) << broken.err;

  // A name taken already, registered from a static initialiser of the plugin: the load fails,
  // the process lives to say so.
  Result const clash =
      launch({file("twelve.yaml", kTwelve), "--plugin", ZELK_TEST_STATIC_CLASH_PLUGIN});
  EXPECT_EQ(clash.status, 3) << clash.err;
  EXPECT_EQ(clash.err, "zelk-launch: plugin '" ZELK_TEST_STATIC_CLASH_PLUGIN
                       "': node kind 'NOP' is registered twice\n");

  // Another static initialiser of the plugin throws: the process cannot go on, but it names the
  // plugin and ends as a load that failed.
  for (bool const an_int : {false, true}) {
    // The variable selects what the plugin's initialiser throws, and with it the middle of the
    // expected message: the exception's own text for a std::exception, a general phrase for an
    // int.
    std::vector<std::string> env;
    if (an_int)
      env.push_back("ZELK_TEST_THROW_AN_INT=1");
    Result const thrown = launch(
        {file("twelve.yaml", kTwelve), "--plugin", ZELK_TEST_INITIALISER_THROWING_PLUGIN}, env);
    EXPECT_EQ(thrown.status, 3) << thrown.err;
    EXPECT_EQ(thrown.err, std::string("zelk: plugin '" ZELK_TEST_INITIALISER_THROWING_PLUGIN
                                      "' cannot be loaded: a static initialiser threw") +
                              (an_int ? " something that is not a std::exception"
                                      : ": the plugin's settings cannot be read") +
                              "; the process cannot go on\n");
    // The network did not run: the load failed before it.
    EXPECT_EQ(thrown.out, "");
  }
}

// A setting for a sanitizer's runtime added to what the environment has already.
std::string sanitizer_option(char const* variable, char const* option) {
  // exec_launch sets the variable with putenv, which replaces the old value, so the old one is
  // carried along here. With verbosity=1 given, the result is NAME=verbosity=1:handle_segv=0; with
  // nothing given, NAME=handle_segv=0 without the colon.
  char const* const given = std::getenv(variable);
  std::string value = given != nullptr ? given : "";
  return std::string(variable) + "=" + value + (value.empty() ? "" : ":") + option;
}

TEST_F(Launch, AStepThatFaultsIsNamedAndTheProcessDiesOfItsSignal) {
  std::string const network = file("crash.yaml",
                                   "nodes:\n"
                                   "  - {name: crash, kind: Crash, dispatcher: OneShot}\n"
                                   "  - {name: print, kind: Print}\n"
                                   "wiring:\n"
                                   "  - crash.OUTPUT -> print.INPUT\n");
  // A sanitizer's own fault handler would take the signal over and end the process otherwise.
  Result const crashed = launch({network, "--plugin", ZELK_TEST_CRASHING_PLUGIN},
                                {sanitizer_option("ASAN_OPTIONS", "handle_segv=0"),
                                 sanitizer_option("TSAN_OPTIONS", "handle_segv=0")});
  // 139: the process must die of the signal itself, as a core dump needs, and not turn it into an
  // ordinary exit status.
  EXPECT_EQ(crashed.status, 128 + SIGSEGV) << crashed.err;
  // Searched for as one piece, so the lines must come in this order with nothing between them;
  // other text may stand before or after.
  EXPECT_NE(
      crashed.err.find("zelk: fatal signal 11 (SIGSEGV) in the step of node 'crash' (kind "
                       "Crash)\n"
                       "zelk: the kind Crash comes from the plugin " ZELK_TEST_CRASHING_PLUGIN "\n"
                       "zelk: a core dump, or the program run under gdb, shows where the "
                       "step failed\n"),
      std::string::npos)
      << crashed.err;
}

}  // namespace
