// The JACK client of the live nodes.
#include "jack-client.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include <zelk/audio/jack-server.h>
#include <zelk/error.h>
#include <zelk/terminal.h>
#include <zelk/thread-annotations.h>
#include <zelk/threads.h>

#include "settings.h"

namespace zelk {
namespace audio {
namespace detail {
namespace {

// The comma-separated names of `ports`, without surrounding blanks; empty names are skipped.
std::vector<std::string> split_names(std::string const& ports) {
  std::vector<std::string> names;
  std::string::size_type begin = 0;
  // The `<=` lets an empty text or a trailing comma yield one last empty name, which is skipped. "
  // a , b" gives "a" and "b".
  while (begin <= ports.size()) {
    std::string::size_type end = ports.find(',', begin);
    if (end == std::string::npos)
      end = ports.size();
    // This search may run past the comma when the name is blank; `first < end` rejects that case.
    std::string::size_type first = ports.find_first_not_of(" \t", begin);
    std::string::size_type last = ports.find_last_not_of(" \t", end == 0 ? 0 : end - 1);
    if (first != std::string::npos && first < end && last != std::string::npos && last >= first)
      names.push_back(ports.substr(first, last - first + 1));
    begin = end + 1;
  }
  return names;
}

// libjack prints every failed attempt to reach a server (and more) on standard error; the live
// nodes report what went wrong in their own errors, so those lines are dropped unless
// ZELK_JACK_MESSAGES is set (to anything but empty or "0"), for finding out why a server
// refuses. Once per process, before the first client.
void _quiet_jack() {
  static std::once_flag once;
  std::call_once(once, [] {
    char const* const keep = std::getenv("ZELK_JACK_MESSAGES");
    if (keep != nullptr && *keep != '\0' && std::string(keep) != "0")
      return;
    // Empty handlers are installed because a null one would restore libjack's default printing.
    jack_set_error_function([](char const*) {});
    jack_set_info_function([](char const*) {});
  });
}

}  // namespace

// Has to run before a client is opened, as both callers in this code do.
void quiet_jack() {
  _quiet_jack();
}

JackHandler::~JackHandler() = default;

// The names must stay the same as those `read_live_settings` looks up.
void declare_live_settings(NodeDef& def, std::string const& client, char const* ports) {
  def << Terminal::in("CLIENT", "the JACK client's name").def(data(client));
  def << Terminal::in("CHANNELS", std::string(ports) + ", rows of every frame").def(data(1));
  def << Terminal::in("CONNECT", "\"physical\", \"\" or comma-separated port names")
             .def(data(std::string("physical")));
  def << Terminal::in("FRAME_LENGTH", "samples per channel per frame; 0: the period").def(data(0));
  def << Terminal::in("RING", "frames the callback ring holds").def(data(16));
}

LiveSettings read_live_settings(DataSourceMap& in) {
  LiveSettings settings;
  settings.client = text_setting(in["CLIENT"].last(), "CLIENT");
  settings.channels = int_setting(in["CHANNELS"].last(), "CHANNELS", 1, kMaxLiveChannels);
  settings.connect = text_setting(in["CONNECT"].last(), "CONNECT");
  settings.frame_length =
      int_setting(in["FRAME_LENGTH"].last(), "FRAME_LENGTH", 0, kMaxLiveFrameLength);
  settings.slots = int_setting(in["RING"].last(), "RING", 1, kMaxRingSlots);
  return settings;
}

void check_ring_size(int channels, int frame_length, int slots) {
  std::int64_t const samples = std::int64_t{slots} * channels * frame_length;
  if (samples <= kMaxRingSamples)
    return;
  std::ostringstream message;
  message << slots << " frames of " << channels_text(channels) << " x " << frame_length
          << " samples hold more than " << kMaxRingSamples << " samples";
  fail_setting("RING", message.str());
}

long stall_timeout_ms(int sample_rate, int period) {
  long const periods =
      sample_rate > 0 ? static_cast<long>(kStallPeriods) * period * 1000L / sample_rate : 0;
  return std::max(kStallFloorMs, periods);
}

void fail_stalled(long timeout_ms) {
  throw RuntimeError("the JACK process callback has not run for " + std::to_string(timeout_ms) +
                     " ms: the server stalled");
}

// Used for messages and reports only: no name is passed when a client is opened, and libjack reads
// the same variable itself.
std::string server_name() {
  char const* const name = std::getenv("JACK_DEFAULT_SERVER");
  return name != nullptr && *name != '\0' ? name : "default";
}

// The process's one JACK client (see `JackClient`).
//
// The table protocol: `table_` points to an immutable table of the registered nodes, replaced
// as a whole by `publish` (writers serialised by `mutex_`). A JACK thread that reads it (the
// process and the shutdown callbacks) raises `readers_` before it loads the pointer and lowers
// it when done. `publish` stores the new pointer and then waits until it sees `readers_` at
// zero before it frees the old table. All four accesses are sequentially consistent, so either
// a reader's load sees the new table, or the writer's load sees the reader raised and waits for
// it: no reader is ever left holding a freed table. The wait lasts at most one callback (ours:
// it copies a period and posts a semaphore), and happens only when a node comes or goes, never
// on the idle path; the callbacks never wait at all.
class SharedClient {
 public:
  explicit SharedClient(std::string const& name) : name_(name) {
    quiet_jack();
    jack_status_t status{};
    client_ = jack_client_open(name.c_str(), JackNoStartServer, &status);
    if (client_ == nullptr) {
      std::ostringstream message;
      message << "cannot open JACK client '" << name << "': ";
      if ((status & JackServerFailed) != 0)
        message << "no JACK server '" << server_name() << "' is running";
      else
        message << "the server refused it (status 0x" << std::hex << status << ")";
      throw RuntimeError(message.str());
    }
    jack_set_process_callback(client_, &SharedClient::on_process, this);
    jack_on_info_shutdown(client_, &SharedClient::on_shutdown, this);
    if (jack_activate(client_) != 0) {
      jack_client_close(client_);
      throw RuntimeError("cannot activate JACK client '" + name + "'");
    }
  }
  SharedClient(SharedClient const&) = delete;
  SharedClient& operator=(SharedClient const&) = delete;
  // Every node has unregistered by now (each holds a reference until it has).
  ~SharedClient() {
    jack_deactivate(client_);
    jack_client_close(client_);
    delete table_.load();
  }

