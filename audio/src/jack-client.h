// A JACK client with the ports of one live node, private to the audio library: opens the client
// (never starting a server), registers the ports, installs the callbacks, activates and makes
// the connections, and closes everything again on destruction.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <jack/jack.h>

#include <zelk/dataproxy-map.h>
#include <zelk/nodedef.h>

namespace zelk {
namespace audio {
namespace detail {

// What a client calls on JACK's threads.
class JackHandler {
 public:
  virtual ~JackHandler();
  // The process callback: `buffers[c]` is the buffer of port c, `count` samples. Realtime: it
  // never blocks, locks or allocates.
  virtual void process(float* const* buffers, std::uint32_t count) noexcept = 0;
  // The server has shut down, or has thrown the client out. Called once, on a thread of JACK's.
  virtual void shut_down(char const* reason) noexcept = 0;
};

class SharedClient;

// The ports of one live node on the process's one JACK client.
//
// Every live node of the process shares one JACK client (two clients in one process can make
// the server stop calling one of them for good when other clients come and go beside them).
// The client is reference-counted: the first node that needs it opens and activates it, under
// the CLIENT name of that node; the last node that lets go deactivates and closes it. A client
// the server has shut down is not handed out again: the next node opens a new one.
//
// Port names: a node whose CLIENT is the shared client's name keeps the plain names ("in_1",
// "out_1", ...); any other node's ports carry its CLIENT as a prefix ("zelk-playback_out_1"),
// so the ports of several nodes never clash and still tell whose they are. Two nodes of one
// direction under one CLIENT clash, and the second fails to register its ports.
//
// One process callback serves every registered node: it walks a table of the registered nodes
// (their handlers and ports), which registration replaces as a whole. The callback never
// blocks on a lock: registration publishes the new table through an atomic pointer and frees
// the old one only once no callback can still be reading it (see `SharedClient`).
class JackClient {
 public:
  enum class Direction { Capture, Playback };

  // Takes the shared client (opening it as `name` when there is none) and registers `channels`
  // ports for this node. Throws `RuntimeError` when no server runs or the client or a port
  // cannot be made; its texts do not name the node, as they reach the caller wrapped in the
  // node's name (they are raised at the start of a run or in a firing). The handler must
  // outlive this object. Any thread.
  JackClient(std::string const& name, Direction direction, int channels, JackHandler& handler);
  JackClient(JackClient const&) = delete;
  JackClient& operator=(JackClient const&) = delete;
  // Unregisters the node (no callback reaches its handler after it) and its ports, and lets go
  // of the shared client, closing it when this was the last node.
  ~JackClient();

  int sample_rate() const { return sample_rate_; }
  int period() const { return period_; }
  // Starts the callbacks for this node's ports.
  void activate();
  // Connects the ports in order to the ports `ports` names: "physical" (the server's physical
  // capture or playback ports, as many as there are, up to the channel count), "" (none) or
  // a comma-separated list of port names (at most one per channel). Throws `RuntimeError`
  // naming a port that does not exist or cannot be connected.
  void connect(std::string const& ports);

  // The JACK name of the shared client this node's ports belong to.
  std::string client_name() const;

 private:
  Direction direction_;
  JackHandler& handler_;
  std::shared_ptr<SharedClient> shared_;
  std::vector<jack_port_t*> ports_;
  int sample_rate_ = 0;
  int period_ = 0;
  bool registered_ = false;
};

// One run of a live node: its ring and, unless a test driver stands in for the server, its
// client. The client is declared last, so it is closed (and no callback runs) before the ring
// goes.
template <typename Ring>
struct LiveRun : JackHandler {
  void process(float* const* buffers, std::uint32_t count) noexcept override {
    ring->process(buffers, count);
  }
  void shut_down(char const* reason) noexcept override { ring->shut_down(reason); }

  std::unique_ptr<Ring> ring;
  std::unique_ptr<JackClient> client;
};

// Takes the process's shared client (opening it as `name` when there is none, with the texts of
// `JackClient`'s constructor), so that the node which takes it first names the client even when
// it registers its ports later; opaque to the caller, who only keeps it. Any thread.
std::shared_ptr<void> hold_shared_client(std::string const& name);

// The settings both live nodes share, read when the run starts (playback) or on its first
// firing (capture).
struct LiveSettings {
  std::string client;
  int channels = 1;
  std::string connect;
  // 0: the server's period.
  int frame_length = 0;
  int slots = 16;
};

// The bounds of the live settings: what `read_live_settings` takes and the registry's rules say.
constexpr int kMaxLiveChannels = 64;
constexpr int kMaxLiveFrameLength = 1 << 16;
constexpr int kMaxRingSlots = 4096;

// Declares CLIENT (default `client`), CHANNELS (`ports` says which ports they are), CONNECT,
// FRAME_LENGTH and RING on `def`.
void declare_live_settings(NodeDef& def, std::string const& client, char const* ports);
// Reads them; an error text begins "setting <terminal>: ".
LiveSettings read_live_settings(DataSourceMap& in);

// The most samples a live node's ring may hold, all slots and channels: 2^26 floats (256 MiB),
// which the largest settings a real use meets (64 channels of 65536-sample frames, 16 slots)
// reach and nothing beyond. Checked before the ring is made, so a setting cannot make the node
// allocate and touch more.
constexpr std::int64_t kMaxRingSamples = std::int64_t{1} << 26;
// Refuses a ring of `slots` frames of `channels` x `frame_length` samples above that bound:
// "setting RING: <slots> frames of <channels> x <frame_length> samples hold more than <bound>
// samples".
void check_ring_size(int channels, int frame_length, int slots);

// The stall watch: a live node whose ring waits this long while the callback has not run once
// (and the client is active) fails the run, as a silent stall must not pass for a quiet run.
// 16 periods, and at least half a second, so that a loaded machine's late callbacks (a server
// without realtime scheduling, a sanitizer build) are not taken for a stall.
constexpr int kStallPeriods = 16;
constexpr long kStallFloorMs = 500;
long stall_timeout_ms(int sample_rate, int period);
// "the JACK process callback has not run for <ms> ms: the server stalled", thrown in the
// node's firing, which the dispatcher's text names.
[[noreturn]] void fail_stalled(long timeout_ms);

// Drops libjack's own messages on standard error (unless ZELK_JACK_MESSAGES is set); called
// before every client is opened.
void quiet_jack();

// The server the clients of this process talk to, for messages: $JACK_DEFAULT_SERVER or
// "default".
std::string server_name();

}  // namespace detail
}  // namespace audio
}  // namespace zelk
