// zelk-launch: reads a network file, runs the network until it is idle (or for a while), and
// reports how it went.
//
//   zelk-launch FILE [--set node.TERMINAL=value]... [--plugin FILE]... [--dot OUT.dot]
//               [--clustered-dot OUT.dot] [--trace OUT.json] [--metrics] [--metrics-json OUT.json]
//               [--for SECONDS] [--control [--answers-fd N]] [--serve [ADDR:]PORT]
//
// The plugins in the directories of ZELK_PLUGIN_PATH are loaded first, then each `--plugin`; the
// plugins a file names are looked for on ZELK_PLUGIN_PATH. Ctrl-C (or SIGTERM) stops the run
// cleanly: the threads are joined and the metrics printed as after any run.
//
// Exit status: 0 when the run ended by itself or at the end of `--for`; 1 when a node failed
// (its error on the standard error); 2 for a wrong command line; 3 when the file or a plugin
// could not be loaded (the message names the file, line and column), a plugin whose static
// initialiser threw included, or when an output file (a graph, the trace, the metrics) cannot be
// written before the run; 4 when the run ended well but the trace or the metrics could not be
// written after it; 128 + the signal's number when a signal stopped the run.
//
// With `--control` a thread reads requests from the standard input while the network runs and
// answers each with one line, on the standard output or on the descriptor `--answers-fd` names
// (the protocol is in docs/guide.md, "Control"). It is woken through a pipe when the run ends and
// joined before the metrics are written, whatever ended the run.
//
// With `--serve [ADDR:]PORT` (zelk-launch built with zelk-studio) a studio serves the network to
// web pages while the program lives: it prints its URL on the standard error, and the program
// does not end when a run ends but keeps serving, so that the page shows the end and the error,
// until Ctrl-C or SIGTERM; the page's Start runs the network again on the host thread (with
// `--for`, every run is bounded). The metrics and the trace are written after every run. A
// studio that cannot listen exits with 3, before the run.
//
// Output files are written with `zelk::write_output_file`: a FIFO, a device or a link's target is
// written through, a plain file replaced whole, and nothing else at the path is ever replaced.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zelk/files/network-file.h>
#include <zelk/zelk-lib.h>

#include "json-text.h"
#include "serve-host.h"

#ifdef ZELK_LAUNCH_HAVE_AUDIO
#include <zelk/audio/registry.h>
#endif
#ifdef ZELK_LAUNCH_HAVE_DDS
#include <zelk/dds/registry.h>
#endif
#ifdef ZELK_LAUNCH_HAVE_STUDIO
#include <zelk/studio/studio.h>
#endif

