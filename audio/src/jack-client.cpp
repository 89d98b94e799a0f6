// The JACK client of the live nodes.
#include "jack-client.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include <zelk/audio/jack-server.h>
#include <zelk/error.h>
#include <zelk/terminal.h>

#include "settings.h"

namespace zelk {
namespace audio {
namespace detail {
namespace {

// The comma-separated names of `ports`, without surrounding blanks; empty names are skipped.
std::vector<std::string> split_names(std::string const& ports) {
  std::vector<std::string> names;
  std::string::size_type begin = 0;
  while (begin <= ports.size()) {
    std::string::size_type end = ports.find(',', begin);
    if (end == std::string::npos)
      end = ports.size();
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
    jack_set_error_function([](char const*) {});
    jack_set_info_function([](char const*) {});
  });
}

}  // namespace

void quiet_jack() {
  _quiet_jack();
}

JackHandler::~JackHandler() = default;

void declare_live_settings(NodeDef& def, std::string const& client, char const* ports) {
  def << Terminal::in("CLIENT", "the JACK client's name").def(data(client));
  def << Terminal::in("CHANNELS", std::string(ports) + ", rows of every frame").def(data(1));
  def << Terminal::in("CONNECT", "\"physical\", \"\" or comma-separated port names")
             .def(data(std::string("physical")));
  def << Terminal::in("FRAME_LENGTH", "samples per channel per frame; 0: the period").def(data(0));
  def << Terminal::in("RING", "frames the callback ring holds").def(data(16));
}

LiveSettings read_live_settings(DataSourceMap& in, std::string const& who) {
  LiveSettings settings;
  settings.client = text_setting(in["CLIENT"].last(), who, "CLIENT");
  settings.channels = int_setting(in["CHANNELS"].last(), who, "CHANNELS", 1, 64);
  settings.connect = text_setting(in["CONNECT"].last(), who, "CONNECT");
  settings.frame_length = int_setting(in["FRAME_LENGTH"].last(), who, "FRAME_LENGTH", 0, 1 << 16);
  settings.slots = int_setting(in["RING"].last(), who, "RING", 1, 4096);
  return settings;
}

void check_ring_size(std::string const& who, int channels, int frame_length, int slots) {
  std::int64_t const samples = std::int64_t{slots} * channels * frame_length;
  if (samples <= kMaxRingSamples)
    return;
  std::ostringstream message;
  message << slots << " frames of " << channels_text(channels) << " x " << frame_length
          << " samples hold more than " << kMaxRingSamples << " samples";
  fail_setting(who, "RING", message.str());
}

long stall_timeout_ms(int sample_rate, int period) {
  long const periods =
      sample_rate > 0 ? static_cast<long>(kStallPeriods) * period * 1000L / sample_rate : 0;
  return std::max(kStallFloorMs, periods);
}

void fail_stalled(std::string const& who, long timeout_ms) {
  throw RuntimeError(who + ": the JACK process callback has not run for " +
                     std::to_string(timeout_ms) + " ms: the server stalled");
}

std::string server_name() {
  char const* const name = std::getenv("JACK_DEFAULT_SERVER");
  return name != nullptr && *name != '\0' ? name : "default";
}

JackClient::JackClient(std::string const& who, std::string const& name, Direction direction,
                       int channels, JackHandler& handler)
    : who_(who), direction_(direction), handler_(handler) {
  quiet_jack();
  jack_status_t status{};
  client_ = jack_client_open(name.c_str(), JackNoStartServer, &status);
  if (client_ == nullptr) {
    std::ostringstream message;
    message << who_ << ": cannot open JACK client '" << name << "': ";
    if ((status & JackServerFailed) != 0)
      message << "no JACK server '" << server_name() << "' is running";
    else
      message << "the server refused it (status 0x" << std::hex << status << ")";
    throw RuntimeError(message.str());
  }
  sample_rate_ = static_cast<int>(jack_get_sample_rate(client_));
  period_ = static_cast<int>(jack_get_buffer_size(client_));
  bool const capture = direction_ == Direction::Capture;
  for (int c = 0; c < channels; ++c) {
    std::string const port = (capture ? "in_" : "out_") + std::to_string(c + 1);
    jack_port_t* const p = jack_port_register(client_, port.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                              capture ? JackPortIsInput : JackPortIsOutput, 0);
    if (p == nullptr) {
      jack_client_close(client_);
      throw RuntimeError(who_ + ": cannot register JACK port '" + port + "'");
    }
    ports_.push_back(p);
  }
  buffers_.assign(ports_.size(), nullptr);
  jack_set_process_callback(client_, &JackClient::on_process, this);
  jack_on_info_shutdown(client_, &JackClient::on_shutdown, this);
}

JackClient::~JackClient() {
  jack_deactivate(client_);
  jack_client_close(client_);
}

void JackClient::activate() {
  armed_.store(true, std::memory_order_release);
  if (jack_activate(client_) != 0)
    throw RuntimeError(who_ + ": cannot activate JACK client '" + jack_get_client_name(client_) +
                       "'");
}

void JackClient::connect(std::string const& ports) {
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
      message << who_ << ": CONNECT names " << names.size() << " ports for " << ports_.size()
              << " channels";
      throw RuntimeError(message.str());
    }
  }
  for (std::size_t c = 0; c < names.size(); ++c) {
    if (jack_port_by_name(client_, names[c].c_str()) == nullptr)
      throw RuntimeError(who_ + ": no JACK port '" + names[c] + "' to connect to (server '" +
                         server_name() + "')");
    std::string const ours = jack_port_name(ports_[c]);
    std::string const& from = capture ? names[c] : ours;
    std::string const& to = capture ? ours : names[c];
    int const result = jack_connect(client_, from.c_str(), to.c_str());
    if (result != 0 && result != EEXIST)
      throw RuntimeError(who_ + ": cannot connect JACK port '" + from + "' to '" + to + "'");
  }
}

int JackClient::on_process(jack_nframes_t count, void* arg) {
  JackClient& self = *static_cast<JackClient*>(arg);
  if (!self.armed_.load(std::memory_order_acquire))
    return 0;
  for (std::size_t c = 0; c < self.ports_.size(); ++c)
    self.buffers_[c] = static_cast<float*>(jack_port_get_buffer(self.ports_[c], count));
  self.handler_.process(self.buffers_.data(), count);
  return 0;
}

void JackClient::on_shutdown(jack_status_t, char const* reason, void* arg) {
  static_cast<JackClient*>(arg)->handler_.shut_down(reason);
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
  for (char const** p = ports; p != nullptr && *p != nullptr; ++p)
    names.emplace_back(*p);
  jack_free(ports);
  return names;
}

}  // namespace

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
