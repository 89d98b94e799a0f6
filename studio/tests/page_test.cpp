// The studio's WebSocket protocol with a page: the hello, the state pushes, sets and their
// changes, refusals, and malformed messages (each refused, nothing changed).
#include <atomic>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zelk/studio/studio.h>

#include "studio_client.h"
#include "studio_networks.h"
#include "test_support.h"

namespace {

using namespace studio_test;

// The studio is declared after the network and so destroyed before it, which stops the server
// thread while the network still exists.
struct Served {
  Detector net;
  std::unique_ptr<zelk::studio::Studio> studio;
  explicit Served(zelk::studio::StudioOptions options = {}) {
    // Set after the caller's options are taken in, so no test can turn the log on through them.
    options.log = nullptr;
    studio = std::make_unique<zelk::studio::Studio>(*net.network, options);
    studio->start();
  }
  std::string query() const { return "?token=" + studio->token(); }
  int port() const { return studio->port(); }
};

// Gathers one field of every item into a set, so the order of the list does not matter to the
// caller.
std::set<std::string> strings(Json const& list, char const* field) {
  std::set<std::string> out;
  for (Json const& item : list)
    out.insert(item[field].get<std::string>());
  return out;
}

TEST(StudioPage, HelloListsEveryNodeAndGroupAndTheirEdges) {
  Served served;
  Page page(served.port(), served.query());
  ASSERT_TRUE(page.open) << page.error.message();
  std::optional<Json> hello = page.read();
  ASSERT_TRUE(hello);
  Json const& h = *hello;
  // "type" comes first only because Json keeps insertion order; with sorted keys "can_start" would
  // precede it.
  EXPECT_EQ(h.begin().key(), "type");
  EXPECT_EQ(h["type"], "hello");
  EXPECT_EQ(h["version"], 1);
  EXPECT_EQ(h["network"], "top");
  EXPECT_EQ(h["rate_hz"], 10.0);
  EXPECT_EQ(h["can_start"], false);

  ASSERT_EQ(h["nodes"].size(), 4u) << h["nodes"].dump();
  std::vector<std::string> paths;
  for (Json const& node : h["nodes"])
    paths.push_back(node["path"]);
  // The order is part of the check: a group comes right before its own nodes, and the indices 1
  // and 2 used below rely on it.
  EXPECT_EQ(paths, (std::vector<std::string>{"pub", "det", "det/gt", "out"}));
  Json const& det = h["nodes"][1];
  EXPECT_EQ(det["network"], true);
  EXPECT_EQ(det["kind"], "Detector");
  // An empty parent marks a node at the top level.
  EXPECT_EQ(det["parent"], "");
  EXPECT_EQ(det["inputs"], Json::array({"LEVEL"}));
  EXPECT_EQ(det["outputs"], Json::array({"ACTIVE"}));
  Json const& gt = h["nodes"][2];
  EXPECT_EQ(gt["name"], "gt");
  EXPECT_EQ(gt["kind"], "Greater");
  EXPECT_EQ(gt["parent"], "det");
  EXPECT_EQ(gt["network"], false);
  EXPECT_EQ(gt["dispatcher"], "gt");
  EXPECT_EQ(gt["inputs"], Json::array({"INPUT1", "INPUT2"}));
  EXPECT_EQ(gt["outputs"], Json::array({"OUTPUT"}));

  std::set<std::string> edges;
  for (Json const& e : h["edges"])
    edges.insert(e["from"].get<std::string>() + "." + e["output"].get<std::string>() + " -> " +
                 e["to"].get<std::string>() + "." + e["input"].get<std::string>());
  // A group's ports are ends of edges in their own right: the value from `pub` reaches `gt` over
  // two edges, first to det.LEVEL and from there to det/gt.INPUT1. No edge ends at det/gt.INPUT2,
  // which is listed as a setting instead.
  EXPECT_EQ(edges,
            (std::set<std::string>{"pub.OUTPUT -> det.LEVEL", "det.LEVEL -> det/gt.INPUT1",
                                   "det/gt.OUTPUT -> det.ACTIVE", "det.ACTIVE -> out.INPUT"}));

  ASSERT_EQ(h["parameters"].size(), 1u);
  Json const& p = h["parameters"][0];
  EXPECT_EQ(p["path"], "det.threshold");
  EXPECT_EQ(p["type"], "float");
  EXPECT_EQ(p["value"], 0.5);
  EXPECT_EQ(p["default"], 0.5);
  EXPECT_EQ(p["min"], 0.0);
  EXPECT_EQ(p["max"], 1.0);
  EXPECT_EQ(p["unit"], "level");
  EXPECT_EQ(p["description"], "the level above which it is active");
  EXPECT_EQ(p["fixed_during_run"], false);
  // Checked ahead of the loop, which would pass without a single comparison if the setting were
  // missing.
  EXPECT_EQ(strings(h["settings"], "path").count("det/gt.INPUT2"), 1u);
  for (Json const& s : h["settings"]) {
    if (s["path"] == "det/gt.INPUT2") {
      // The setting names the parameter that governs it, so a page can tell that det/gt.INPUT2
      // follows det.threshold.
      EXPECT_EQ(s["parameter"], "det.threshold");
    }
  }
  EXPECT_EQ(h["run"]["running"], false);
  EXPECT_EQ(h["run"]["error"], nullptr);
}

TEST(StudioPage, StatesAndStepCountsComeWhileARunGoesOn) {
  Served served;
  Page page(served.port(), served.query());
  ASSERT_TRUE(page.read_type("hello"));
  served.net.network->start();
  // Each value is taken out before the next goes in, so all five have passed through `gt` before
  // the first state is read.
  for (int i = 0; i < 5; ++i) {
    served.net.pub->push(zelk::data(0.9));
    ASSERT_TRUE(served.net.out->take_for(10s));
  }
  bool seen = false;
  // At 10 states a second, 50 reads cover about five seconds, enough to get past states queued
  // before the run or during its first steps.
  for (int i = 0; i < 50 && !seen; ++i) {
    std::optional<Json> state = page.read_type("state");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->begin().key(), "type");
    // Nothing is dropped from the queue of a page that keeps reading.
    EXPECT_EQ((*state)["lost"], 0);
    ASSERT_EQ((*state)["nodes"].size(), 3u);  // the plain nodes
    Json const& run = (*state)["run"];
    if (run["running"] != true)
      continue;  // sent before the run began
    EXPECT_EQ(run["number"], 1);
    for (Json const& node : (*state)["nodes"]) {
      std::string const s = node["state"];
      EXPECT_TRUE(s == "stepping" || s == "waiting" || s == "blocked" || s == "finished" ||
                  s == "idle")
          << s;
      // Only a state that already shows all five steps is checked, since an earlier one may show
      // fewer. INPUT1 must then have received exactly the five values pushed.
      if (node["path"] == "det/gt" && node["steps"] == 5) {
        EXPECT_EQ(node["inputs"][0]["name"], "INPUT1");
        EXPECT_EQ(node["inputs"][0]["received"], 5);
        seen = true;
      }
    }
    Json const& timeline = (*state)["timeline"];
    EXPECT_EQ(timeline["period"], 0.02);
    // One entry for each plain node's dispatcher; the group `det` has none.
    EXPECT_EQ(timeline["dispatchers"].size(), 3u);
    // An empty string passes as well, as there may be no sample between two states.
    for (auto const& [name, letters] : timeline["dispatchers"].items())
      EXPECT_EQ(letters.get<std::string>().find_first_not_of("SWBFEI"), std::string::npos);
  }
  EXPECT_TRUE(seen);
  served.net.network->stop();
  served.net.network->wait();
  std::optional<Json> after;
  // States composed before the stop may still be waiting to be read, so those that say "running"
  // are passed over.
  for (int i = 0; i < 50; ++i) {
    after = page.read_type("state");
    ASSERT_TRUE(after);
    if ((*after)["run"]["running"] == false)
      break;
  }
  // Repeated after the loop, which also ends when all 50 states still said "running".
  EXPECT_EQ((*after)["run"]["running"], false);
  for (Json const& node : (*after)["nodes"])
    EXPECT_EQ(node["state"], "idle");
}

