// What waits to be written to one page: a bounded queue that drops the oldest pushes (state and
// scope messages) for a page that reads too slowly, and never a reply. Server thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

namespace zelk::studio::detail {

class Outbox {
 public:
  // Replies (the hello among them) are never dropped; a change replaces a change of the same
  // path that still waits; states and scope messages are dropped oldest first over the bound.
  enum class Kind { Reply, State, Scope, Change };

  explicit Outbox(std::size_t bound) : bound_(bound) {}

  void push(Kind kind, std::string text, std::string path = {}) {
    if (kind == Kind::Change) {
      for (std::size_t i = first_waiting(); i < queue_.size(); ++i) {
        if (queue_[i].kind == Kind::Change && queue_[i].path == path) {
          queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      }
    }
    if (kind == Kind::Reply)
      ++replies_;
    queue_.push_back({kind, std::move(text), std::move(path)});
    if (queue_.size() > bound_) {
      for (std::size_t i = first_waiting(); i < queue_.size(); ++i) {
        if (queue_[i].kind == Kind::State || queue_[i].kind == Kind::Scope) {
          queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
          ++lost_;
          break;
        }
      }
    }
  }

  bool empty() const { return queue_.empty(); }
  std::size_t size() const { return queue_.size(); }
  // The next message to write; it stays in place (and is never dropped) from `begin_write` to
  // `end_write`.
  std::string const& front() const { return queue_.front().text; }
  Kind front_kind() const { return queue_.front().kind; }
  void begin_write() { writing_ = true; }
  void end_write() {
    writing_ = false;
    if (queue_.empty())
      return;
    if (queue_.front().kind == Kind::Reply)
      --replies_;
    queue_.pop_front();
  }
  bool writing() const { return writing_; }
  // Replies waiting: a page that sends requests and reads none is not read further past the
  // bound, so what it makes the server hold stays bounded too.
  std::size_t replies() const { return replies_; }
  // States and scope messages dropped so far.
  std::uint64_t lost() const { return lost_; }

 private:
  struct Message {
    Kind kind;
    std::string text;
    std::string path;  // of a change
  };

  std::size_t first_waiting() const { return writing_ ? 1 : 0; }

  std::size_t const bound_;
  std::deque<Message> queue_;
  bool writing_ = false;
  std::size_t replies_ = 0;
  std::uint64_t lost_ = 0;
};

}  // namespace zelk::studio::detail