  jack_client_t* handle() const { return client_; }
  std::string const& requested_name() const { return name_; }
  bool is_shut_down() const { return shut_down_.load(std::memory_order_acquire); }

  // From now on the callbacks serve `handler` with `ports`. A node that comes after the server
  // shut the client down hears of it at once.
  void add(JackHandler& handler, std::vector<jack_port_t*> const& ports) {
    {
      MutexLock lock(mutex_);
      auto next = std::make_unique<Table>(current());
      next->push_back(entry_for(handler, ports));
      publish(std::move(next));
    }
    if (is_shut_down())
      handler.shut_down(reason_);
  }
  // From its return on, no callback reaches `handler`.
  void remove(JackHandler& handler) {
    MutexLock lock(mutex_);
    auto next = std::make_unique<Table>();
    for (Entry& entry : current())
      if (entry.handler != &handler)
        next->push_back(std::move(entry));
    publish(std::move(next));
  }

  // The shared client, opened as `name` when there is none (or the last one was shut down).
  static std::shared_ptr<SharedClient> acquire(std::string const& name);

 private:
  struct Entry {
    JackHandler* handler;
    std::vector<jack_port_t*> ports;
    // The port buffers of the current cycle, written by the process callback only (the only
    // writer of a table's buffers; the shutdown callback leaves them alone).
    mutable std::vector<float*> buffers;
  };
  using Table = std::vector<Entry>;