TEST(StudioPage, ASetChangesTheValueAndEveryPageHearsOfIt) {
  Served served;
  Page a(served.port(), served.query());
  Page b(served.port(), served.query());
  ASSERT_TRUE(a.read_type("hello") && b.read_type("hello"));
  served.net.network->start();
  // Sent by page `a` alone, while both pages are expected to hear of the change below.
  std::optional<Json> reply =
      a.request({{"type", "set"}, {"id", 7}, {"path", "det.threshold"}, {"value", 0.25}});
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"], true) << reply->dump();
  EXPECT_EQ((*reply)["path"], "det.threshold");
  EXPECT_EQ((*reply)["value"], 0.25);
  // The reply comes after the network has taken the value, so the host can read it without
  // waiting.
  EXPECT_EQ(served.net.network->value_of("det.threshold").as<double>(), 0.25);
  // The run takes it: 0.3 is above the new threshold.
  served.net.pub->push(zelk::data(0.3));
  std::optional<zelk::data> decision = served.net.out->take_for(10s);
  ASSERT_TRUE(decision);
  // With the default threshold of 0.5 the decision for 0.3 would be false, so true proves that the
  // running network uses 0.25.
  EXPECT_TRUE(decision->as<bool>());
  for (Page* page : {&a, &b}) {
    std::optional<Json> changed = page->read_type("changed");
    ASSERT_TRUE(changed);
    // Compared as a whole object, so an extra field in the message fails the test.
    EXPECT_EQ(
        *changed,
        (Json{
            {"type", "changed"}, {"path", "det.threshold"}, {"parameter", true}, {"value", 0.25}}));
  }
  // A change from the host reaches the pages too, and an integer literal is taken as a number.
  served.net.network->set("det.threshold", zelk::data(1L));
  std::optional<Json> changed = b.read_type("changed");
  ASSERT_TRUE(changed);
  // The value 1 lies exactly on the parameter's maximum, which is therefore inside the range.
  EXPECT_EQ((*changed)["value"], 1.0);
  served.net.network->stop();
  served.net.network->wait();
}