namespace {

constexpr int kRunFailed = 1;
constexpr int kUsage = 2;
constexpr int kLoadFailed = 3;
constexpr int kOutputFailed = 4;

struct Options {
  std::string file;
  std::vector<zelk::files::Setting> settings;
  std::vector<std::string> plugins;
  std::string dot;
  std::string clustered_dot;
  std::string trace;
  bool metrics = false;
  std::string metrics_json;
  // Negative: until the network is idle.
  double seconds = -1;
  bool control = false;
  // Where `--control` answers.
  int answers_fd = STDOUT_FILENO;
  bool answers_fd_given = false;
  // --serve: where the studio listens.
  bool serve = false;
  std::string serve_address;
  int serve_port = 0;
};

void usage(std::ostream& out) {
  out << "usage: zelk-launch FILE [--set node.TERMINAL=value]... [--plugin FILE]...\n"
         "                   [--dot OUT.dot] [--clustered-dot OUT.dot] [--trace OUT.json]\n"
         "                   [--metrics] [--metrics-json OUT.json] [--for SECONDS]\n"
         "                   [--control [--answers-fd N]] [--serve [ADDR:]PORT]\n";
}

// False (after a message) when the command line is wrong.
bool parse(int argc, char** argv, Options& options) {
  auto const value = [&](int& i, char const* flag, std::string& out) {
    if (i + 1 >= argc) {
      std::cerr << "zelk-launch: " << flag << " needs a value\n";
      return false;
    }
    out = argv[++i];
    return true;
  };
  for (int i = 1; i < argc; ++i) {
    std::string const arg = argv[i];
    std::string text;
    if (arg == "--help" || arg == "-h") {
      usage(std::cout);
      std::exit(0);
    } else if (arg == "--set") {
      if (!value(i, "--set", text))
        return false;
      try {
        options.settings.push_back(zelk::files::parse_setting(text));
      } catch (std::exception const& error) {
        std::cerr << "zelk-launch: --set: " << error.what() << "\n";
        return false;
      }
    } else if (arg == "--plugin") {
      if (!value(i, "--plugin", text))
        return false;
      options.plugins.push_back(text);
    } else if (arg == "--dot") {
      if (!value(i, "--dot", options.dot))
        return false;
    } else if (arg == "--clustered-dot") {
      if (!value(i, "--clustered-dot", options.clustered_dot))
        return false;
    } else if (arg == "--trace") {
      if (!value(i, "--trace", options.trace))
        return false;
    } else if (arg == "--metrics") {
      options.metrics = true;
    } else if (arg == "--metrics-json") {
      if (!value(i, "--metrics-json", options.metrics_json))
        return false;
    } else if (arg == "--for") {
      if (!value(i, "--for", text))
        return false;
      char* end = nullptr;
      errno = 0;
      options.seconds = std::strtod(text.c_str(), &end);
      if (errno != 0 || end == text.c_str() || *end != '\0' || !(options.seconds >= 0) ||
          options.seconds > 1e9) {
        std::cerr << "zelk-launch: --for takes a number of seconds, not '" << text << "'\n";
        return false;
      }
    } else if (arg == "--control") {
      options.control = true;
    } else if (arg == "--answers-fd") {
      if (!value(i, "--answers-fd", text))
        return false;
      char* end = nullptr;
      errno = 0;
      long const fd = std::strtol(text.c_str(), &end, 10);
      int const flags = errno != 0 || end == text.c_str() || *end != '\0' || fd < 0 || fd > INT_MAX
                            ? -1
                            : fcntl(static_cast<int>(fd), F_GETFL);
      if (flags == -1 || ((flags & O_ACCMODE) != O_WRONLY && (flags & O_ACCMODE) != O_RDWR)) {
        std::cerr << "zelk-launch: --answers-fd takes a file descriptor open for writing, not '"
                  << text << "'\n";
        return false;
      }
      options.answers_fd = static_cast<int>(fd);
      options.answers_fd_given = true;
    } else if (arg == "--serve") {
      if (!value(i, "--serve", text))
        return false;
      if (!zelk_tools::parse_serve_address(text, options.serve_address, options.serve_port)) {
        std::cerr << "zelk-launch: --serve " << zelk_tools::serve_address_form() << ", not '"
                  << text << "'\n";
        return false;
      }
      options.serve = true;
    } else if (!arg.empty() && arg[0] == '-') {
      std::cerr << "zelk-launch: unknown option " << arg << "\n";
      return false;
    } else if (options.file.empty()) {
      options.file = arg;
    } else {
      std::cerr << "zelk-launch: one network file only ('" << options.file << "' and '" << arg
                << "')\n";
      return false;
    }
  }
  if (options.file.empty()) {
    std::cerr << "zelk-launch: which network file?\n";
    return false;
  }
  if (options.answers_fd_given && !options.control) {
    std::cerr << "zelk-launch: --answers-fd is for the answers of --control\n";
    return false;
  }
#ifndef ZELK_LAUNCH_HAVE_STUDIO
  if (options.serve) {
    std::cerr << "zelk-launch: --serve needs zelk-studio, which this build leaves out "
                 "(-DZELK_BUILD_STUDIO=ON)\n";
    return false;
  }
#endif
  return true;
}

// The terminate handler from before main's: written once, before any plugin is loaded.
std::terminate_handler _terminate_before = nullptr;

// An exception that escapes a static initialiser of a plugin ends the process inside the dynamic
// loader. The library has named the plugin on the standard error by then; the status is that of
// any plugin that cannot be loaded.
[[noreturn]] void terminate_in_a_load() {
  if (zelk::Registry::plugin_being_loaded() != nullptr)
    _exit(kLoadFailed);
  if (_terminate_before != nullptr)
    _terminate_before();
  std::abort();
}

// False (after a message) when `problem` names one.
bool said(std::string const& path, std::string const& problem) {
  if (problem.empty())
    return true;
  std::cerr << "zelk-launch: cannot write " << path << ": " << problem << "\n";
  return false;
}

// Writes what `write` puts out to `path`; false (after a message) when it cannot be written.
template <typename Write>
bool write_output(std::string const& path, Write&& write) {
  std::ostringstream out;
  write(out);
  return said(path, zelk::write_output_file(path, out.str()));
}

// --control: requests read from the standard input while the network runs, one answer line each.

// The longest request taken, its line end excluded; a longer line is answered with an error and
// skipped to its end, so that input without line ends cannot make the tool hold it all.
constexpr std::size_t kMaxRequest = 64 * 1024;

char const kRequests[] = "requests: list, get PATH, set PATH VALUE, metrics, stop";

// "bool", "text", or the C++ name of the type a setting takes.
std::string type_word(zelk::data const& value) {
  if (value.is_type<bool>())
    return "bool";
  if (value.is_type<std::string>())
    return "text";
  return zelk::readable_typename(value.get_type());
}

void append_field(std::string& out, char const* name, std::string const& text) {
  out += ",\"";
  out += name;
  out += "\":";
  out += zelk::detail::json_string(text);
}

// Every parameter and setting of the tree as one line of JSON: an array of objects whose fields
// are all texts, values as `get` answers them and `set` takes them.
std::string list_text(zelk::Network const& network) {
  std::string out = "[";
  bool first = true;
  auto const open = [&](std::string const& path, char const* kind) {
    out += first ? "{\"path\":" : ",{\"path\":";
    first = false;
    out += zelk::detail::json_string(path);
    append_field(out, "kind", kind);
  };
  for (zelk::ParameterInfo const& p : network.parameters()) {
    open(p.path, "parameter");
    append_field(out, "type", zelk::parameter_type_name(p.type));
    append_field(out, "value", zelk::value_text(p.value));
    append_field(out, "default", zelk::value_text(p.default_value));
    append_field(out, "range", p.rule.range_text());
    append_field(out, "unit", p.rule.unit);
    append_field(out, "help", p.description.empty() ? p.rule.help : p.description);
    out += '}';
  }
  for (zelk::SettingInfo const& s : network.settings()) {
    open(s.path, "setting");
    append_field(out, "type", type_word(s.default_value.is_empty() ? s.value : s.default_value));
    append_field(out, "value", zelk::value_text(s.value));
    append_field(out, "default", zelk::value_text(s.default_value));
    append_field(out, "range", s.rule.range_text());
    append_field(out, "unit", s.rule.unit);
    append_field(out, "help", s.rule.help);
    append_field(out, "parameter", s.parameter);
    out += '}';
  }
  out += ']';
  return out;
}

// The next word of `line` from `at`, spaces before it skipped; `at` ends after it.
std::string next_word(std::string const& line, std::size_t& at) {
  while (at < line.size() && line[at] == ' ')
    ++at;
  std::size_t const begin = at;
  while (at < line.size() && line[at] != ' ')
    ++at;
  return line.substr(begin, at - begin);
}

bool nothing_after(std::string const& line, std::size_t at) {
  return line.find_first_not_of(' ', at) == std::string::npos;
}

// The answer to one request, without its line end. `stop` is set by a request that stops the run.
std::string answer(zelk::Network& network, std::string const& line, bool& stop) {
  std::size_t at = 0;
  std::string const command = next_word(line, at);
  try {
    if (command == "list" && nothing_after(line, at))
      return "ok " + list_text(network);
    if (command == "metrics" && nothing_after(line, at)) {
      std::ostringstream out;
      zelk::write_metrics_json(out, network.metrics());
      std::string text = out.str();
      while (!text.empty() && text.back() == '\n')
        text.pop_back();
      return "ok " + text;
    }
    if (command == "stop" && nothing_after(line, at)) {
      stop = true;
      network.stop();
      return "ok";
    }
    if (command == "get") {
      std::string const path = next_word(line, at);
      if (path.empty() || !nothing_after(line, at))
        return "error: get reads: get PATH";
      std::string const text = zelk::value_text(network.value_of(path));
      if (text.find('\n') != std::string::npos)
        return "error: the value of '" + path + "' holds a line break; list shows it in JSON";
      return "ok " + text;
    }
    if (command == "set") {
      std::string const path = next_word(line, at);
      if (path.empty())
        return "error: set reads: set PATH VALUE";
      while (at < line.size() && line[at] == ' ')
        ++at;
      zelk::files::set_from_text(network, path, line.substr(at));
      return "ok";
    }
  } catch (std::exception const& error) {
    return std::string("error: ") + error.what();
  } catch (...) {
    // Nothing may end the control thread but the end of its requests.
    return "error: the request failed with something that is not a std::exception";
  }
  if (command == "list" || command == "metrics" || command == "stop")
    return "error: " + command + " takes nothing after it";
  if (command.empty())
    return std::string("error: an empty request (") + kRequests + ")";
  return "error: unknown request '" + command + "' (" + kRequests + ")";
}

// The control thread of a run: reads the requests from the standard input and answers each, until
// the input ends, a `stop` request, or `finish` (the run has ended), whichever comes first. Made
// by the host thread after the run has started, finished (woken and joined) by it when the run has
// ended, on every path: the destructor finishes it too.
//
// Nothing blocks the thread but a poll that the wake pipe ends: the input is read, and the answers
// written, only when poll says it can be without waiting (a pipe's POLLOUT leaves room for
// PIPE_BUF bytes).
class Control {
 public:
  Control(zelk::Network& network, int answers_fd) : network_(network), answers_fd_(answers_fd) {
    if (pipe2(wake_, O_CLOEXEC) != 0)
      throw zelk::RuntimeError(std::string("--control: no pipe: ") + std::strerror(errno));
    try {
      thread_ = std::thread([this] { run(); });
    } catch (...) {
      close(wake_[0]);
      close(wake_[1]);
      throw;
    }
  }
  Control(Control const&) = delete;
  Control& operator=(Control const&) = delete;
  ~Control() { finish(); }