  // The table the writers start from: the current entries with buffers of their own, as the
  // callback may be writing the current table's buffers meanwhile. With `mutex_` held.
  Table current() const ZELK_REQUIRES(mutex_) {
    Table next;
    if (Table const* const table = table_.load())
      for (Entry const& entry : *table)
        next.push_back(entry_for(*entry.handler, entry.ports));
    return next;
  }
  static Entry entry_for(JackHandler& handler, std::vector<jack_port_t*> const& ports) {
    return Entry{&handler, ports, std::vector<float*>(ports.size(), nullptr)};
  }
  void publish(std::unique_ptr<Table> next) ZELK_REQUIRES(mutex_) {
    std::unique_ptr<Table const> old(table_.exchange(next.release()));
    while (readers_.load() != 0)
      std::this_thread::yield();
  }

  static int on_process(jack_nframes_t count, void* arg) {
    SharedClient& self = *static_cast<SharedClient*>(arg);
    self.readers_.fetch_add(1);
    if (Table const* const table = self.table_.load()) {
      for (Entry const& entry : *table) {
        for (std::size_t c = 0; c < entry.ports.size(); ++c)
          entry.buffers[c] = static_cast<float*>(jack_port_get_buffer(entry.ports[c], count));
        entry.handler->process(entry.buffers.data(), count);
      }
    }
    self.readers_.fetch_sub(1);
    return 0;
  }
  static void on_shutdown(jack_status_t, char const* reason, void* arg) {
    SharedClient& self = *static_cast<SharedClient*>(arg);
    std::strncpy(self.reason_, reason != nullptr ? reason : "", sizeof self.reason_ - 1);
    self.shut_down_.store(true, std::memory_order_release);
    self.readers_.fetch_add(1);
    if (Table const* const table = self.table_.load())
      for (Entry const& entry : *table)
        entry.handler->shut_down(self.reason_);
    self.readers_.fetch_sub(1);
  }