TEST(StudioPage, ARefusedSetRepliesWithTheNetworksText) {
  Served served;
  Page page(served.port(), served.query());
  ASSERT_TRUE(page.read_type("hello"));
  struct Case {
    std::string path;
    Json value;
  };
  // In turn: above the maximum of 1.0, a text for a float, an input governed by a parameter, an
  // unknown path, and an input fed by an edge.
  std::vector<Case> const cases = {{"det.threshold", 2.0},
                                   {"det.threshold", "high"},
                                   {"det/gt.INPUT2", 0.1},
                                   {"nothing.here", 1},
                                   {"det/gt.INPUT1", 0.1}};
  int id = 0;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.path + " = " + c.value.dump());
    std::string expected;
    // Makes the same set on the network directly to learn its error text, turning the JSON value
    // into a text, a `long` or a `double` by its kind. The page must then be given that text word
    // for word.
    try {
      zelk::data value;
      if (c.value.is_string())
        value = zelk::data(c.value.get<std::string>());
      else if (c.value.is_number_integer())
        value = zelk::data(c.value.get<long>());
      else
        value = zelk::data(c.value.get<double>());
      served.net.network->set(c.path, value);
      FAIL() << "the network took it";
    } catch (zelk::RuntimeError const& e) {
      expected = e.what();
    }
    // The ids are texts here ("s1", "s2") and numbers in other tests; the protocol takes both.
    std::optional<Json> reply = page.request({{"type", "set"},
                                              {"id", "s" + std::to_string(++id)},
                                              {"path", c.path},
                                              {"value", c.value}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["ok"], false);
    EXPECT_EQ((*reply)["error"], expected);
  }
  // Neither the host's five refused sets nor the page's five may have moved the default.
  EXPECT_EQ(served.net.network->value_of("det.threshold").as<double>(), 0.5);
}