  // Wakes the thread and joins it: requests not read by then are not answered.
  void finish() {
    if (!thread_.joinable())
      return;
    char const byte = 0;
    // The pipe is empty (nothing else writes it), so one byte goes in at once; it is never read,
    // so every later poll of the thread sees it too.
    while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    close(wake_[0]);
    close(wake_[1]);
  }

 private:
  // Waits until `fd` is ready for `events`; false when the run has ended (or poll fails).
  bool wait_for(int fd, short events) {
    while (true) {
      pollfd fds[2] = {{wake_[0], POLLIN, 0}, {fd, events, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR)
          continue;
        return false;
      }
      if (fds[0].revents != 0)
        return false;
      if (fds[1].revents != 0)
        return true;
    }
  }

  // Writes `line` and its line end; false when it cannot be (the run has ended, or nobody reads
  // the answers any more).
  bool say(std::string line) {
    line += '\n';
    std::size_t done = 0;
    while (done < line.size()) {
      if (!wait_for(answers_fd_, POLLOUT))
        return false;
      std::size_t const piece = std::min<std::size_t>(line.size() - done, PIPE_BUF);
      ssize_t const n = write(answers_fd_, line.data() + done, piece);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Answers one request; false when no more are to be read.
  bool take(std::string line) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    bool stop = false;
    std::string text = answer(network_, line, stop);
    // A message that holds a line break would break the one-line framing.
    if (text.compare(0, 7, "error: ") == 0)
      std::replace_if(
          text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return say(std::move(text)) && !stop;
  }

  void run() {
    // A reader of the answers that has gone makes a write fail with EPIPE instead of ending the
    // process: SIGPIPE is blocked on this thread only (a write's SIGPIPE is sent to the thread
    // that wrote, and one left pending here ends with the thread).
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    std::string pending;
    // Inside a line longer than `kMaxRequest`, already answered: the rest of it is dropped.
    bool skipping = false;
    char buffer[4096];
    while (wait_for(STDIN_FILENO, POLLIN)) {
      ssize_t const n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN))
        continue;
      if (n <= 0) {
        // The end of the input: a last line without its line end is a request all the same.
        if (!pending.empty() && !skipping)
          take(std::move(pending));
        return;
      }
      char const* from = buffer;
      char const* const end = buffer + n;
      while (from < end) {
        char const* const newline = std::find(from, end, '\n');
        if (!skipping)
          pending.append(from, newline);
        from = newline;
        if (!skipping && pending.size() > kMaxRequest) {
          pending.clear();
          skipping = true;
          if (!say("error: a request is longer than " + std::to_string(kMaxRequest) +
                   " bytes; it is skipped"))
            return;
        }
        if (from == end)
          break;
        ++from;
        if (skipping) {
          skipping = false;
          continue;
        }
        std::string line;
        line.swap(pending);
        if (!take(std::move(line)))
          return;
      }
    }
  }

