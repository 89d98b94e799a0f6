// Network files made to exhaust the process: nested too deep, multiplied by naming each other,
// endless or huge. Each is made on the fly in a temporary directory and loaded in a child process
// under a memory cap and a deadline, so a load that is not bounded fails the test instead of
// eating the machine.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <zelk/files/network-file.h>
#include <zelk/zelk-lib.h>

#include "child_support.h"
#include "file_support.h"

namespace {

using zelk::files::FileError;
using zelk::files::LoadOptions;
using zelk::files::NetworkFile;

// What a load in a child process came to: "read", the FileError's text, "error: ..." for another
// exception, or why the child did not report (a signal, the deadline). The child's address space
// is capped at 1 GiB.
std::string load_in_child(std::function<void()> const& load,
                          std::chrono::seconds deadline = std::chrono::seconds(30)) {
  zelk_test::ChildOutcome const outcome = zelk_test::run_in_child(
      [&] {
        std::string text = "read";
        try {
          load();
        } catch (FileError const& error) {
          text = error.what();
        } catch (std::exception const& error) {
          text = std::string("error: ") + error.what();
        }
        return write(2, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      },
      deadline, std::size_t{1} << 30);
  if (!outcome.in_time())
    return "not done within " + std::to_string(deadline.count()) + " s";
  if (outcome.status >= 128)
    return "killed by signal " + std::to_string(outcome.status - 128);
  if (outcome.status != 0)
    return "exited with " + std::to_string(outcome.status) + " after '" + outcome.err + "'";
  return outcome.err;
}

void write_file(std::string const& path, std::string const& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// A file whose nodes are `count` nested networks, each the file `next`.
std::string naming(std::string const& next, int count) {
  std::string text = "nodes:\n";
  for (int i = 0; i < count; ++i)
    text += "  - {name: n" + std::to_string(i) + ", network: " + next + "}\n";
  return text;
}

std::string nops(int count) {
  std::string text = "nodes:\n";
  for (int i = 0; i < count; ++i)
    text += "  - {name: n" + std::to_string(i) + ", kind: NOP}\n";
  return text;
}

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override { zelk::register_builtin_kinds(registry_); }
  LoadOptions options() const {
    LoadOptions o;
    o.registry = const_cast<zelk::Registry*>(&registry_);
    return o;
  }
  // Reads `path` in a child process.
  std::string read_in_child(std::string const& path, LoadOptions const& o) {
    return load_in_child([&] { NetworkFile::read(path, o); });
  }
  std::string read_in_child(std::string const& path) { return read_in_child(path, options()); }

  zelk::Registry registry_;
  zelk_test::TempDir dir_;
};

TEST_F(Hostile, FilesNestedDeeperThanTheLimitAreRefusedAtTheNamingPlace) {
  for (int i = 0; i < 3000; ++i)
    write_file(dir_.file("f" + std::to_string(i) + ".yaml"),
               i + 1 < 3000 ? naming("f" + std::to_string(i + 1) + ".yaml", 1) : nops(1));
  EXPECT_EQ(read_in_child(dir_.file("f0.yaml")),
            dir_.file("f31.yaml") + ":2:25: network files nest deeper than the limit of 32 files");

  // A host sets its own limit; a chain as deep as the limit reads.
  LoadOptions o = options();
  o.max_file_depth = 3;
  EXPECT_EQ(read_in_child(dir_.file("f2997.yaml"), o), "read");
  EXPECT_EQ(read_in_child(dir_.file("f2996.yaml"), o),
            dir_.file("f2998.yaml") + ":2:25: network files nest deeper than the limit of 3 files");
}

TEST_F(Hostile, TheDeepestLoadTheDefaultsAllowReadsAndBuilds) {
  // 32 files, each nesting networks inline as deep as its 100 levels allow (33 networks), the
  // innermost naming the next file: over a thousand networks, each inside the last.
  for (int i = 0; i < 32; ++i) {
    std::string inner = i + 1 < 32 ? "{name: f, network: g" + std::to_string(i + 1) + ".yaml}"
                                   : std::string("{name: leaf, kind: NOP}");
    for (int level = 0; level < 32; ++level)
      inner = "{name: n, network: {nodes: [" + inner + "]}}";
    write_file(dir_.file("g" + std::to_string(i) + ".yaml"), "nodes: [" + inner + "]\n");
  }
  EXPECT_EQ(load_in_child([&] {
              std::unique_ptr<zelk::Network> const network =
                  NetworkFile::read(dir_.file("g0.yaml"), options()).build();
              if (network->dump_structures().empty())
                throw std::runtime_error("a network without a record of itself");
            }),
            "read");
}

TEST_F(Hostile, FilesThatMultiplyEachOtherAreBoundedForTheWholeLoad) {
  // Three files of 1,000 lines, each naming the next on every line: 10^9 nodes.
  write_file(dir_.file("a.yaml"), naming("b.yaml", 1000));
  write_file(dir_.file("b.yaml"), naming("c.yaml", 1000));
  write_file(dir_.file("c.yaml"), nops(1000));
  std::string const suffix =
      ": the network files of this load hold more than the limit of 10000 nodes";
  std::string outcome = read_in_child(dir_.file("a.yaml"));
  EXPECT_EQ(outcome.rfind(dir_.path(), 0), 0u) << outcome;
  EXPECT_NE(outcome.find(suffix), std::string::npos) << outcome;

  // Two of them: a million nodes, each file within every bound of its own.
  outcome = read_in_child(dir_.file("b.yaml"));
  EXPECT_EQ(outcome.rfind(dir_.file("c.yaml") + ":", 0), 0u) << outcome;
  EXPECT_NE(outcome.find(suffix), std::string::npos) << outcome;

  // A node more than the limit is one too many.
  LoadOptions o = options();
  o.max_nodes = 1000;
  EXPECT_EQ(read_in_child(dir_.file("c.yaml"), o), "read");
  o.max_nodes = 999;
  EXPECT_EQ(read_in_child(dir_.file("c.yaml"), o),
            dir_.file("c.yaml") +
                ":1001:5: the network files of this load hold more than the limit of 999 nodes");

  // A file counts each time it is named, however little it holds.
  write_file(dir_.file("empty.yaml"), "{}\n");
  write_file(dir_.file("names-empty.yaml"), naming("empty.yaml", 20));
  o = options();
  o.max_entries = 30;
  EXPECT_NE(
      read_in_child(dir_.file("names-empty.yaml"), o).find("more than the limit of 30 entries"),
      std::string::npos);
  o.max_entries = 500;
  EXPECT_EQ(read_in_child(dir_.file("names-empty.yaml"), o), "read");
  o.max_entries = 0;
  EXPECT_EQ(read_in_child(dir_.file("empty.yaml"), o),
            dir_.file("empty.yaml") +
                ": the network files of this load hold more than the limit of 0 entries");
}

TEST_F(Hostile, OnlyRegularFilesAreReadAndNoneBeyondTheSizeLimit) {
  ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0600), 0) << std::strerror(errno);
  ASSERT_EQ(mkdir(dir_.file("sub").c_str(), 0700), 0);
  // 50 MB of nodes: refused before a byte of it is parsed.
  {
    std::ofstream big(dir_.file("big.yaml"), std::ios::binary);
    big << "nodes:\n";
    std::string const line = "  - {name: a, kind: NOP}\n";
    for (std::size_t written = 0; written < (std::size_t{50} << 20); written += line.size())
      big << line;
  }
  struct Case {
    char const* network;
    char const* fault;
  };
  Case const cases[] = {
      {"/dev/zero", "it is a device, not a regular file"},
      {"fifo", "it is a FIFO, not a regular file"},
      {"sub", "it is a directory, not a regular file"},
      {"big.yaml", "it is larger than the limit of 4194304 bytes"},
  };
  for (Case const& c : cases) {
    write_file(dir_.file("top.yaml"),
               std::string("nodes:\n  - {name: a, network: ") + c.network + "}\n");
    EXPECT_EQ(
        read_in_child(dir_.file("top.yaml")),
        dir_.file("top.yaml") + ":2:24: cannot read network file '" + c.network + "': " + c.fault);
    std::string const path = c.network[0] == '/' ? c.network : dir_.file(c.network);
    EXPECT_EQ(read_in_child(path), path + ": cannot read the network file: " + c.fault);
  }