  std::string const name_;
  jack_client_t* client_ = nullptr;
  // Serialises the writers of the table (`add`, `remove`). Taken alone: never held across a call
  // into JACK, and never by a callback.
  Mutex mutex_;
  // The table of the registered nodes; see the top of the class. Atomic: the callbacks read it
  // while a writer replaces it.
  std::atomic<Table const*> table_{nullptr};
  // The callbacks reading the table now. Atomic: raised and lowered on JACK's threads, watched by
  // the writers.
  std::atomic<int> readers_{0};
  // Set (release) by the shutdown callback after it wrote `reason_`; read (acquire) by nodes
  // that come later and by `acquire`.
  std::atomic<bool> shut_down_{false};
  char reason_[256] = {};
};

namespace {

// The process's shared client, if one is open. Its mutex guards `current` and is held while a
// client is opened or closed, so that the process never has two clients at once. Taken before a
// client's own mutex, never inside it.
struct Registry {
  Mutex mutex;
  std::weak_ptr<SharedClient> current ZELK_GUARDED_BY(mutex);
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

std::shared_ptr<SharedClient> SharedClient::acquire(std::string const& name) {
  Registry& r = registry();
  // Let go of (and so close) a client the server shut down only after the lock is released:
  // closing takes the lock itself. Declared before the lock, so destroyed after it.
  std::shared_ptr<SharedClient> stale;
  MutexLock lock(r.mutex);
  std::shared_ptr<SharedClient> client = r.current.lock();
  if (client != nullptr && !client->is_shut_down())
    return client;
  stale = std::move(client);
  client = std::shared_ptr<SharedClient>(new SharedClient(name), [](SharedClient* done) {
    MutexLock closing(registry().mutex);
    delete done;
  });
  r.current = client;
  return client;
}

std::shared_ptr<void> hold_shared_client(std::string const& name) {
  return SharedClient::acquire(name);
}

JackClient::JackClient(std::string const& name, Direction direction, int channels,
                       JackHandler& handler)
    : direction_(direction), handler_(handler), shared_(SharedClient::acquire(name)) {
  jack_client_t* const client = shared_->handle();
  sample_rate_ = static_cast<int>(jack_get_sample_rate(client));
  period_ = static_cast<int>(jack_get_buffer_size(client));
  bool const capture = direction_ == Direction::Capture;
  std::string const prefix = name == shared_->requested_name() ? "" : name + "_";
  for (int c = 0; c < channels; ++c) {
    std::string const port = prefix + (capture ? "in_" : "out_") + std::to_string(c + 1);
    jack_port_t* const p = jack_port_register(client, port.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                              capture ? JackPortIsInput : JackPortIsOutput, 0);
    if (p == nullptr) {
      for (jack_port_t* const made : ports_)
        jack_port_unregister(client, made);
      throw RuntimeError("cannot register JACK port '" + port + "'");
    }
    ports_.push_back(p);
  }
}

JackClient::~JackClient() {
  if (registered_)
    shared_->remove(handler_);
  for (jack_port_t* const port : ports_)
    jack_port_unregister(shared_->handle(), port);
}

void JackClient::activate() {
  shared_->add(handler_, ports_);
  registered_ = true;
}

std::string JackClient::client_name() const {
  return jack_get_client_name(shared_->handle());
}

void JackClient::connect(std::string const& ports) {
  jack_client_t* const client_ = shared_->handle();
  bool const capture = direction_ == Direction::Capture;
  std::vector<std::string> names;
  if (ports == "physical") {
    char const** const physical =
        jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                       JackPortIsPhysical | (capture ? JackPortIsOutput : JackPortIsInput));
    for (char const** p = physical; p != nullptr && *p != nullptr && names.size() < ports_.size();
         ++p)
      names.emplace_back(*p);
    jack_free(physical);
  } else {
    names = split_names(ports);
    if (names.size() > ports_.size()) {
      std::ostringstream message;
      message << "CONNECT names " << names.size() << " ports for " << ports_.size() << " channels";
      throw RuntimeError(message.str());
    }
  }
  for (std::size_t c = 0; c < names.size(); ++c) {
    if (jack_port_by_name(client_, names[c].c_str()) == nullptr)
      throw RuntimeError("no JACK port '" + names[c] + "' to connect to (server '" + server_name() +
                         "')");
    std::string const ours = jack_port_name(ports_[c]);
    std::string const& from = capture ? names[c] : ours;
    std::string const& to = capture ? ours : names[c];
    int const result = jack_connect(client_, from.c_str(), to.c_str());
    if (result != 0 && result != EEXIST)
      throw RuntimeError("cannot connect JACK port '" + from + "' to '" + to + "'");
  }
}

}  // namespace detail
}  // namespace audio
}  // namespace zelk

namespace zelk {
namespace audio {
namespace {

std::vector<std::string> physical_ports(jack_client_t* client, unsigned long flags) {
  std::vector<std::string> names;
  char const** const ports =
      jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | flags);
  // The result is null when no port matches. The names are copied before the array goes back to
  // libjack.
  for (char const** p = ports; p != nullptr && *p != nullptr; ++p)
    names.emplace_back(*p);
  jack_free(ports);
  return names;
}

}  // namespace

// Asks the running server through a short-lived client that is never activated, and throws if none
// can be opened.
JackServerInfo jack_server_info() {
  JackServerInfo info;
  info.name = detail::server_name();
  detail::quiet_jack();
  jack_status_t status{};
  jack_client_t* const client = jack_client_open("zelk-probe", JackNoStartServer, &status);
  if (client == nullptr) {
    if ((status & JackServerFailed) != 0)
      throw RuntimeError("no JACK server '" + info.name + "' is running");
    throw RuntimeError("the JACK server '" + info.name + "' refused a client");
  }
  info.sample_rate = static_cast<int>(jack_get_sample_rate(client));
  info.period = static_cast<int>(jack_get_buffer_size(client));
  // A physical capture port is an output of the server's (it delivers what the device records).
  info.capture_ports = physical_ports(client, JackPortIsOutput);
  info.playback_ports = physical_ports(client, JackPortIsInput);
  jack_client_close(client);
  return info;
}

}  // namespace audio
}  // namespace zelk