TEST(StudioPage, AMalformedMessageIsRefusedAndChangesNothing) {
  Served served;
  Page page(served.port(), served.query());
  ASSERT_TRUE(page.read_type("hello"));
  struct Case {
    std::string text;
    bool binary;
    std::string error;
  };
  // Balanced and valid JSON, 5000 levels deep, so the depth is the only ground for refusing it.
  std::string deep =
      "{\"type\":\"set\",\"path\":\"det.threshold\",\"value\":" + std::string(5000, '[') +
      std::string(5000, ']') + "}";
  // The error texts are compared in full, so rewording one in the server means changing it here.
  // The binary case carries a set that would be valid as a text frame, so only the frame's kind is
  // at fault.
  std::vector<Case> const cases = {
      {"not json", false, "malformed message: not JSON"},
      {"", false, "malformed message: not JSON"},
      {"[1,2,3]", false, "malformed message: not an object"},
      {"\"set\"", false, "malformed message: not an object"},
      {"{}", false, "malformed message: no 'type'"},
      {"{\"id\":1}", false, "malformed message: no 'type'"},
      {"{\"type\":5,\"id\":2}", false, "malformed message: 'type' must be a text"},
      {"{\"type\":\"launch\",\"id\":3}", false, "unknown message type 'launch'"},
      {"{\"type\":\"set\",\"id\":4,\"value\":0.1}", false,
       "malformed message: set needs a 'path' text"},
      {"{\"type\":\"set\",\"id\":5,\"path\":7,\"value\":0.1}", false,
       "malformed message: set needs a 'path' text"},
      {"{\"type\":\"set\",\"id\":6,\"path\":\"det.threshold\"}", false,
       "malformed message: set needs a 'value' that is a number, a boolean or a text"},
      {"{\"type\":\"set\",\"id\":7,\"path\":\"det.threshold\",\"value\":{\"a\":0.1}}", false,
       "malformed message: set needs a 'value' that is a number, a boolean or a text"},
      {"{\"type\":\"set\",\"id\":8,\"path\":\"det.threshold\",\"value\":[0.1]}", false,
       "malformed message: set needs a 'value' that is a number, a boolean or a text"},
      {"{\"type\":\"set\",\"id\":9,\"path\":\"det.threshold\",\"value\":null}", false,
       "malformed message: set needs a 'value' that is a number, a boolean or a text"},
      {"{\"type\":\"set\",\"id\":{},\"path\":\"det.threshold\",\"value\":0.1}", false,
       "malformed message: 'id' must be a number or a text"},
      {"{\"type\":\"set\",\"path\":\"det.threshold\",\"value\":0.1}", true,
       "malformed message: binary frames are not read"},
      {"{\"type\":\"subscribe\",\"id\":10,\"path\":\"pub\"}", false,
       "malformed message: subscribe needs 'path' and 'output' texts"},
      {"{\"type\":\"unsubscribe\",\"id\":11,\"scope\":\"x\"}", false,
       "malformed message: unsubscribe needs a 'scope' number"},
      {deep, false, "malformed message: nested too deeply"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    // All the cases share one connection, so a refusal that closed it would fail the next case.
    page.send(c.text, c.binary);
    std::optional<Json> reply = page.read_type("reply");
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["ok"], false);
    EXPECT_EQ((*reply)["error"], c.error);
    Json id = nullptr;
    // With exceptions turned off, unreadable text gives a discarded value that is no object, and
    // the expected id stays null.
    Json const sent = Json::parse(c.text, nullptr, false);
    // The id comes back even with a refusal, so the page can match the reply to its request. It is
    // null when the message has none, when it cannot be read, or when the id is itself an object.
    if (!c.binary && sent.is_object() && sent.contains("id") && !sent["id"].is_object())
      id = sent["id"];
    EXPECT_EQ((*reply)["id"], id);
    // The values sent are 0.1 where there is a usable number, so a set that slipped through would
    // show against 0.5.
    EXPECT_EQ(served.net.network->value_of("det.threshold").as<double>(), 0.5);
  }
  // The connection stays open and serves.
  std::optional<Json> ok =
      page.request({{"type", "set"}, {"id", 99}, {"path", "det.threshold"}, {"value", 0.75}});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["ok"], true);
}