  // The limit is the host's, and a text in memory is held to it too.
  LoadOptions o = options();
  o.max_file_bytes = 10;
  write_file(dir_.file("small.yaml"), "nodes: []\n");
  EXPECT_EQ(read_in_child(dir_.file("small.yaml"), o), "read");
  write_file(dir_.file("small.yaml"), "nodes: [ ]\n");
  EXPECT_EQ(read_in_child(dir_.file("small.yaml"), o),
            dir_.file("small.yaml") +
                ": cannot read the network file: it is larger than the limit of 10 bytes");
  EXPECT_EQ(load_in_child([&] { NetworkFile::parse("nodes: [ ]\n", "t.yaml", o); }),
            "t.yaml: the text is larger than the limit of 10 bytes");
}

TEST_F(Hostile, NestingWithinAFileIsBoundedBeforeTheParserAndThroughAliases) {
  struct Case {
    char const* what;
    std::string text;
    std::string outcome;
  };
  std::string const deep = ": the YAML text nests deeper than the limit of 100 levels";
  Case const cases[] = {
      {"flow", "nodes: " + std::string(3000, '[') + std::string(3000, ']') + "\n",
       "t.yaml:1:107" + deep},
      {"block",
       "nodes:\n" +
           [] {
             std::string dashes;
             for (int i = 0; i < 3000; ++i)
               dashes += "- ";
             return dashes + "x\n";
           }(),
       "t.yaml:2:201" + deep},
      // A node that holds itself: aliases nest it without end.
      {"alias", "nodes:\n  - &n {name: a, network: {nodes: [*n]}}\n", "t.yaml:2:27" + deep},
      // Brackets in quoted scalars are text.
      {"quoted",
       "nodes: [{name: a, kind: Constant, dispatcher: OneShot, settings: {VALUE: \"" +
           std::string(500, '[') + "\"}}]\n",
       "read"},
      {"block scalar",
       "nodes:\n  - name: a\n    kind: Constant\n    dispatcher: OneShot\n    settings:\n"
       "      VALUE: |\n        'it\n        " +
           std::string(500, '{') + "\n",
       "read"},
  };
  for (Case const& c : cases)
    EXPECT_EQ(load_in_child([&] { NetworkFile::parse(c.text, "t.yaml", options()); }), c.outcome)
        << c.what;

  // A broken text on which the parser, asked for every document, never comes to an end.
  std::string const broken = load_in_child([&] {
    NetworkFile::parse(
        ",d\n  - qu\x7f"
        "are>O\n",
        "t.yaml", options());
  });
  EXPECT_EQ(broken.rfind("t.yaml:", 0), 0u) << broken;

  // Nested networks well within the limit read; a host may lower it.
  std::string nested = "{kind: NOP, name: leaf}";
  for (int i = 0; i < 20; ++i)
    nested = "{name: n, network: {nodes: [" + nested + "]}}";
  std::string const text = "nodes: [" + nested + "]\n";
  EXPECT_EQ(load_in_child([&] { NetworkFile::parse(text, "t.yaml", options()); }), "read");
  LoadOptions o = options();
  o.max_yaml_depth = 10;
  EXPECT_EQ(load_in_child([&] { NetworkFile::parse(text, "t.yaml", o); }),
            "t.yaml:1:92: the YAML text nests deeper than the limit of 10 levels");
}

