// sound_events: finds sound events (tones, chirps, anything tonal and loud) in an audio file with
// a zelk network, prints them as a table and writes two pictures of the network.
//
//   sound_events [--realtime] [--threshold DB] [--out DIR] [--metrics] [--trace FILE.json]
//                [FILE.wav]
//   sound_events --live [--port PORT] [--seconds S] [--threshold DB] [--out DIR] [--metrics]
//   sound_events --serve [[ADDR:]PORT] [--threshold DB] [--out DIR] [FILE.wav]
//
// With --live it listens on a JACK capture port (the server's first physical one by default)
// until Ctrl-C, or for S seconds, and says how to start a server when none runs.
// Without a file it synthesises a test recording with known bursts, writes it as a WAV file and
// checks that the detector finds exactly those bursts (the exit status says whether it did).
// A file is read by the network's own `AudioFileSource` node. With --realtime the audio is paced
// at its own rate; `kill -USR1 <pid>` then prints the live
// status of every dispatcher. Ctrl-C stops the run cleanly and shows what was found so far.
//
// With --serve (a build with zelk-studio) the detector runs on its recording (the synthesised
// one, from the WAV file it wrote, or FILE.wav) again and again, each run paced at the audio's
// own rate, while a studio serves it to a web page on 127.0.0.1:8765 (or the port given; any
// free port when 8765 is taken) until Ctrl-C. The page opens by itself on a desktop. Its sliders
// are the decision's thresholds; its Stop ends the loop, its Start begins it again.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <zelk/audio/AudioFileSource.h>
#include <zelk/audio/jack-server.h>
#include <zelk/error.h>
#include <zelk/metrics.h>
#include <zelk/network.h>
#include <zelk/stop-signals.h>

#include "serve-host.h"
#include "sound_events_lib.h"

#ifdef SOUND_EVENTS_HAVE_STUDIO
#include <zelk/studio/studio.h>
#endif

extern char** environ;

namespace fs = std::filesystem;
using sound_events::Burst;
using sound_events::Recording;
using sound_events::SoundEvent;

namespace {

struct Options {
  bool realtime = false;
  bool live = false;
  std::string port = "physical";
  double seconds = 0;
  bool metrics = false;
  std::string trace;
  double threshold_db = sound_events::Settings().level_threshold_db;
  fs::path out;
  std::string input;
  // --serve: where the studio listens; `serve_port_given` false for the default port.
  bool serve = false;
  std::string serve_address = "127.0.0.1";
  int serve_port = 8765;
  bool serve_port_given = false;
};

void usage(std::ostream& os) {
  os << "usage: sound_events [--realtime] [--threshold DB] [--out DIR] [--metrics]\n"
        "                    [--trace FILE.json] [FILE.wav]\n"
        "       sound_events --live [--port PORT] [--seconds S] [--threshold DB] [--out DIR]\n"
        "                    [--metrics] [--trace FILE.json]\n"
        "       sound_events --serve [[ADDR:]PORT] [--threshold DB] [--out DIR] [FILE.wav]\n"
        "  FILE.wav        audio to scan (any format libsndfile reads, any rate, mixed down\n"
        "                  to mono); without it a test recording is synthesised and the\n"
        "                  result checked against it\n"
        "  --realtime      pace the audio at its own rate (then: kill -USR1 <pid>)\n"
        "  --live          listen on a JACK capture port until Ctrl-C (or --seconds)\n"
        "  --port PORT     the JACK port to listen on (default: the first physical capture "
        "port)\n"
        "  --seconds S     with --live, stop after S seconds\n"
        "  --threshold DB  loudness threshold in dBFS (default -30)\n"
        "  --out DIR       where the WAV, DOT and PNG files go (default: next to this program)\n"
        "  --metrics       print what every node did (steps, time, queue fill) at the end\n"
        "  --trace FILE    write a timeline of the run (Chrome trace JSON, for Perfetto)\n"
        "  --serve [[ADDR:]PORT]  run the recording again and again in real time, watched\n"
        "                  and tuned in a web page, until Ctrl-C (default 127.0.0.1:8765)\n";
}

fs::path program_directory() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::current_path() : self.parent_path();
}

