// Virtual-output workers are detached threads that end on their own after
// their output is dropped. A test binary that made outputs waits for them
// after its last test, as the host does at an orderly stop, so that no
// worker still talks to a compositor while the process exits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "vdisplay/vdisplay.hpp"

namespace sxtest {

class OutputWorkersEnd : public ::testing::Environment {
  public:
    void TearDown() override {
        EXPECT_TRUE(strevalix_host::vdisplay::stop_output_workers(std::chrono::seconds(30)))
            << "a virtual-output worker still ran 30 s after the last test";
    }
};

// One registration per binary, whichever of its files include this.
inline ::testing::Environment* const kOutputWorkersEnd =
    ::testing::AddGlobalTestEnvironment(new OutputWorkersEnd);

}  // namespace sxtest