TEST_F(Hostile, TheBytesOfALoadAreBoundedAliasesAndNamedFilesEachTimeTheyAreUsed) {
  std::string const suffix =
      ": the network files of this load hold more than the limit of 67108864 bytes";
  // A megabyte named by an alias on every one of 180,000 lines: one file of 3 MiB that stands
  // for 180 GB of text.
  {
    std::ofstream out(dir_.file("aliases.yaml"), std::ios::binary);
    out << "nodes:\n  - name: a\n    kind: Constant\n    dispatcher: OneShot\n    settings:\n"
        << "      k0: &a " << std::string(std::size_t{1} << 20, 'A') << "\n";
    for (int i = 1; i <= 180000; ++i)
      out << "      k" << i << ": *a\n";
  }
  std::string outcome = read_in_child(dir_.file("aliases.yaml"));
  EXPECT_EQ(outcome.rfind(dir_.file("aliases.yaml") + ":6:", 0), 0u) << outcome;
  EXPECT_NE(outcome.find(suffix), std::string::npos) << outcome;

  // A file of 4 MiB named by 2,000 nodes, each within every limit of its own.
  write_file(dir_.file("inner.yaml"),
             "definition: " + std::string((std::size_t{4} << 20) - 13, 'D') + "\n");
  write_file(dir_.file("outer.yaml"), naming("inner.yaml", 2000));
  outcome = load_in_child([&] { NetworkFile::read(dir_.file("outer.yaml"), options()); },
                          std::chrono::seconds(20));
  EXPECT_EQ(outcome.rfind(dir_.path(), 0), 0u) << outcome;
  EXPECT_NE(outcome.find(suffix), std::string::npos) << outcome;

  // Each text counts as it is read, then each scalar as it is taken, an alias each time.
  struct Case {
    std::size_t limit;
    std::string text;
    std::string outcome;
  };
  std::string const small = ": the network files of this load hold more than the limit of ";
  std::string const named = "name: &n abcdefghij\ndefinition: *n\n";  // 35 bytes, 34 of scalars
  Case const cases[] = {
      {9, "nodes: []\n", "t.yaml" + small + "9 bytes"},
      {14, "nodes: []\n", "t.yaml:1:1" + small + "14 bytes"},
      {15, "nodes: []\n", "read"},
      // An alias is placed at the text it stands for.
      {68, named, "t.yaml:1:7" + small + "68 bytes"},
      {69, named, "read"},
  };
  for (Case const& c : cases) {
    LoadOptions o = options();
    o.max_load_bytes = c.limit;
    EXPECT_EQ(load_in_child([&] { NetworkFile::parse(c.text, "t.yaml", o); }), c.outcome)
        << c.limit;
  }
  // A file named twice is counted twice: 79 bytes of the naming file and 5 of its first key, then
  // for each naming 23 bytes of the scalars that name the file and its own 3.
  write_file(dir_.file("empty.yaml"), "{}\n");
  write_file(dir_.file("twice.yaml"), naming("empty.yaml", 2));
  LoadOptions o = options();
  o.max_load_bytes = 136;
  EXPECT_EQ(read_in_child(dir_.file("twice.yaml"), o), "read");
  o.max_load_bytes = 135;
  EXPECT_EQ(read_in_child(dir_.file("twice.yaml"), o),
            dir_.file("twice.yaml") + ":3:25" + small + "135 bytes");
}