// Progress on standard error: one updating line on a terminal, a line per quarter otherwise.
class ProgressLine {
 public:
  ProgressLine(double seconds, double hop) : seconds_(seconds), hop_(hop) {
    tty_ = isatty(STDERR_FILENO) != 0;
  }
  // Called on a dispatcher thread of the network, and once more on the host thread at the end.
  void operator()(sound_events::Progress const& p) {
    double const done = std::min(seconds_, static_cast<double>(p.frames_done) * hop_);
    int const percent = p.frames_total ? static_cast<int>(100 * p.frames_done / p.frames_total) : 0;
    if (!tty_ && percent / 25 == last_quarter_)
      return;
    last_quarter_ = percent / 25;
    int const filled = percent / 5;
    std::ostringstream line;
    line << (tty_ ? "\r" : "") << "progress [" << std::string(filled, '#')
         << std::string(20 - filled, '.') << "] " << std::setw(3) << percent << "%  " << std::fixed
         << std::setprecision(2) << done << " s of " << seconds_ << " s, " << p.events
         << (p.events == 1 ? " event " : " events") << (tty_ ? "" : "\n");
    std::cerr << line.str() << std::flush;
  }
  void end() {
    if (tty_)
      std::cerr << "\n";
  }

 private:
  double seconds_;
  double hop_;
  bool tty_ = false;
  // Touched by one thread at a time: the progress node's thread during the run, then the host.
  int last_quarter_ = -1;
};

void print_table(std::vector<SoundEvent> const& events) {
  std::cout << "\n" << events.size() << (events.size() == 1 ? " event" : " events") << " found\n";
  if (events.empty())
    return;
  std::cout << "  #   start [s]   end [s]   duration [s]   peak [dBFS]   frequency [Hz]   "
               "time stamp\n";
  for (SoundEvent const& e : events)
    std::cout << sound_events::event_row(e) << "\n";
}

// Compares the events with the bursts of the synthetic recording; true when they match one to one
// within two frame steps.
bool check_against(std::vector<Burst> const& plan, std::vector<SoundEvent> const& events,
                   double tolerance) {
  std::cout << "\nexpected (synthesised):\n";
  std::size_t expected = 0;
  std::size_t matched = 0;
  for (Burst const& b : plan) {
    std::cout << "  " << std::fixed << std::setprecision(3) << std::setw(6) << b.start << " - "
              << std::setw(6) << b.end << "  " << std::left << std::setw(18) << b.describe()
              << std::right;
    if (!b.is_event()) {
      std::cout << "(to be ignored)\n";
      continue;
    }
    ++expected;
    bool found = false;
    for (SoundEvent const& e : events)
      found = found ||
              (std::abs(e.start - b.start) <= tolerance && std::abs(e.end - b.end) <= tolerance);
    matched += found;
    std::cout << (found ? "found\n" : "MISSED\n");
  }
  bool const ok = matched == expected && events.size() == expected;
  std::cout << (ok ? "all " : "NOT all ") << expected << " bursts found within "
            << std::setprecision(0) << tolerance * 1000 << " ms"
            << (events.size() > matched ? ", with extra events" : "") << "\n";
  return ok;
}

std::string find_on_path(std::string const& program) {
  char const* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / program;
    if (access(candidate.c_str(), X_OK) == 0)
      return candidate.string();
  }
  return "";
}

