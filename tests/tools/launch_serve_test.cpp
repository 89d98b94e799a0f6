// zelk-launch --serve run as a program: the studio's URL on the standard error, its token asked
// for by plain HTTP requests over a socket, the forms of [ADDR:]PORT it refuses, the warning for
// an address beyond the loopback, a port it cannot listen on, a program that goes on serving
// after its run has ended until a signal ends it, and the page's Stop and Start (over a
// WebSocket of Boost.Beast) ending a run and running the network again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "file_support.h"
#include "launch_files.h"

namespace {

using Clock = std::chrono::steady_clock;

// zelk-launch as a child process whose standard output and error are read as they come. Every
// wait has a deadline; a child still alive when the object goes is killed.
class Child {
 public:
  explicit Child(std::vector<std::string> const& args) {
    int out_pipe[2];
    int err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
      throw std::runtime_error("no pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out_pipe[1], 1);
      dup2(err_pipe[1], 2);
      close(out_pipe[0]);
      close(err_pipe[0]);
      zelk_test::exec_launch(args);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    fds_[0] = out_pipe[0];
    fds_[1] = err_pipe[0];
  }
  Child(Child const&) = delete;
  Child& operator=(Child const&) = delete;
  ~Child() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : fds_)
      if (fd >= 0)
        close(fd);
  }