// The inotify descriptors of the watched paths that something opened since the last call.
std::set<int> opened(int watches) {
  std::set<int> out;
  alignas(inotify_event) char buffer[4096];
  ssize_t got = 0;
  while ((got = read(watches, buffer, sizeof buffer)) > 0)
    for (char const* at = buffer; at < buffer + got;) {
      auto const* const event = reinterpret_cast<inotify_event const*>(at);
      if (event->mask & IN_OPEN)
        out.insert(event->wd);
      at += sizeof(inotify_event) + event->len;
    }
  return out;
}

TEST_F(Hostile, WhatIsNotARegularFileIsRefusedWithoutBeingOpened) {
  // Opening a device can act on it (a watchdog arms, a tape rewinds); the kernel reports every
  // open of a watched path, and has queued it before the open returns.
  ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0600), 0) << std::strerror(errno);
  ASSERT_EQ(mkdir(dir_.file("sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink("fifo", dir_.file("link-to-fifo").c_str()), 0);
  write_file(dir_.file("leaf.yaml"), "nodes: []\n");
  ASSERT_EQ(symlink("leaf.yaml", dir_.file("link-to-leaf").c_str()), 0);
  int const watches = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watches < 0)
    GTEST_SKIP() << "no inotify: " << std::strerror(errno);
  std::map<std::string, int> watch;
  for (char const* name : {"fifo", "sub", "leaf.yaml"})
    watch[name] = inotify_add_watch(watches, dir_.file(name).c_str(), IN_OPEN);

  // A link to a network file is read as the file.
  write_file(dir_.file("top.yaml"), "nodes:\n  - {name: a, network: link-to-leaf}\n");
  EXPECT_EQ(read_in_child(dir_.file("top.yaml")), "read");
  if (opened(watches).count(watch["leaf.yaml"]) == 0) {
    close(watches);
    GTEST_SKIP() << "the kernel reports no opens here";
  }
  struct Case {
    char const* network;
    char const* target;
    char const* fault;
  };
  Case const cases[] = {
      {"fifo", "fifo", "it is a FIFO, not a regular file"},
      {"link-to-fifo", "fifo", "it is a FIFO, not a regular file"},
      {"sub", "sub", "it is a directory, not a regular file"},
  };
  for (Case const& c : cases) {
    write_file(dir_.file("top.yaml"),
               std::string("nodes:\n  - {name: a, network: ") + c.network + "}\n");
    EXPECT_EQ(
        load_in_child([&] { NetworkFile::read(dir_.file("top.yaml"), options()); },
                      std::chrono::seconds(10)),
        dir_.file("top.yaml") + ":2:24: cannot read network file '" + c.network + "': " + c.fault);
    EXPECT_EQ(read_in_child(dir_.file(c.network)),
              dir_.file(c.network) + ": cannot read the network file: " + c.fault);
    EXPECT_EQ(opened(watches).count(watch[c.target]), 0u) << c.network << " was opened";
  }
  close(watches);
}

}  // namespace