  zelk::Network& network_;
  int const answers_fd_;
  // The host thread writes one byte into [1] when the run has ended; the thread polls [0].
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  // A node whose step faults (a plugin's, most often) is named on the standard error before the
  // process dies as it would have.
  zelk::install_crash_report();
  _terminate_before = std::set_terminate(terminate_in_a_load);
  Options options;
  if (!parse(argc, argv, options)) {
    usage(std::cerr);
    return kUsage;
  }

  zelk::Registry& registry = zelk::Registry::global();
  std::unique_ptr<zelk::Network> network;
  try {
#ifdef ZELK_LAUNCH_HAVE_AUDIO
    zelk::audio::register_kinds(registry);
#endif
#ifdef ZELK_LAUNCH_HAVE_DDS
    zelk::dds::register_kinds(registry);
#endif
    std::string const plugin_path = zelk::Registry::plugin_path_from_environment();
    registry.load_plugins_on_path(plugin_path);
    for (std::string const& plugin : options.plugins)
      registry.load_plugin(plugin);
    zelk::files::LoadOptions load;
    load.settings = options.settings;
    load.plugin_path = plugin_path;
    network = zelk::files::NetworkFile::read(options.file, load).build();
  } catch (std::exception const& error) {
    std::cerr << "zelk-launch: " << error.what() << "\n";
    return kLoadFailed;
  }

