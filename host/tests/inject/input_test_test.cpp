// The input-test script against a recording injector: the events in order,
// and which failures are logged.
#include <gtest/gtest.h>

#include <vector>

#include "env_guard.hpp"
#include "inject/input_test.hpp"
#include "log_capture.hpp"

namespace strevalix_host::inject {
namespace {

using strevalix::InputEvent;

class Recorder : public InputInjector {
  public:
    explicit Recorder(bool fail) : fail_(fail) {}
    Result<> inject(const InputEvent& ev) override {
        events.push_back(ev);
        if (fail_) return err(Error("socket gone").context("wlroots pointer"));
        return {};
    }
    std::vector<InputEvent> events;

  private:
    bool fail_;
};

// Captured log lines without their timestamps and line feeds.
std::vector<std::string> plain(const std::vector<std::string>& captured) {
    std::vector<std::string> out;
    for (auto l : captured) {
        if (const auto z = l.find("Z "); z != std::string::npos) l.erase(0, z + 2);
        while (!l.empty() && l.back() == '\n') l.pop_back();
        out.push_back(std::move(l));
    }
    return out;
}

InputEvent ev(std::uint8_t kind, std::uint32_t a, std::int32_t b = 0, std::int32_t c = 0) {
    return {kind, a, static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(c), 0};
}

// The script as it must be played: a move per step, taps every 20th.
std::vector<InputEvent> expected_script() {
    const int dx[] = {12, 0, -12, 0};
    const int dy[] = {0, 12, 0, -12};
    std::vector<InputEvent> want;
    for (int i = 0; i < 160; ++i) {
        const int d = (i / 10) % 4;
        want.push_back(ev(InputEvent::MouseMove, 0, dx[d], dy[d]));
        if (i % 20 == 0) {
            want.push_back(ev(InputEvent::KeyDown, 0x41));
            want.push_back(ev(InputEvent::KeyUp, 0x41));
            want.push_back(ev(InputEvent::MouseButtonDown, 1));
            want.push_back(ev(InputEvent::MouseButtonUp, 1));
        }
    }
    return want;
}

TEST(InputTestScript, PlaysTheSquareAndTapsInOrderAndGoesOnAfterFailures) {
    for (const bool fail : {false, true}) {
        SCOPED_TRACE(fail);
        sxtest::LogCapture log;
        Recorder rec(fail);
        play_input_test(rec, std::chrono::milliseconds(0));
        EXPECT_EQ(rec.events, expected_script());
        // The square closes: the moves sum to zero, 120 units a side.
        std::int64_t x = 0, y = 0, max_x = 0, max_y = 0;
        for (const auto& e : rec.events) {
            if (e.kind != InputEvent::MouseMove) continue;
            x += static_cast<std::int32_t>(e.b);
            y += static_cast<std::int32_t>(e.c);
            max_x = std::max(max_x, x);
            max_y = std::max(max_y, y);
        }
        EXPECT_EQ(x, 0);
        EXPECT_EQ(y, 0);
        EXPECT_EQ(max_x, 120);
        EXPECT_EQ(max_y, 120);
        // Only failed moves are logged, one line each.
        EXPECT_EQ(log.count(" WARN strevalix_host: input-test: inject failed error=wlroots "
                            "pointer: socket gone"),
                  fail ? 160u : 0u);
        EXPECT_EQ(log.lines().size(), fail ? 160u : 0u);
    }
}

TEST(InputTestCommand, AnInjectorThatCannotOpenEndsItAtOnce) {
    sxtest::EnvGuard env;
    env.set("STREVALIX_INPUT_BACKEND", "uinput");
    sxtest::LogCapture log;
    // A focus wait that would outlast the test's limit: it must not start.
    auto r = run_input_test(InputTestTiming{std::chrono::hours(1), std::chrono::milliseconds(0)});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "injection backend Uinput not implemented");
    EXPECT_EQ(plain(log.lines()),
              std::vector<std::string>{
                  " INFO strevalix_host: input-test: opening injector backend=Uinput"});
}

}  // namespace
}  // namespace strevalix_host::inject
