// zelk-launch: reads a network file, runs the network until it is idle (or for a while), and
// reports how it went.
//
//   zelk-launch FILE [--set node.TERMINAL=value]... [--plugin FILE]... [--dot OUT.dot]
//               [--clustered-dot OUT.dot] [--trace OUT.json] [--metrics] [--metrics-json OUT.json]
//               [--for SECONDS]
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
// Output files are written with `zelk::write_output_file`: a FIFO, a device or a link's target is
// written through, a plain file replaced whole, and nothing else at the path is ever replaced.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <zelk/files/network-file.h>
#include <zelk/zelk-lib.h>

#ifdef ZELK_LAUNCH_HAVE_AUDIO
#include <zelk/audio/registry.h>
#endif
#ifdef ZELK_LAUNCH_HAVE_DDS
#include <zelk/dds/registry.h>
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
};

void usage(std::ostream& out) {
  out << "usage: zelk-launch FILE [--set node.TERMINAL=value]... [--plugin FILE]...\n"
         "                   [--dot OUT.dot] [--clustered-dot OUT.dot] [--trace OUT.json]\n"
         "                   [--metrics] [--metrics-json OUT.json] [--for SECONDS]\n";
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

  // Atomic: written on the signal guard's thread, read here after the run.
  std::atomic<int> signal_taken{0};
  int status = 0;
  {
    zelk::StopOnSignals stop_on_signals(*network, {SIGINT, SIGTERM},
                                        [&](int signal) { signal_taken.store(signal); });
    try {
      network->start();
      bool ended = true;
      if (options.seconds >= 0)
        ended = network->wait_for(std::chrono::duration<double>(options.seconds));
      if (!ended)
        network->stop();
      if (!ended || options.seconds < 0)
        network->wait();
    } catch (std::exception const& error) {
      std::cerr << "zelk-launch: " << error.what() << "\n";
      status = kRunFailed;
    }
  }
  zelk::NetworkMetrics const metrics = network->metrics();
  if (options.metrics)
    zelk::write_metrics_table(std::cout, metrics);
  std::cout.flush();
  // Why the trace was not written (the library's own warning is off): said here, and it fails
  // the command.
  bool written = said(options.trace.empty() ? std::string("the trace") : options.trace,
                      network->trace_error());
  if (!options.metrics_json.empty() && !write_output(options.metrics_json, [&](std::ostream& out) {
        zelk::write_metrics_json(out, metrics);
      }))
    written = false;
  if (status == 0 && signal_taken.load() != 0)
    status = 128 + signal_taken.load();
  if (status == 0 && !written)
    status = kOutputFailed;
  return status;
}