  if (!options.dot.empty() &&
      !write_output(options.dot, [&](std::ostream& out) { network->dump_graph(out, true); }))
    return kLoadFailed;
  if (!options.clustered_dot.empty() &&
      !write_output(options.clustered_dot,
                    [&](std::ostream& out) { network->dump_clustered_graph(out); }))
    return kLoadFailed;
  // Tested before the run, so that a path that cannot work fails the command at once. Neither is
  // opened: a FIFO's reader would see its end.
  if (!options.metrics_json.empty() &&
      !said(options.metrics_json, zelk::output_file_problem(options.metrics_json)))
    return kLoadFailed;
  // zelk-launch says why a trace cannot be written itself, once: the library's warning is off.
  network->set_trace_warnings(false);
  if (!options.trace.empty() && !network->set_trace_file(options.trace)) {
    // Refused for what `output_file_problem` found, asked again for the words (empty only when
    // the path changed in between).
    std::string const problem = zelk::output_file_problem(options.trace);
    said(options.trace,
         problem.empty() ? std::string("the path changed while it was tested") : problem);
    return kLoadFailed;
  }

#ifdef ZELK_LAUNCH_HAVE_STUDIO
  zelk_tools::RunRequests rerun;
  // Declared after the network, so that it stops serving before the network goes. Made and
  // started once Ctrl-C is guarded, below.
  std::unique_ptr<zelk::studio::Studio> studio;
#endif