// Runs `dot -Tpng`; true when it wrote the picture.
bool render_png(std::string const& dot, fs::path const& graph, fs::path const& png) {
  std::string const out = "-o" + png.string();
  std::vector<char*> argv = {const_cast<char*>("dot"), const_cast<char*>("-Tpng"),
                             const_cast<char*>(graph.c_str()), const_cast<char*>(out.c_str()),
                             nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, dot.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
    return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid)
    return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

#ifdef SOUND_EVENTS_HAVE_STUDIO
// A page of one line that sends the browser on to the studio's URL, in a directory only this
// user may read: the browser is handed the file's name, so the token never shows on a command
// line (where `ps` lets every user of the machine read it). Removed with the program.
class RedirectPage {
 public:
  explicit RedirectPage(std::string const& url) {
    char const* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string pattern =
        std::string(runtime && *runtime ? runtime : "/tmp") + "/zelk-studio-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
      return;
    dir_ = pattern;
    path_ = dir_ + "/open.html";
    std::ofstream page(path_);
    page << "<!doctype html><meta http-equiv=\"refresh\" content=\"0;url=" << url << "\">\n";
    if (!page)
      path_.clear();
  }
  ~RedirectPage() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  RedirectPage(RedirectPage const&) = delete;
  RedirectPage& operator=(RedirectPage const&) = delete;
  // Empty when the page could not be written.
  std::string const& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

// Opens the studio's page in the desktop's browser, through a `RedirectPage`, when xdg-open is
// there; false otherwise. xdg-open is not waited
// for: it may live as long as the browser.
bool has_desktop() {
  return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
}

bool open_in_browser(RedirectPage const& page) {
  std::string const xdg_open = find_on_path("xdg-open");
  if (xdg_open.empty() || page.path().empty())
    return false;
  std::vector<char*> argv = {const_cast<char*>("xdg-open"), const_cast<char*>(page.path().c_str()),
                             nullptr};
  pid_t pid = 0;
  return posix_spawn(&pid, xdg_open.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
}

// A studio serving `network`, started: on the port asked for, or on the default one and, when
// that cannot be had, on any free port (said on the standard error). The page's Start asks
// `requests` for a run. Throws the studio's RuntimeError when it cannot listen at all.
std::unique_ptr<zelk::studio::Studio> start_studio(zelk::Network& network, Options const& options,
                                                   zelk_tools::RunRequests& requests) {
  zelk::studio::StudioOptions serve;
  serve.address = options.serve_address;
  serve.port = options.serve_port;
  serve.on_start = [&requests] { requests.ask_start(); };
  auto studio = std::make_unique<zelk::studio::Studio>(network, serve);
  try {
    studio->start();
  } catch (zelk::RuntimeError const& error) {
    if (options.serve_port_given)
      throw;
    std::cerr << "sound_events: " << error.what() << "; serving on a free port instead\n";
    serve.port = 0;
    studio = std::make_unique<zelk::studio::Studio>(network, serve);
    studio->start();
  }
  return studio;
}
#endif

int run(Options const& options) {
  fs::create_directories(options.out);

  // The synthetic recording runs from memory; a file is read by the network's own source node.
  Recording recording;
  std::vector<Burst> plan;
  sound_events::Source source = sound_events::Source::memory();
  int sample_rate = 0;
  double seconds = 0;
  if (options.live) {
    zelk::audio::JackServerInfo server;
    try {
      server = zelk::audio::jack_server_info();
    } catch (zelk::RuntimeError const& error) {
      std::cerr << "sound_events: " << error.what()
                << ".\nStart one and try again, for example with the dummy driver, which needs no "
                   "sound card:\n"
                   "    jackd -d dummy -r 16000 -p 160 &\n"
                   "or with the first sound card:\n"
                   "    jackd -d alsa -d hw:0 -r 16000 -p 160 &\n"
                   "(on a desktop with PipeWire, run the demo under its JACK server instead: "
                   "pw-jack sound_events --live)\n";
      return 3;
    }
    if (options.port == "physical" && server.capture_ports.empty()) {
      std::cerr << "sound_events: the JACK server '" << server.name
                << "' has no capture port; name one with --port\n";
      return 3;
    }
    source = sound_events::Source::live(options.port, options.seconds);
    sample_rate = server.sample_rate;
    seconds = options.seconds;
    std::string const from = options.port == "physical" ? server.capture_ports.front()
                             : options.port.empty()     ? "no port yet (connect one to "
                                                          "sound_events:in_1)"
                                                        : options.port;
    std::cout << "listening on " << from << " at " << sample_rate << " Hz (JACK server '"
              << server.name << "', " << server.period << "-sample periods)"
              << (options.seconds > 0 ? "" : "; Ctrl-C stops") << "\n";
  } else if (options.input.empty()) {
    plan = sound_events::demo_plan();
    recording = sound_events::synthesize(plan, sound_events::demo_seconds);
    fs::path const wav = options.out / "sound_events_input.wav";
    sound_events::write_wav(wav.string(), recording);
    sample_rate = recording.sample_rate;
    seconds = recording.seconds();
    std::cout << "synthesised a " << seconds << " s test recording at " << sample_rate
              << " Hz: " << wav.string() << "\n";
  } else {
    zelk::audio::AudioFileInfo const info = zelk::audio::AudioFileSource::info(options.input);
    source = sound_events::Source::file(options.input);
    sample_rate = info.sample_rate;
    seconds = info.sample_rate > 0 ? static_cast<double>(info.frames) / info.sample_rate : 0.0;
    std::cout << "reading " << options.input << ": " << std::fixed << std::setprecision(2)
              << seconds << " s at " << sample_rate << " Hz, " << info.channels
              << (info.channels == 1 ? " channel" : " channels") << "\n";
  }
  if (options.realtime || options.serve) {
    std::cout << "pacing at the audio's own rate; process " << getpid() << ": `kill -USR1 "
              << getpid() << "` prints the live status\n";
  }
  std::cout << std::flush;

  // Served, the recording is read from the WAV file again for every run: the file source paces
  // each run at the audio's own rate from its own start.
  bool const realtime = options.realtime || options.serve;
  if (options.serve && source.kind == sound_events::Source::Kind::Memory)
    source = sound_events::Source::file((options.out / "sound_events_input.wav").string());
  sound_events::Settings settings;
  settings.realtime = realtime;
  settings.level_threshold_db = options.threshold_db;
  settings.tunable = options.serve;
  sound_events::Detector detector(settings, sample_rate, source);
  ProgressLine progress(seconds, detector.hop_seconds());
  if (!options.trace.empty() && !detector.network().set_trace_file(options.trace))
    return 1;
  zelk_tools::RunRequests requests;
#ifdef SOUND_EVENTS_HAVE_STUDIO
  std::unique_ptr<zelk::studio::Studio> studio;
  std::unique_ptr<RedirectPage> redirect;
  if (options.serve) {
    studio = start_studio(detector.network(), options, requests);
    // Only where there is a desktop (DISPLAY or WAYLAND_DISPLAY) to open the page on.
    if (has_desktop())
      redirect = std::make_unique<RedirectPage>(studio->url());
    if (redirect && open_in_browser(*redirect))
      std::cout << "the page is opening in your browser\n";
    else
      std::cout << "open the page: " << studio->url() << "\n";
    std::cout << "the detector runs the recording again and again; Ctrl-C ends" << std::endl;
  }
#endif
  std::vector<SoundEvent> events;
  bool stopped = false;
  {
    // Ctrl-C (or SIGTERM) stops the run cleanly; a second one while it stops ends the program.
    // Served, between two runs, it ends the wait for the page's Start.
    zelk::StopOnSignals stop_on_signals(detector.network(), {SIGINT, SIGTERM}, [&requests](int) {
      std::cerr << "\nstopping...\n";
      requests.quit();
    });
    sound_events::Progress last;
    // `last` is written on a dispatcher thread during the run, then once more on this thread
    // after the threads are joined; it is read here after that.
    auto const report = [&progress, &last](sound_events::Progress const& p) {
      last = p;
      progress(p);
    };
    for (int round = 1;; ++round) {
      requests.starting();
      events = source.kind == sound_events::Source::Kind::Memory ? detector.run(recording, report)
                                                                 : detector.run(report);
      stopped = stop_on_signals.signals_taken() > 0;
      if (!options.serve || stopped)
        break;
      progress.end();
      bool const whole = last.frames_done >= last.frames_total;
      std::cout << "run " << round << ": " << events.size()
                << (events.size() == 1 ? " event" : " events") << (whole ? "" : " (stopped)")
                << std::endl;
      if (whole)
        continue;
      std::cout << "stopped from the page: its Start runs the detector again, Ctrl-C ends"
                << std::endl;
      if (!requests.wait()) {
        stopped = true;
        break;
      }
    }
  }
  progress.end();

  if (stopped)
    std::cout << "stopped early; the events found so far:\n";
  print_table(events);
  if (options.metrics) {
    std::cout << "\nwhat every node did:\n";
    zelk::write_metrics_table(std::cout, detector.network().metrics());
  }
  if (!options.trace.empty())
    std::cout << "\ntimeline: " << options.trace << " (open it in https://ui.perfetto.dev)\n";
  bool ok = true;
  if (!plan.empty() && !stopped)
    ok = check_against(plan, events, 2 * detector.hop_seconds());

  // Two pictures of the network: `dump_graph`'s, and the whole data flow with the nested
  // networks as clusters.
  fs::path const graph = options.out / "sound_events.dot";
  fs::path const clustered = options.out / "sound_events_clustered.dot";
  {
    std::ofstream file(graph);
    detector.dump_graph(file);
  }
  {
    std::ofstream file(clustered);
    detector.dump_clustered_graph(file);
  }
  std::cout << "\nnetwork graph: " << graph.string() << "\n"
            << "clustered graph: " << clustered.string() << "\n";
  std::string const dot = find_on_path("dot");
  if (dot.empty()) {
    std::cout << "(install Graphviz for pictures: dot -Tpng " << graph.string() << ")\n";
  } else {
    for (auto const& [source, label] :
         {std::pair{graph, "network picture: "}, std::pair{clustered, "clustered picture: "}}) {
      fs::path png = source;
      png.replace_extension(".png");
      if (render_png(dot, source, png))
        std::cout << label << png.string() << "\n";
      else
        std::cout << "dot could not render " << source.string() << "\n";
    }
  }
  if (stopped)
    return 130;
  return ok ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  options.out = program_directory();
  for (int i = 1; i < argc; ++i) {
    std::string const arg = argv[i];
    if (arg == "--realtime") {
      options.realtime = true;
    } else if (arg == "--live") {
      options.live = true;
    } else if (arg == "--serve") {
      options.serve = true;
      // The address is optional: a next word that is no [ADDR:]PORT is the file to scan, unless
      // it looks like a mistyped address.
      if (i + 1 < argc && argv[i + 1][0] != '-') {
        std::string const next = argv[i + 1];
        if (zelk_tools::parse_serve_address(next, options.serve_address, options.serve_port)) {
          options.serve_port_given = true;
          ++i;
        } else if (next.find_first_not_of("0123456789.:[]") == std::string::npos) {
          std::cerr << "sound_events: --serve " << zelk_tools::serve_address_form() << ", not '"
                    << next << "'\n";
          return 1;
        }
      }
    } else if (arg == "--port" && i + 1 < argc) {
      options.port = argv[++i];
    } else if (arg == "--seconds" && i + 1 < argc) {
      options.seconds = std::atof(argv[++i]);
    } else if (arg == "--threshold" && i + 1 < argc) {
      options.threshold_db = std::atof(argv[++i]);
    } else if (arg == "--out" && i + 1 < argc) {
      options.out = argv[++i];
    } else if (arg == "--metrics") {
      options.metrics = true;
    } else if (arg == "--trace" && i + 1 < argc) {
      options.trace = argv[++i];
    } else if (arg == "-h" || arg == "--help") {
      usage(std::cout);
      return 0;
    } else if (!arg.empty() && arg[0] != '-' && options.input.empty()) {
      options.input = arg;
    } else {
      usage(std::cerr);
      return 1;
    }
  }
  if (options.serve && options.live) {
    std::cerr << "sound_events: --serve runs a recording again and again; --live listens once\n";
    return 1;
  }
#ifndef SOUND_EVENTS_HAVE_STUDIO
  if (options.serve) {
    std::cerr << "sound_events: --serve needs zelk-studio, which this build leaves out "
                 "(-DZELK_BUILD_STUDIO=ON)\n";
    return 1;
  }
#endif
  if (options.live && !options.input.empty()) {
    std::cerr << "sound_events: --live listens on JACK; it reads no file\n";
    usage(std::cerr);
    return 1;
  }
  try {
    return run(options);
  } catch (std::exception const& error) {
    std::cerr << "sound_events: " << error.what() << "\n";
    return 1;
  }
}