  // Reads until the standard error matches `pattern` (true) or both pipes end or 30 s pass. The
  // match's groups are copied into `groups` (the text they point into grows as more is read).
  bool wait_for_err(std::regex const& pattern, std::vector<std::string>* groups = nullptr) {
    auto const deadline = Clock::now() + std::chrono::seconds(30);
    while (true) {
      std::smatch found;
      if (std::regex_search(err_, found, pattern)) {
        if (groups != nullptr) {
          groups->clear();
          for (auto const& group : found)
            groups->push_back(group.str());
        }
        return true;
      }
      if (!read_some(deadline))
        return false;
    }
  }
  // Sends `signal` and waits (30 s at most) for the end: the exit status, 128 + N for a child
  // ended by signal N, -1 when it did not end in time.
  int end_with(int signal) {
    kill(pid_, signal);
    return finish();
  }
  int finish() {
    auto const deadline = Clock::now() + std::chrono::seconds(30);
    while (read_some(deadline)) {
    }
    if (fds_[0] >= 0 || fds_[1] >= 0)
      return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
  std::string const& err() const { return err_; }
  std::string const& out() const { return out_; }

 private:
  // False when both pipes have ended or the deadline has passed.
  bool read_some(Clock::time_point deadline) {
    auto const left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || (fds_[0] < 0 && fds_[1] < 0))
      return false;
    pollfd polled[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    if (poll(polled, 2, static_cast<int>(left)) < 0)
      return true;
    for (int i = 0; i < 2; ++i) {
      if (fds_[i] < 0 || (polled[i].revents & (POLLIN | POLLHUP)) == 0)
        continue;
      char buffer[4096];
      ssize_t const n = read(fds_[i], buffer, sizeof buffer);
      if (n <= 0) {
        close(fds_[i]);
        fds_[i] = -1;
        continue;
      }
      (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};
  int status_ = -1;
  std::string out_;
  std::string err_;
};

// The status code of `GET target` on 127.0.0.1:port (0 when no answer came within 10 s).
int http_get(int port, std::string const& target) {
  int const fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return 0;
  }
  std::string const request = "GET " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    close(fd);
    return 0;
  }
  std::string answer;
  auto const deadline = Clock::now() + std::chrono::seconds(10);
  while (answer.find("\r\n") == std::string::npos) {
    auto const left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd polled{fd, POLLIN, 0};
    if (left <= 0 || poll(&polled, 1, static_cast<int>(left)) <= 0)
      break;
    char buffer[1024];
    ssize_t const n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
      break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  std::smatch status;
  if (!std::regex_search(answer, status, std::regex("^HTTP/1\\.[01] (\\d{3})")))
    return 0;
  return std::stoi(status[1]);
}

// A page's WebSocket: sends requests and reads the studio's messages until the reply to each.
// A socket timeout bounds every read, so a studio that never answers fails the test.
class Page {
 public:
  Page(int port, std::string const& token) : socket_(io_) {
    boost::asio::ip::tcp::resolver resolver(io_);
    boost::asio::connect(socket_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    timeval limit{10, 0};
    setsockopt(socket_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    socket_.handshake("127.0.0.1:" + std::to_string(port), "/ws?token=" + token);
  }
  // The reply to `request` (an object without its "id"); messages before it are skipped.
  nlohmann::json ask(nlohmann::json request) {
    request["id"] = ++id_;
    socket_.write(boost::asio::buffer(request.dump()));
    while (true) {
      nlohmann::json const message = read();
      if (message.at("type") == "reply" && message.at("id") == id_)
        return message;
    }
  }
  // Reads until a state message says whether a run is under way as `running` (the studio sends
  // ten a second; a read that times out throws).
  void wait_until_running(bool running) {
    while (true) {
      nlohmann::json const message = read();
      if (message.at("type") == "state" && message.at("run").at("running") == running)
        return;
    }
  }

 private:
  nlohmann::json read() {
    buffer_.clear();
    socket_.read(buffer_);
    return nlohmann::json::parse(boost::beast::buffers_to_string(buffer_.data()));
  }

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> socket_;
  boost::beast::flat_buffer buffer_;
  int id_ = 0;
};

using LaunchServe = zelk_test::LaunchFiles;
using zelk_test::kEndless;
using zelk_test::kTwelve;

std::regex const kUrl("zelk studio: http://127\\.0\\.0\\.1:(\\d+)/\\?token=([0-9a-f]{32})\n");
std::regex const kStillServing("zelk-launch: the run has ended; still serving http://");
std::regex const kStillServingTwice("still serving[\\s\\S]*still serving");

// The run ends by itself; the program serves on, the token opens the page and nothing else does,
// and SIGTERM ends it with the signal's status.
TEST_F(LaunchServe, ServesAfterTheRunUntilASignalAndAsksForTheToken) {
  Child child({file("twelve.yaml", kTwelve), "--serve", "0"});
  std::vector<std::string> url;
  ASSERT_TRUE(child.wait_for_err(kUrl, &url)) << child.err();
  int const port = std::stoi(url[1]);
  std::string const token = url[2];
  ASSERT_TRUE(child.wait_for_err(kStillServing)) << child.err();
  EXPECT_EQ(http_get(port, "/?token=" + token), 200);
  EXPECT_EQ(http_get(port, "/"), 403);
  EXPECT_EQ(http_get(port, "/?token=0123456789abcdef0123456789abcdef"), 403);
  EXPECT_EQ(child.end_with(SIGTERM), 128 + SIGTERM) << child.err();
  EXPECT_EQ(child.out(), "12\n");
}

// --for bounds the run; the studio serves on after it, and Ctrl-C ends the program. On a port
// given, the URL names that port.
TEST_F(LaunchServe, ForEndsTheRunAndTheStudioServesOn) {
  Child child({file("endless.yaml", kEndless), "--for", "0.2", "--serve", "127.0.0.1:0"});
  std::vector<std::string> url;
  ASSERT_TRUE(child.wait_for_err(kUrl, &url)) << child.err();
  ASSERT_TRUE(child.wait_for_err(kStillServing)) << child.err();
  EXPECT_EQ(http_get(std::stoi(url[1]), "/?token=" + url[2]), 200);
  EXPECT_EQ(child.end_with(SIGINT), 128 + SIGINT) << child.err();
}

// A signal during the run stops it cleanly (the metrics come after it) and ends the program: it
// does not wait for a Start.
TEST_F(LaunchServe, ASignalDuringTheRunEndsTheProgram) {
  Child child({file("endless.yaml", kEndless), "--serve", "0", "--metrics"});
  std::vector<std::string> url;
  ASSERT_TRUE(child.wait_for_err(kUrl, &url)) << child.err();
  Page(std::stoi(url[1]), url[2]).wait_until_running(true);
  EXPECT_EQ(child.end_with(SIGTERM), 128 + SIGTERM) << child.err();
  EXPECT_EQ(child.err().find("still serving"), std::string::npos) << child.err();
  EXPECT_NE(child.out().find("readings"), std::string::npos) << child.out();
}

// The page's Stop ends the run; the program serves on; its Start runs the network again, which
// prints its value a second time; a Start during that run is refused.
TEST_F(LaunchServe, ThePagesStopEndsARunAndItsStartRunsTheNetworkAgain) {
  Child child({file("endless.yaml", kEndless), "--serve", "0"});
  std::vector<std::string> url;
  ASSERT_TRUE(child.wait_for_err(kUrl, &url)) << child.err();
  Page page(std::stoi(url[1]), url[2]);
  nlohmann::json const stopped = page.ask({{"type", "stop"}});
  EXPECT_TRUE(stopped.at("ok").get<bool>()) << stopped.dump();
  ASSERT_TRUE(child.wait_for_err(kStillServing)) << child.err();
  nlohmann::json const started = page.ask({{"type", "start"}});
  EXPECT_TRUE(started.at("ok").get<bool>()) << started.dump();
  page.wait_until_running(true);
  nlohmann::json const again = page.ask({{"type", "start"}});
  EXPECT_FALSE(again.at("ok").get<bool>()) << again.dump();
  EXPECT_EQ(again.value("error", ""), "a run is under way") << again.dump();
  EXPECT_TRUE(page.ask({{"type", "stop"}}).at("ok").get<bool>());
  ASSERT_TRUE(child.wait_for_err(kStillServingTwice)) << child.err();
  EXPECT_EQ(child.end_with(SIGTERM), 128 + SIGTERM) << child.err();
}

// A run that ended by itself is run again by the page's Start, not before.
TEST_F(LaunchServe, ThePagesStartRunsAFileThatEndedAgain) {
  Child child({file("twelve.yaml", kTwelve), "--serve", "0"});
  std::vector<std::string> url;
  ASSERT_TRUE(child.wait_for_err(kUrl, &url)) << child.err();
  ASSERT_TRUE(child.wait_for_err(kStillServing)) << child.err();
  Page page(std::stoi(url[1]), url[2]);
  EXPECT_TRUE(page.ask({{"type", "start"}}).at("ok").get<bool>());
  ASSERT_TRUE(child.wait_for_err(kStillServingTwice)) << child.err();
  EXPECT_EQ(child.end_with(SIGTERM), 128 + SIGTERM) << child.err();
  EXPECT_EQ(child.out(), "12\n12\n");
}

TEST_F(LaunchServe, WrongFormsOfTheAddressAreRefused) {
  std::string const network = file("twelve.yaml", kTwelve);
  for (char const* wrong :
       {"", "port", "65536", "-1", "99999999999", "127.0.0.1:", "1.2.3:80", "localhost:8765",
        "::1:8765", "[::1]", "[nonsense]:80", "80 ", "127.0.0.1:80:80"}) {
    Child child({network, "--serve", wrong});
    EXPECT_EQ(child.finish(), 2) << wrong;
    EXPECT_NE(child.err().find("zelk-launch: --serve takes [ADDR:]PORT"), std::string::npos)
        << wrong << ": " << child.err();
    EXPECT_NE(child.err().find(std::string("not '") + wrong + "'"), std::string::npos)
        << child.err();
  }
  Child missing({network, "--serve"});
  EXPECT_EQ(missing.finish(), 2);
  EXPECT_NE(missing.err().find("zelk-launch: --serve needs a value"), std::string::npos);
}

TEST_F(LaunchServe, AnAddressBeyondTheLoopbackIsWarnedOf) {
  Child child({file("endless.yaml", kEndless), "--serve", "0.0.0.0:0"});
  EXPECT_TRUE(child.wait_for_err(
      std::regex("zelk studio: listening on 0\\.0\\.0\\.0: whoever can reach this port and holds "
                 "the token can steer the run")))
      << child.err();
  EXPECT_EQ(child.end_with(SIGTERM), 128 + SIGTERM) << child.err();
}

// A port that is taken fails the program before the run, as an output it cannot write does.
TEST_F(LaunchServe, APortThatIsTakenFailsBeforeTheRun) {
  int const taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t length = sizeof address;
  getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
  std::string const port = std::to_string(ntohs(address.sin_port));
  Child child({file("twelve.yaml", kTwelve), "--serve", "127.0.0.1:" + port});
  EXPECT_EQ(child.finish(), 3) << child.err();
  EXPECT_NE(child.err().find("zelk-launch: zelk studio: cannot listen on 127.0.0.1:" + port),
            std::string::npos)
      << child.err();
  EXPECT_EQ(child.out(), "");
  close(taken);
}

}  // namespace