  // After every run: the metrics, and whether the trace and the metrics' file were written.
  auto const report = [&]() {
    zelk::NetworkMetrics const metrics = network->metrics();
    if (options.metrics)
      zelk::write_metrics_table(std::cout, metrics);
    std::cout.flush();
    // Why the trace was not written (the library's own warning is off): said here, and it fails
    // the command.
    bool written = said(options.trace.empty() ? std::string("the trace") : options.trace,
                        network->trace_error());
    if (!options.metrics_json.empty() &&
        !write_output(options.metrics_json,
                      [&](std::ostream& out) { zelk::write_metrics_json(out, metrics); }))
      written = false;
    return written;
  };

  // Atomic: written on the signal guard's thread, read here after the run.
  std::atomic<int> signal_taken{0};
  int status = 0;
  bool written = true;
  {
    zelk::StopOnSignals stop_on_signals(*network, {SIGINT, SIGTERM}, [&](int signal) {
      signal_taken.store(signal);
#ifdef ZELK_LAUNCH_HAVE_STUDIO
      // Between two runs a signal stops nothing: it ends the wait for the next one.
      rerun.quit();
#endif
    });
#ifdef ZELK_LAUNCH_HAVE_STUDIO
    if (options.serve) {
      zelk::studio::StudioOptions serve;
      serve.address = options.serve_address;
      serve.port = options.serve_port;
      serve.on_start = [&rerun] { rerun.ask_start(); };
      try {
        studio = std::make_unique<zelk::studio::Studio>(*network, serve);
        studio->start();
      } catch (std::exception const& error) {
        std::cerr << "zelk-launch: " << error.what() << "\n";
        return kLoadFailed;
      }
    }
#endif
    while (true) {
      status = 0;
#ifdef ZELK_LAUNCH_HAVE_STUDIO
      rerun.starting();
      // A signal that came while the studio started, before any run: no run then.
      if (options.serve && signal_taken.load() != 0)
        break;
#endif
      try {
        network->start();
        std::unique_ptr<Control> control;
        if (options.control) {
          try {
            control = std::make_unique<Control>(*network, options.answers_fd);
          } catch (...) {
            network->stop();
            network->wait();
            throw;
          }
        }
        bool ended = true;
        if (options.seconds >= 0)
          ended = network->wait_for(std::chrono::duration<double>(options.seconds));
        if (!ended)
          network->stop();
        if (!ended || options.seconds < 0)
          network->wait();
        // Before the metrics are written: the answers come before them.
        if (control)
          control->finish();
      } catch (std::exception const& error) {
        std::cerr << "zelk-launch: " << error.what() << "\n";
        status = kRunFailed;
      }
      written = report();
      if (!options.serve || signal_taken.load() != 0)
        break;
#ifdef ZELK_LAUNCH_HAVE_STUDIO
      std::cerr << "zelk-launch: the run has ended; still serving " << studio->url()
                << " (the page's Start runs it again, Ctrl-C ends)\n";
      if (!rerun.wait())
        break;
#endif
    }
  }
  if (status == 0 && signal_taken.load() != 0)
    status = 128 + signal_taken.load();
  if (status == 0 && !written)
    status = kOutputFailed;
  return status;
}
