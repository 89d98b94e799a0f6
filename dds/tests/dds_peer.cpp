// A zelk network around one DDS node in a process of its own, for the multi-process tests.
//
//   dds_peer publish   --topic T --type TYPE --count N [QoS] [--pace-ms M] [--await-reader]
//                      [--hold] [--floats K]
//   dds_peer subscribe --topic T --type TYPE [--count N] [--idle S] [--require-count] [QoS]
//                      [--slow-ms M]
//
// QoS: --reliability, --history, --depth, --durability, --max-blocking, as the nodes' settings.
// The domain comes from ZELK_DDS_DOMAIN and Cyclone's configuration from CYCLONEDDS_URI.
//
// publish writes values 0 to N-1 of TYPE (`dds_test::peer_value`, with --floats K floats in a
// Float32MultiArray), M ms apart; with
// --await-reader it first waits (up to 20 s) for a reader of the topic to be discovered, with
// --hold it keeps the stream (and so the writer) open until its stdin ends. It prints
// "published <values written>" at the end.
//
// subscribe prints each value it reads as a line (`dds_test::describe`), taking M ms over each,
// and at the end "count <values> lost <n> rejected <n> inconsistent <n>" (the node's counts).
//
// A failing run prints "error: <what>" and exits with 1; bad options exit with 2, a reader that
// was never discovered with 3.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "dds_process.h"
#include "dds_support.h"

namespace {

using zelk::data;

// Prints each value as a line, slowly if asked. Runs on its dispatcher thread only.
class Printer : public zelk::node::SubscribeData {
 public:
  explicit Printer(int slow_ms) : slow_ms_(slow_ms) {}
  void receive(data const& value) override {
    if (slow_ms_ > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms_));
    std::cout << dds_test::describe(value) << std::endl;
    ++count_;
  }
  long count() const { return count_; }

 private:
  int slow_ms_;
  // Read by the main thread only after the run's threads are joined.
  long count_ = 0;
};

std::uint64_t count_of(zelk::NodeMetrics const* node, char const* name) {
  if (node != nullptr)
    for (zelk::NamedCount const& count : node->counts)
      if (count.name == name)
        return count.value;
  return 0;
}

int usage(std::string const& why) {
  std::cerr << "dds_peer: " << why << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2)
    return usage("publish or subscribe?");
  std::string const mode = argv[1];
  std::map<std::string, std::string> options;
  for (int i = 2; i < argc; ++i) {
    std::string const word = argv[i];
    if (word.rfind("--", 0) != 0)
      return usage("unexpected '" + word + "'");
    bool const flag = word == "--await-reader" || word == "--hold" || word == "--require-count";
    if (!flag && i + 1 >= argc)
      return usage(word + " needs a value");
    options[word.substr(2)] = flag ? "1" : argv[++i];
  }
  auto const option = [&](char const* name, char const* fallback) {
    auto const found = options.find(name);
    return found != options.end() ? found->second : std::string(fallback);
  };
  char const* const domain_text = std::getenv("ZELK_DDS_DOMAIN");
  int const domain = domain_text != nullptr ? std::atoi(domain_text) : 0;
  std::string const topic = option("topic", "");
  std::string const type = option("type", "std_msgs/msg/Int64");
  dds_test::Settings settings = {{"TOPIC", data(topic)},
                                 {"TYPE", data(type)},
                                 {"RELIABILITY", data(option("reliability", "reliable"))},
                                 {"HISTORY", data(option("history", "keep_last"))},
                                 {"DEPTH", data(option("depth", "10"))},
                                 {"DURABILITY", data(option("durability", "volatile"))},
                                 {"MAX_BLOCKING", data(option("max-blocking", "1.0"))},
                                 {"DOMAIN", data(domain)}};
  zelk::dds::register_kinds(zelk::Registry::global());

  if (mode == "publish") {
    long const count = std::atol(option("count", "0").c_str());
    int const pace_ms = std::atoi(option("pace-ms", "0").c_str());
    auto const floats = static_cast<std::size_t>(std::atol(option("floats", "3").c_str()));
    zelk::node::PublishData* feed = nullptr;
    zelk::Network network(
        dds_test::wired([&](zelk::Network& net) {
          feed = new zelk::node::PublishData;
          zelk::Node* source = net.create_node(feed, new zelk::dispatch::Repeat, "feed");
          zelk::Node* pub = net.create_node(new zelk::dds::DdsPublish,
                                            new zelk::dispatch::TriggeredOneShot, "pub");
          *pub << zelk::Input("INPUT", (*source)["OUTPUT"]);
          dds_test::bind(*pub, settings);
        }),
        "peer");
    if (options.count("await-reader") != 0 &&
        !dds_test::await_reader(domain, zelk::dds::ros_topic_to_dds(topic),
                                std::chrono::seconds(20))) {
      std::cout << "error: no reader of " << topic << " was discovered" << std::endl;
      return 3;
    }
    try {
      network.start();
      for (long i = 0; i < count; ++i) {
        feed->push(dds_test::peer_value(type, i, floats));
        if (pace_ms > 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(pace_ms));
      }
      if (options.count("hold") != 0) {
        // The stream stays open until the test closes our stdin.
        char buffer[256];
        while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
        }
      }
      feed->close();
      network.wait();
    } catch (std::exception const& e) {
      std::cout << "error: " << e.what() << std::endl;
      return 1;
    }
    auto const metrics = network.metrics();
    zelk::NodeMetrics const* pub = metrics.node("pub");
    std::cout << "published " << (pub != nullptr ? pub->steps : 0) << std::endl;
    return 0;
  }

  if (mode == "subscribe") {
    settings.push_back({"COUNT", data(option("count", "0"))});
    settings.push_back({"IDLE_SECONDS", data(option("idle", "0"))});
    if (options.count("require-count") != 0)
      settings.push_back({"REQUIRE_COUNT", data(true)});
    int const slow_ms = std::atoi(option("slow-ms", "0").c_str());
    Printer* printer = nullptr;
    zelk::Network network(dds_test::wired([&](zelk::Network& net) {
                            zelk::Node* sub = net.create_node(new zelk::dds::DdsSubscribe,
                                                              new zelk::dispatch::Repeat, "sub");
                            dds_test::bind(*sub, settings);
                            printer = new Printer(slow_ms);
                            zelk::Node* print = net.create_node(
                                printer, new zelk::dispatch::TriggeredOneShot, "print");
                            *print << zelk::Input("INPUT", (*sub)["OUTPUT"]);
                          }),
                          "peer");
    try {
      network.start();
      network.wait();
    } catch (std::exception const& e) {
      std::cout << "error: " << e.what() << std::endl;
      return 1;
    }
    auto const metrics = network.metrics();
    zelk::NodeMetrics const* sub = metrics.node("sub");
    std::cout << "count " << printer->count() << " lost " << count_of(sub, "lost") << " rejected "
              << count_of(sub, "rejected") << " inconsistent " << count_of(sub, "inconsistent")
              << std::endl;
    return 0;
  }
  return usage("unknown mode '" + mode + "'");
}
