// The two ends of a connection: connection rules and messages, the strong guarantee of the
// wiring operator, the running flags of a proxy and the functional sink.
#include <zelk/datasink.h>
#include <zelk/datasource.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <zelk/error.h>
#include <zelk/forwarding-dataproxy.h>
#include <zelk/queueing-dataproxy.h>

#include "node_fixtures.h"

namespace {

using zelk::data;
using zelk::DataProxy;
using zelk::DataSink;
using zelk::DataSource;
using zelk::ForwardingDataProxy;
using zelk::FunctionalDataSink;
using zelk::QueueingDataProxy;
using zelk_test::text_of_error;

// The null first argument leaves the proxies without an owner, so wiring is tested without any
// network. The names A, B and C matter: the error texts quote them.
class Connecting : public ::testing::Test {
 protected:
  ForwardingDataProxy a{nullptr, "A"};
  ForwardingDataProxy other{nullptr, "C"};
  QueueingDataProxy b{nullptr, "B"};
};

// One `b << a` must record the link twice, in the source's sink list and in the sink's source
// pointer.
TEST_F(Connecting, OperatorConnectsBothEnds) {
  b << a;
  EXPECT_EQ(a.get_sinks(), (std::vector<DataSink*>{&b}));
  EXPECT_EQ(b.get_source(), &a);
  EXPECT_TRUE(b.is_connected()) << "the proxy's own connect_from ran";
}

// The text names the source first, so the duplicate is caught by connect_to before the sink can
// complain that it already has a source. The list keeps one entry, so a value would not be
// delivered to B twice.
TEST_F(Connecting, SamePairTwiceFailsInConnectTo) {
  b << a;
  EXPECT_EQ(text_of_error([&] { b << a; }), "DataSource A is already connected to DataSink B.");
  EXPECT_EQ(b.get_source(), &a);
  EXPECT_EQ(a.get_sinks().size(), 1u);
}

// C has no sinks yet, so its own half of the wiring has nothing to object to and the refusal comes
// from B. The operator then has to take B out of C's list again; the pushed 1 proves that nothing
// arrives.
TEST_F(Connecting, SecondSourceIsRefusedAndLeavesNoHalfConnection) {
  b << a;
  EXPECT_EQ(text_of_error([&] { b << other; }),
            "DataSink B is already connected from DataSource A.");
  EXPECT_EQ(b.get_source(), &a);
  EXPECT_TRUE(other.get_sinks().empty()) << "a refused wiring must never deliver values";
  other.push(data(1));
  EXPECT_EQ(b.size(), 0u);
}

// connect_to looks only at the source's side: C accepts B although B already has a source. Only
// connect_from enforces one source per sink, and it does so even for the source already connected.
TEST_F(Connecting, DirectCallsKeepTheirOwnRules) {
  a.connect_to(&b);
  b.connect_from(&a);
  other.connect_to(&b);
  EXPECT_EQ(text_of_error([&] { b.connect_from(&other); }),
            "DataSink B is already connected from DataSource A.");
  EXPECT_EQ(other.get_sinks(), (std::vector<DataSink*>{&b}))
      << "the direct call undoes nothing: the second source keeps the sink";
  EXPECT_EQ(text_of_error([&] { b.connect_from(&a); }),
            "DataSink B is already connected from DataSource A.")
      << "the same source again is refused as well";
}

// The order d, b, c is neither alphabetical nor the order of declaration, so a sorted container
// would fail here.
TEST_F(Connecting, SinksStayInConnectionOrder) {
  QueueingDataProxy c(nullptr, "C");
  QueueingDataProxy d(nullptr, "D");
  d << a;
  b << a;
  c << a;
  EXPECT_EQ(a.get_sinks(), (std::vector<DataSink*>{&d, &b, &c}));
}

TEST(ProxyRunning, EitherBaseSetsBoth) {
  QueueingDataProxy q(nullptr, "Q");
  ForwardingDataProxy f(nullptr, "F");
  EXPECT_FALSE(q.is_running());

  // The casts choose which base is called. Setting goes through the sink base of one proxy and the
  // source base of the other, and clearing must cross over too.
  static_cast<DataSink&>(q).set_running(true);
  EXPECT_TRUE(static_cast<DataSource&>(q).is_running());
  EXPECT_TRUE(static_cast<DataSink&>(q).is_running());

  static_cast<DataSource&>(f).set_running(true);
  EXPECT_TRUE(static_cast<DataSink&>(f).is_running());
  static_cast<DataSink&>(f).set_running(false);
  EXPECT_FALSE(static_cast<DataSource&>(f).is_running());
}

TEST(ProxyNames, BothPartsShareNameAndOwner) {
  QueueingDataProxy q(nullptr, "IN");
  EXPECT_EQ(static_cast<DataSink&>(q).name(), "IN");
  EXPECT_EQ(static_cast<DataSource&>(q).name(), "IN");
  EXPECT_EQ(q.get_upstream(), nullptr);
  EXPECT_TRUE(q.get_downstream().empty());
}

TEST(FunctionalSink, FixedAnswersWhateverHappened) {
  std::vector<int> received;
  FunctionalDataSink sink([&](data const& v) { received.push_back(v.cast<int>()); });
  EXPECT_EQ(sink.name(), "");
  EXPECT_EQ(sink.get_node(), nullptr);

  sink.push(data(3));
  // None of these calls may change the sink: the 4 pushed after close() still reaches the
  // callback, and the look window stays (0, 0) despite 4 and 5.
  sink.close();
  sink.request_quit();
  sink.clear();
  sink.set_look_window(4, 5);
  sink.set_delay(6);
  sink.notify_receive_data();
  sink.push(data(4));

  EXPECT_EQ(received, (std::vector<int>{3, 4}));
  EXPECT_TRUE(sink.is_sink_ready());
  EXPECT_FALSE(sink.is_sink_closed());
  EXPECT_EQ(sink.get_look_window(), (std::pair<long, long>(0, 0)));
}

TEST(FunctionalSink, ConnectsAsASinkAndKeepsTheRunningFlag) {
  FunctionalDataSink sink([](data const&) {});
  ForwardingDataProxy a(nullptr, "A");
  ForwardingDataProxy c(nullptr, "C");
  sink << a;
  EXPECT_EQ(sink.get_source(), &a);
  // The two spaces after "DataSink" are right: this sink's name is empty.
  EXPECT_EQ(text_of_error([&] { sink << c; }), "DataSink  is already connected from DataSource A.");
  EXPECT_FALSE(sink.is_running());
  sink.set_running(true);
  EXPECT_TRUE(sink.is_running());
}

// Construction accepts an empty function; the exception appears only when a value is pushed and
// the function is called.
TEST(FunctionalSink, EmptyCallbackThrowsBadFunctionCall) {
  FunctionalDataSink sink{std::function<void(data const&)>()};
  EXPECT_THROW(sink.push(data(1)), std::bad_function_call);
}

}  // namespace