TEST(StudioPage, AMessageOverTheBoundClosesThatPageOnly) {
  Served served;
  Page page(served.port(), served.query());
  Page other(served.port(), served.query());
  ASSERT_TRUE(page.read_type("hello") && other.read_type("hello"));
  // A valid set but for its size: the padding alone is 100 KiB. If it were read, the threshold
  // would become 0.1, which the check further down would catch.
  std::string big =
      "{\"type\":\"set\",\"id\":1,\"path\":\"det.threshold\",\"value\":0.1,\"pad\":\"" +
      std::string(100 * 1024, 'x') + "\"}";
  page.send(big);
  std::optional<Json> reply = page.read_type("reply", 10s);
  EXPECT_FALSE(reply);
  // The server sends "too big" and closes; the client, still writing, may see the reset first.
  EXPECT_TRUE(page.read_error) << "the page stayed open";
  // The close code can be checked only if the close frame arrived; after a reset there is none to
  // read.
  if (page.read_error == websocket::error::closed) {
    EXPECT_EQ(page.reason().code, websocket::close_code::too_big);
  }
  EXPECT_EQ(served.net.network->value_of("det.threshold").as<double>(), 0.5);
  // The server may count the page out a little after the client sees the connection end.
  ASSERT_TRUE(zelk_test::wait_until([&] { return served.studio->pages() == 1; }));
  std::optional<Json> ok = other.request({{"type", "status"}, {"id", 2}});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["ok"], true);
}

TEST(StudioPage, StatusAndStartAndStop) {
  // Atomic, because the callback runs outside the test's thread, and declared before `hosted` so
  // that it outlives the studio whose callback refers to it.
  std::atomic<bool> started{false};
  zelk::studio::StudioOptions options;
  Served plain;
  Page page(plain.port(), plain.query());
  ASSERT_TRUE(page.read_type("hello"));
  std::optional<Json> status = page.request({{"type", "status"}, {"id", 1}});
  ASSERT_TRUE(status);
  std::string const text = (*status)["text"];
  // No run has been started here, and the status still has a metrics line for each node.
  EXPECT_NE(text.find("metrics: det/gt"), std::string::npos) << text;
  EXPECT_NE(text.find("metrics: pub"), std::string::npos) << text;
  std::optional<Json> start = page.request({{"type", "start"}, {"id", 2}});
  ASSERT_TRUE(start);
  // Without `on_start` the request is refused whether or not a run is going on.
  EXPECT_EQ((*start)["error"], "the host does not start runs from the page");

  options.on_start = [&started] { started = true; };
  Served hosted(options);
  Page other(hosted.port(), hosted.query());
  std::optional<Json> hello = other.read_type("hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["can_start"], true);
  // The host starts this run itself, so the page's start must be refused without `on_start` being
  // called.
  hosted.net.network->start();
  std::optional<Json> refused = other.request({{"type", "start"}, {"id", 3}});
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"], "a run is under way");
  EXPECT_FALSE(started.load());
  std::optional<Json> stop = other.request({{"type", "stop"}, {"id", 4}});
  ASSERT_TRUE(stop);
  EXPECT_EQ((*stop)["ok"], true);
  // The reply to "stop" does not say that the run has ended, so the end is awaited, with a
  // deadline in case it never comes.
  zelk_test::RunOutcome const outcome =
      zelk_test::within_deadline(*hosted.net.network, [&] { hosted.net.network->wait(); });
  EXPECT_TRUE(outcome.in_time) << outcome.error;
  // With the run over, the same request is accepted. The callback only sets the flag and starts no
  // run, so nothing is left to stop.
  std::optional<Json> again = other.request({{"type", "start"}, {"id", 5}});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["ok"], true) << again->dump();
  EXPECT_TRUE(started.load());
}

}  // namespace
