// The channel between the watcher and the engine: no wait on the other
// side is for ever once a deadline is given.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "engine/channel.h"

using namespace std::chrono_literals;
using tarnwick::engine::Channel;
using tarnwick::engine::Kind;
using tarnwick::engine::Message;

namespace {

// A side that stops reading: sends fill what the channel holds, then the
// next one gives up at its deadline, having sent nothing, and what was
// sent before it comes whole.
TEST(Channel, ASendThatFindsNoRoomEndsAtItsDeadline) {
  std::intptr_t other_end = -1;
  const Channel ours = Channel::pair(other_end);
  const Channel theirs(other_end);
  int sent = 0;
  bool refused = false;
  Channel::Clock::duration refused_after{};
  while (sent < 100'000 && !refused) {
    const auto began = Channel::Clock::now();
    if (ours.send({Kind::page_file, sent, "page"}, -1, began + 100ms)) {
      ++sent;
    } else {
      refused = true;
      refused_after = Channel::Clock::now() - began;
    }
  }
  ASSERT_TRUE(refused) << sent << " messages sent and none refused";
  EXPECT_GE(refused_after, 100ms);
  EXPECT_LT(refused_after, 10s);
  for (int page = 0; page < sent; ++page) {
    const std::optional<Message> message = theirs.receive(nullptr, Channel::Clock::now() + 10s);
    ASSERT_TRUE(message.has_value()) << "message " << page << " of " << sent;
    EXPECT_EQ(message->kind, Kind::page_file);
    EXPECT_EQ(message->page, page);
    EXPECT_EQ(message->text, "page");
  }
  // Nothing of the refused one.
  EXPECT_FALSE(theirs.receive(nullptr, Channel::Clock::now() + 50ms).has_value());
  // With room again, a send goes through at once.
  EXPECT_TRUE(ours.send({Kind::page_file, sent, "page"}, -1, Channel::Clock::now() + 100ms));
}

}  // namespace
