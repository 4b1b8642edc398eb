/*
 * Checks both ends of the quit channel: a send from another thread must end a PipeWire main loop
 * that watches the receiver, and a send with no receiver left must report false.
 */
#include "audio/linux/quit_channel.hpp"

#include <gtest/gtest.h>

#include <pipewire/pipewire.h>

#include <thread>

#include "pwinit/pwinit.hpp"

namespace {

using namespace strevalix_host::audio;

TEST(AudioQuitChannel, TerminateFromAnotherThreadEndsTheLoop) {
    strevalix_host::pwinit::ensure_init();
    pw_main_loop* loop = pw_main_loop_new(nullptr);
    ASSERT_NE(loop, nullptr);
    auto channel = make_quit_channel();
    ASSERT_TRUE(channel.has_value());
    auto watch = QuitWatch::attach(std::move(channel->receiver), loop);
    ASSERT_TRUE(watch.has_value());
    std::jthread sender([&] { EXPECT_TRUE(channel->sender.send()); });
    pw_main_loop_run(loop);  // returns only once Terminate arrived
    sender.join();
    // The watch is attached to this loop, so it is released before the loop is destroyed.
    watch->reset();
    pw_main_loop_destroy(loop);
}

TEST(AudioQuitChannel, SendingAfterTheLoopSideIsGoneFailsQuietly) {
    auto channel = make_quit_channel();
    ASSERT_TRUE(channel.has_value());
    { QuitReceiver gone = std::move(channel->receiver); }
    EXPECT_FALSE(channel->sender.send());
}

}  // namespace
