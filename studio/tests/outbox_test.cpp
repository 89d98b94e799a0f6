// A page's outgoing queue (the server's src/outbox.h): bounded by dropping the oldest state and
// scope messages, never a reply nor the message being written; a change replaces a waiting one
// of the same path.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "outbox.h"

namespace {

using zelk::studio::detail::Outbox;
using Kind = Outbox::Kind;

std::vector<std::string> drain(Outbox& box) {
  std::vector<std::string> out;
  while (!box.empty()) {
    box.begin_write();
    out.push_back(box.front());
    box.end_write();
  }
  return out;
}

TEST(StudioOutbox, OverTheBoundTheOldestPushGoesAndIsCounted) {
  Outbox box(4);
  box.push(Kind::Reply, "hello");
  for (int i = 0; i < 10; ++i)
    box.push(Kind::State, "s" + std::to_string(i));
  EXPECT_EQ(box.size(), 4u);
  EXPECT_EQ(box.lost(), 7u);
  EXPECT_EQ(drain(box), (std::vector<std::string>{"hello", "s7", "s8", "s9"}));
  EXPECT_EQ(box.replies(), 0u);
}

TEST(StudioOutbox, RepliesAndTheMessageBeingWrittenAreNeverDropped) {
  Outbox box(3);
  box.push(Kind::Scope, "being written");
  box.begin_write();
  for (int i = 0; i < 5; ++i)
    box.push(Kind::Reply, "r" + std::to_string(i));
  box.push(Kind::State, "late state");
  EXPECT_EQ(box.replies(), 5u);
  // Nothing it may drop but the state that came last: the queue goes past its bound.
  EXPECT_EQ(box.lost(), 1u);
  EXPECT_EQ(box.front(), "being written");
  box.end_write();
  EXPECT_EQ(drain(box), (std::vector<std::string>{"r0", "r1", "r2", "r3", "r4"}));
  EXPECT_EQ(box.replies(), 0u);
}

TEST(StudioOutbox, AChangeReplacesAWaitingChangeOfThePath) {
  Outbox box(64);
  box.push(Kind::Change, "a=1", "a");
  box.begin_write();  // "a=1" is on its way and stays
  box.push(Kind::Change, "a=2", "a");
  box.push(Kind::Change, "b=1", "b");
  for (int i = 3; i < 100; ++i)
    box.push(Kind::Change, "a=" + std::to_string(i), "a");
  EXPECT_EQ(box.size(), 3u);
  EXPECT_EQ(box.lost(), 0u);
  box.end_write();
  EXPECT_EQ(drain(box), (std::vector<std::string>{"b=1", "a=99"}));
}

}  // namespace
