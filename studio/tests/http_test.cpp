// The studio's HTTP side: the token on every request, the cookie, only the page's own assets,
// methods, header bounds, the WebSocket's token and Origin, and the URL line.
#include <algorithm>
#include <regex>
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

// `studio` is declared last and so destroyed first, while the network it refers to and the stream
// it logs to still exist.
struct Served {
  Detector net;
  std::ostringstream log;
  std::unique_ptr<zelk::studio::Studio> studio;
  Served() {
    zelk::studio::StudioOptions options;
    options.log = &log;
    studio = std::make_unique<zelk::studio::Studio>(*net.network, options);
    studio->start();
  }
  int port() const { return studio->port(); }
  std::string token() const { return studio->token(); }
  // The first file the index page loads ("/assets/index-1a2b.js"), whichever page was built in.
  std::string asset() const {
    HttpAnswer const index = get(port(), "/?token=" + token());
    std::smatch found;
    // The optional dot stays outside the capture: "./assets/a.js" and "/assets/a.js" both give
    // "/assets/a.js", ready to use as a request target.
    if (!std::regex_search(index.text, found, std::regex(R"re((?:src|href)="\.?(/[^"]+)")re"))) {
      // FAIL() would not compile here, since it returns void from a function that returns a
      // string.
      ADD_FAILURE() << "the index loads no file of its own";
      return "/";
    }
    return found[1];
  }
};

TEST(StudioHttp, StartWritesTheUrlWithARandomToken) {
  Served served;
  EXPECT_TRUE(served.studio->serving());
  EXPECT_GT(served.port(), 0);
  ASSERT_EQ(served.token().size(), 32u);
  EXPECT_EQ(served.token().find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string const url =
      "http://127.0.0.1:" + std::to_string(served.port()) + "/?token=" + served.token();
  EXPECT_EQ(served.studio->url(), url);
  // Comparing the whole log also shows that a loopback address gets no warning line.
  EXPECT_EQ(served.log.str(), "zelk studio: " + url + "\n");
  // Never started: the token is drawn at construction.
  zelk::studio::Studio other(*served.net.network);
  EXPECT_NE(other.token(), served.token());
}

TEST(StudioHttp, ARequestWithoutAGoodTokenIsForbidden) {
  Served served;
  // Right in length and alphabet, so only the comparison of values can refuse it.
  std::string const wrong = std::string(32, '0');
  struct Case {
    std::string target;
    std::string headers;
  };
  // The good token with a "0" added fails if only a prefix is compared, and "tok" fails if the
  // parameter's name is matched loosely. The bare asset shows that files other than the index need
  // the token too.
  std::vector<Case> const cases = {
      {"/", ""},
      {"/?token=" + wrong, ""},
      {"/?token=", ""},
      {"/?token=" + served.token() + "0", ""},
      {served.asset(), ""},
      {"/index.html?token=" + wrong, ""},
      {served.asset(), "Cookie: zelk_studio=" + wrong + "\r\n"},
      {"/?tok=" + served.token(), ""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.target + " " + c.headers);
    HttpAnswer const answer = get(served.port(), c.target, c.headers);
    EXPECT_EQ(answer.status, 403);
    // A refusal must not hand out the cookie, which would admit the next request.
    EXPECT_FALSE(answer.has("Set-Cookie"));
  }
  // The WebSocket handshake goes through the same check, and a refused one is not counted as a
  // page.
  for (std::string const& query : {std::string(), "?token=" + wrong}) {
    Page page(served.port(), query);
    EXPECT_FALSE(page.open);
    EXPECT_EQ(page.status, 403);
  }
  EXPECT_EQ(served.studio->pages(), 0u);
}

TEST(StudioHttp, AGoodTokenSetsTheCookieWhichAloneThenWorks) {
  Served served;
  HttpAnswer const index = get(served.port(), "/?token=" + served.token());
  ASSERT_EQ(index.status, 200);
  // Matched up to the line end, so an attribute added or removed fails the test.
  EXPECT_TRUE(index.has("Set-Cookie: zelk_studio=" + served.token() +
                        "; HttpOnly; SameSite=Strict; Path=/\r\n"));
  EXPECT_TRUE(index.has("Cache-Control: no-store\r\n"));
  EXPECT_TRUE(index.has("X-Content-Type-Options: nosniff\r\n"));
  EXPECT_TRUE(index.has("Content-Security-Policy: default-src 'self'"));
  EXPECT_TRUE(index.has("Content-Type: text/html"));
  EXPECT_TRUE(index.has("<html"));

  // The studio's cookie comes second, so the header has to be split by name, not compared whole.
  std::string const cookie = "Cookie: other=1; zelk_studio=" + served.token() + "\r\n";
  HttpAnswer const again = get(served.port(), "/", cookie);
  EXPECT_EQ(again.status, 200);
  EXPECT_FALSE(again.has("Set-Cookie"));
  HttpAnswer const head = get(served.port(), "/", cookie, "HEAD");
  EXPECT_EQ(head.status, 200);
  // HEAD answers with the status of GET but without the body.
  EXPECT_FALSE(head.has("<html"));
  // The query and origin are empty here, so the cookie alone opens the WebSocket.
  Page page(served.port(), "", "", "zelk_studio=" + served.token());
  EXPECT_TRUE(page.open) << page.error.message();
}

TEST(StudioHttp, OnlyTheEmbeddedAssetsAreServed) {
  Served served;
  std::string const cookie = "Cookie: zelk_studio=" + served.token() + "\r\n";
  struct Case {
    std::string target;
    std::vector<int> statuses;
  };
  // The cookie is good, so no answer here is a 403 for want of a token. Targets that start with
  // "/" but name no asset get 404, whether the dots are plain or percent-encoded; targets that do
  // not start with "/" get 400.
  std::vector<Case> const cases = {
      {"/../etc/passwd", {404}},
      {"/%2e%2e/", {404}},
      {"/%2e%2e/%2e%2e/etc/passwd", {404}},
      {"/assets/../../x", {404}},
      {"/./index.html", {404}},
      {"//etc/passwd", {404}},
      {"/index.html/", {404}},
      {"/etc/passwd", {404}},
      {"/ws", {404}},
      {"http://127.0.0.1/index.html", {400}},
      {"http://127.0.0.1/../../etc/passwd", {400}},
      {"*", {400}},
      {"etc/passwd", {400}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.target);
    HttpAnswer const answer = get(served.port(), c.target, cookie);
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), answer.status), c.statuses.end())
        << answer.status;
    // "root:" is how a Unix password file usually begins, so this checks the content as well as
    // the status.
    EXPECT_FALSE(answer.has("root:"));
  }
  HttpAnswer const asset = get(served.port(), served.asset(), cookie);
  EXPECT_EQ(asset.status, 200);
  EXPECT_TRUE(asset.has("X-Content-Type-Options: nosniff\r\n"));
  EXPECT_FALSE(asset.has("Set-Cookie"));
}

TEST(StudioHttp, OnlyGetAndHeadAreServed) {
  Served served;
  std::string const target = "/?token=" + served.token();
  // The token is good, so the method alone is the ground for refusal.
  for (std::string const method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
    SCOPED_TRACE(method);
    HttpAnswer const answer = get(served.port(), target, "", method);
    EXPECT_EQ(answer.status, 405);
    EXPECT_TRUE(answer.has("Allow: GET, HEAD"));
  }
  // A body is never read.
  HttpAnswer const body = raw_http(served.port(), "POST " + target +
                                                      " HTTP/1.1\r\nHost: x\r\nContent-Length: "
                                                      "5\r\nConnection: close\r\n\r\nhello");
  // The same method without a body got 405 above; 400 shows that the body is refused before the
  // method is looked at.
  EXPECT_EQ(body.status, 400);
}

TEST(StudioHttp, AnOversizedHeaderIsRefusedAndTheServerGoesOn) {
  Served served;
  std::string const big = "X-Big: " + std::string(16 * 1024, 'a') + "\r\n";
  HttpAnswer const answer = get(served.port(), "/?token=" + served.token(), big);
  // Either status will do; what matters is that the request is refused and the next one served.
  EXPECT_TRUE(answer.status == 431 || answer.status == 400) << answer.status;
  EXPECT_EQ(get(served.port(), "/?token=" + served.token()).status, 200);
  // Garbage instead of a request.
  EXPECT_EQ(raw_http(served.port(), "\x01\x02 nonsense\r\n\r\n").status, 400);
  EXPECT_EQ(get(served.port(), "/?token=" + served.token()).status, 200);
}

TEST(StudioHttp, AWebSocketFromAnotherOriginIsForbidden) {
  Served served;
  std::string const query = "?token=" + served.token();
  std::string const own = "http://127.0.0.1:" + std::to_string(served.port());
  // The token is good each time, so the origin decides. The list varies the host, the scheme and
  // the host's name; the server's own origin with a suffix fails a mere prefix match, and "null"
  // is what browsers send for an opaque origin.
  for (std::string const& origin : std::vector<std::string>{
           "http://evil.example", "null", "https://127.0.0.1:" + std::to_string(served.port()),
           own + ".evil.example", "http://localhost:" + std::to_string(served.port())}) {
    SCOPED_TRACE(origin);
    Page page(served.port(), query, origin);
    EXPECT_FALSE(page.open);
    EXPECT_EQ(page.status, 403);
  }
  Page same(served.port(), query, own);
  EXPECT_TRUE(same.open) << same.error.message();
  // Clients other than browsers often send no Origin; the token is then enough.
  Page none(served.port(), query);
  EXPECT_TRUE(none.open) << none.error.message();
}

TEST(StudioHttp, OneMorePageThanTheLimitGets503) {
  Detector net;
  zelk::studio::StudioOptions options;
  options.log = nullptr;
  options.max_pages = 2;
  zelk::studio::Studio studio(*net.network, options);
  studio.start();
  std::string const query = "?token=" + studio.token();
  Page a(studio.port(), query);
  Page b(studio.port(), query);
  ASSERT_TRUE(a.open && b.open);
  Page c(studio.port(), query);
  EXPECT_FALSE(c.open);
  EXPECT_EQ(c.status, 503);
  a.close();
  // The server thread notes the closing some time after close() returns, so the freed place has to
  // be waited for. The count falls to 1, as the refused page never entered it.
  ASSERT_TRUE(zelk_test::wait_until([&] { return studio.pages() == 1; }));
  Page d(studio.port(), query);
  EXPECT_TRUE(d.open);
}

TEST(StudioHttp, ANonLoopbackAddressWarnsAndABusyPortFails) {
  Detector net;
  std::ostringstream log;
  zelk::studio::StudioOptions options;
  options.log = &log;
  options.address = "0.0.0.0";
  zelk::studio::Studio wide(*net.network, options);
  wide.start();
  EXPECT_NE(log.str().find("zelk studio: listening on 0.0.0.0: whoever can reach this port and "
                           "holds the token can steer the run\n"),
            std::string::npos)
      << log.str();
  zelk::studio::StudioOptions same;
  same.log = nullptr;
  same.port = wide.port();
  zelk::studio::Studio busy(*net.network, same);
  try {
    busy.start();
    FAIL() << "a busy port was bound";
  } catch (zelk::RuntimeError const& e) {
    std::string const what = e.what();
    // rfind() from position 0 tests for a prefix; the system's own error text after it may vary.
    EXPECT_EQ(
        what.rfind("zelk studio: cannot listen on 127.0.0.1:" + std::to_string(wide.port()) + ": ",
                   0),
        0u)
        << what;
  }
  // A failed start leaves the studio as if it had never been started.
  EXPECT_FALSE(busy.serving());
  EXPECT_EQ(busy.port(), 0);
}

}  // namespace
