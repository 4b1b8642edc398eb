#include "pwinit/pwinit.hpp"

#include <gtest/gtest.h>

#include <pipewire/pipewire.h>

#include <thread>
#include <vector>

namespace {

using strevalix_host::pwinit::ensure_init;

// Threads of several sessions start their loops at once; each must find the
// library ready, and a loop and context (which need the support plugins that
// initialisation loads) must come up afterwards.
TEST(PwInit, ConcurrentCallersAllFindTheLibraryReady) {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([] {
            ensure_init();
            pw_main_loop* loop = pw_main_loop_new(nullptr);
            ASSERT_NE(loop, nullptr);
            pw_context* context = pw_context_new(pw_main_loop_get_loop(loop), nullptr, 0);
            EXPECT_NE(context, nullptr);
            if (context) pw_context_destroy(context);
            pw_main_loop_destroy(loop);
        });
    }
}

}  // namespace
