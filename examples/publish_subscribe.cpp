// publish_subscribe: host threads feed a running network and take its results.
//
// Three producer threads push readings into a PublishData node from their own threads; the
// network clamps every reading to a limit (Greater decides, IF picks); a SubscribeData node hands
// each result to a consumer thread through a queue of the host's own. The network never sees the
// host's threads: PublishData::push is thread-safe, and SubscribeData::receive runs on the node's
// dispatcher thread, so what it shares with the consumer is guarded by the host's mutex.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include <zelk/zelk-lib.h>

using namespace zelk;

namespace {

constexpr int kProducers = 3;
constexpr int kReadingsEach = 20;
constexpr double kLimit = 40.0;

// PublishData drops whatever was pushed before a run starts (every run begins with an empty
// stream), so the producers wait until the run has reset this definition.
class Readings : public node::PublishData {
 public:
  void reset() override {
    PublishData::reset();
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = true;
    started_changed_.notify_all();
  }
  void wait_until_started() {
    std::unique_lock<std::mutex> lock(mutex_);
    started_changed_.wait(lock, [this] { return started_; });
  }

 private:
  // Guards `started_`.
  std::mutex mutex_;
  std::condition_variable started_changed_;
  bool started_ = false;
};

// Receives on the network's side, hands over to the consumer on the host's side.
class Mailbox : public node::SubscribeData {
 public:
  void receive(data const& value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.push_back(value.as<double>());
    changed_.notify_one();
  }
  void reset() override {}
  // No more values will come (host thread, after the run).
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_one();
  }
  // The next value; false once closed and drained.
  bool take(double& value) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !values_.empty() || closed_; });
    if (values_.empty())
      return false;
    value = values_.front();
    values_.pop_front();
    return true;
  }

 private:
  // Guards `values_` and `closed_`.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<double> values_;
  bool closed_ = false;
};

class Clamp : public NetworkDef {
 public:
  Clamp(Readings*& readings, Mailbox*& mailbox) : readings_(readings), mailbox_(mailbox) {}
  void build(Network& net, DataSourceMap&, DataSinkMap&) override {
    readings_ = new Readings;
    mailbox_ = new Mailbox;
    // PublishData blocks in its firing until a value comes; Repeat asks it again after each one.
    Node* in = net.create_node(readings_, new dispatch::Repeat("readings"), "readings");
    Node* over = net.create_node(new node::Greater, new dispatch::TriggeredOneShot("over"), "over");
    Node* clamp = net.create_node(new node::IF, new dispatch::TriggeredOneShot("clamp"), "clamp");
    Node* out = net.create_node(mailbox_, new dispatch::TriggeredOneShot("mailbox"), "mailbox");
    *over << Input("INPUT1", (*in)["OUTPUT"]) << Input("INPUT2", kLimit);
    *clamp << Input("COND", (*over)["OUTPUT"]) << Input("THEN", kLimit)
           << Input("ELSE", (*in)["OUTPUT"]);
    *out << Input("INPUT", (*clamp)["OUTPUT"]);
  }

 private:
  Readings*& readings_;
  Mailbox*& mailbox_;
};

}  // namespace

int main() {
  Readings* readings = nullptr;  // owned by their nodes
  Mailbox* mailbox = nullptr;
  Network network(new Clamp(readings, mailbox), "clamp");

  std::atomic<int> producing{kProducers};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, readings, &producing] {
      readings->wait_until_started();
      for (int i = 0; i < kReadingsEach; ++i)
        readings->push(double(p * kReadingsEach + i));
      if (--producing == 0)
        readings->close();  // the last producer ends the stream; the run then winds down
    });
  }
  int received = 0;
  double sum = 0;
  std::thread consumer([&] {
    for (double value; mailbox->take(value);) {
      ++received;
      sum += value;
    }
  });

  network.execute();  // returns once the stream has ended and every value has gone through
  for (std::thread& t : producers)
    t.join();
  mailbox->close();
  consumer.join();
  std::cout << "consumer received " << received << " values, sum " << sum << " (readings above "
            << kLimit << " clamped to it)\n";
}
