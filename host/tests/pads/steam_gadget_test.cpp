// The Steam Deck USB gadget on a stand-in for /dev/raw-gadget that plays the
// kernel and the host: creation and its failures, enumeration replies,
// configuration, the feature requests, the report stream, failing calls,
// teardown while both threads are blocked, and the ladder's gadget rung.
#include <map>
#include <system_error>

#include <gtest/gtest.h>

#include "inject/pads/steam_gadget.hpp"
#include "inject/pads/steam_manager.hpp"
#include "inject/pads/steam_usb_desc.hpp"
#include "log_capture.hpp"
#include "pad_state.hpp"
#include "raw_gadget_stand_in.hpp"
#include "uhid_stand_in.hpp"

namespace {

using namespace strevalix_host::inject;
using padtest::Bytes;
using padtest::hex;
using padtest::RawGadgetKernel;
using std::chrono::milliseconds;
namespace b = strevalix::gamepad_button;

// Builds the USB string descriptor for an ASCII text: a length byte, the type 0x03, then each
// character as two bytes, low byte first. The length counts its own two-byte header, so the 12
// characters of "SXDK53580000" give 2 + 24 = 26, or 0x1A. One byte of length limits the text to
// 126 characters.
std::string utf16_hex(std::string_view s) {
    Bytes b{static_cast<std::uint8_t>(2 + 2 * s.size()), 0x03};
    for (char c : s) {
        b.push_back(static_cast<std::uint8_t>(c));
        b.push_back(0);
    }
    return hex(b);
}

// A gadget on the stand-in kernel; the hooks record modprobe runs, thread
// names and sleeps there.
struct Rig {
    std::shared_ptr<RawGadgetKernel> kernel = std::make_shared<RawGadgetKernel>();
    std::vector<std::string> spawned;
    // Runs in the creating thread just before the real spawn. Throwing from it stands for a thread
    // that the system refuses to start.
    std::function<void(const std::string&)> before_spawn = [](const std::string&) {};

    GadgetHooks hooks() {
        GadgetHooks h;
        auto k = kernel;
        h.modprobe = [k](const std::string& module) { k->record("modprobe " + module); };
        h.open = kernel->opener();
        // `real` copies the default spawn before the assignment replaces it, so the call below
        // starts an actual thread and does not recurse. The sleep hook is wrapped the same way.
        h.spawn = [this, real = h.spawn](std::string name, GadgetHooks::Body body) {
            spawned.push_back(name);
            before_spawn(name);
            return real(std::move(name), std::move(body));
        };
        h.sleep = [k, real = h.sleep](milliseconds d, const std::atomic<bool>& running) {
            // The period is recorded before the real sleep starts, so tests can count a sleep that
            // is still running.
            k->record_sleep(static_cast<int>(d.count()));
            real(d, running);
        };
        return h;
    }

    // These two ends are shared with the gadget. The test plays the manager through them, storing
    // input reports in one and taking the host's feedback from the other.
    std::shared_ptr<SharedReport> report = std::make_shared<SharedReport>();
    std::shared_ptr<FeedbackSlot> feedback = std::make_shared<FeedbackSlot>();

    std::unique_ptr<SteamDeckGadget> create(std::uint8_t index = 0) {
        auto g = SteamDeckGadget::create(index, report, feedback, hooks());
        // gtest evaluates the streamed message only when the expectation fails, so error() is not
        // touched on a gadget that was created.
        EXPECT_TRUE(g.has_value()) << g.error().message();
        // A failed creation gives null, which the caller's own ASSERT_TRUE(g) turns into the end
        // of the test.
        return g ? std::move(*g) : nullptr;
    }

    // Sends one control request and returns what the gadget did about it
    // (the calls it made up to its next fetch).
    std::vector<std::string> request(std::uint8_t type, std::uint8_t req, std::uint16_t value,
                                     std::uint16_t index, std::uint16_t length) {
        // Once the control thread waits for the host with no event left to
        // serve, all it did is recorded.
        EXPECT_TRUE(kernel->wait([&] {
            // Predicates given to `wait` use the `_locked` accessors, and code outside it uses the
            // plain ones. Keep to that split when adding conditions.
            return kernel->blocked_fetch_locked() == 1 && kernel->pending_events_locked() == 0;
        }));
        // The fetch count is taken before the request is pushed. The old fetch is still blocked at
        // that point, so without the count the second wait could succeed before the request was
        // even picked up.
        const std::size_t fetches = kernel->count("fetch");
        const std::size_t before = kernel->calls().size();
        kernel->control(type, req, value, index, length);
        // It fetches again once the request is served.
        EXPECT_TRUE(kernel->wait([&] {
            return kernel->count_locked("fetch") > fetches && kernel->blocked_fetch_locked() == 1;
        }));
        auto c = kernel->calls();
        // Everything recorded from `before` on belongs to this request, apart from the fetches
        // themselves and the stream thread's writes, which run concurrently and are filtered out.
        std::vector<std::string> out;
        for (std::size_t i = before; i < c.size(); ++i) {
            // The stream thread's writes are not part of the answer.
            if (c[i].rfind("fetch", 0) != 0 && c[i].rfind("ep_write", 0) != 0) {
                out.push_back(c[i]);
            }
        }
        return out;
    }
    // For requests that are answered by exactly one call. With none or several it returns a
    // "calls: ..." text, which matches no expected reply and shows in the failure message what was
    // done instead.
    std::string reply(std::uint8_t type, std::uint8_t req, std::uint16_t value, std::uint16_t index,
                      std::uint16_t length) {
        auto c = request(type, req, value, index, length);
        return c.size() == 1 ? c[0] : "calls: " + fmt::format("{}", fmt::join(c, " | "));
    }
    void configure() {
        (void)request(0x00, 9, 1, 0, 0);
        // Waits for the first report, so on return the stream thread is known to be writing. A
        // failed ASSERT here only leaves this method, and the calling test goes on.
        ASSERT_TRUE(kernel->wait([&] { return kernel->reports_locked() >= 1; }));
    }
};

// ---------------------------------------------------------------------------
// Creation

TEST(DeckGadget, CreationOrderAndThreads) {
    Rig rig;
    auto g = rig.create(3);
    ASSERT_TRUE(g);
    ASSERT_TRUE(rig.kernel->wait([&] { return rig.kernel->blocked_fetch_locked() == 1; }));
    auto c = rig.kernel->calls();
    // The two threads add further calls in no fixed order, so only the first five are compared.
    // Were there fewer, resize would pad with empty strings and the comparison would fail.
    c.resize(5);
    // The final 3 of the init call is not the slot number, although this gadget is in slot 3:
    // creation at index 0 in the failure cases below records the same 3.
    EXPECT_EQ(c, (std::vector<std::string>{"modprobe dummy_hcd", "modprobe raw_gadget", "open",
                                           "init dummy_udc dummy_udc.0 3", "run"}));
    EXPECT_EQ(rig.spawned,
              (std::vector<std::string>{"sx-deck-gadget-ctrl", "sx-deck-gadget-stream"}));
    // The serial of slot 3.
    EXPECT_EQ(rig.reply(0x80, 6, 0x0303, 0x0409, 255), "ep0_write " + utf16_hex("SXDK53580003"));
    // Destroying the gadget ends its threads before returning, which is why `closed` can be
    // checked at once without a wait.
    g.reset();
    EXPECT_TRUE(rig.kernel->closed());
}

TEST(DeckGadget, CreationFailures) {
    struct Case {
        // `open_errno` is a positive errno value, whereas `init` and `run` are results in the
        // kernel's style, negative on failure. Zero lets the step succeed.
        int open_errno, init, run;
        std::string error;
        std::vector<std::string> calls;
    };
    const std::vector<std::string> mp{"modprobe dummy_hcd", "modprobe raw_gadget", "open"};
    auto with = [&](std::vector<std::string> more) {
        auto v = mp;
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };
    // Each case fails at one step, and its call list ends there: after a refused open there is no
    // init, and after a failed init there is no run.
    for (const auto& c :
         {Case{EACCES, 0, 0,
               "open /dev/raw-gadget (Permission denied) — is raw_gadget+dummy_hcd loaded and "
               "are we root?",
               mp},
          Case{ENOENT, 0, 0,
               "open /dev/raw-gadget (No such file or directory) — is raw_gadget+dummy_hcd "
               "loaded and are we root?",
               mp},
          Case{0, -ENODEV, 0, "raw_gadget INIT: No such device",
               with({"init dummy_udc dummy_udc.0 3"})},
          Case{0, 0, -EBUSY, "raw_gadget RUN: Device or resource busy",
               with({"init dummy_udc dummy_udc.0 3", "run"})}}) {
        SCOPED_TRACE(c.error);
        Rig rig;
        rig.kernel->open_errno = c.open_errno;
        rig.kernel->init_result = c.init;
        rig.kernel->run_result = c.run;
        // Calls the factory directly, because Rig::create treats any failure as a test failure.
        auto g = SteamDeckGadget::create(0, rig.report, rig.feedback, rig.hooks());
        ASSERT_FALSE(g.has_value());
        EXPECT_EQ(g.error().message(), c.error);
        EXPECT_EQ(rig.kernel->calls(), c.calls);
        // Threads are started only after RUN has succeeded, so none of these failures has a thread
        // to wind up.
        EXPECT_TRUE(rig.spawned.empty());
        // A device that was opened is closed again.
        EXPECT_EQ(rig.kernel->closed(), c.open_errno == 0);
    }
}

TEST(DeckGadget, ThreadThatCannotStart) {
    for (const std::string failing : {"sx-deck-gadget-ctrl", "sx-deck-gadget-stream"}) {
        SCOPED_TRACE(failing);
        Rig rig;
        // Throws what std::thread throws when the system is out of threads. Creation has to turn
        // the exception into an error result and undo whatever was already started.
        rig.before_spawn = [&](const std::string& name) {
            // The other thread is let through and really starts, so the stream case leaves a live
            // control thread to clean up.
            if (name != failing) return;
            // The control thread, when it started, is blocked waiting for
            // the host when the second thread fails.
            if (name == "sx-deck-gadget-stream") {
                ASSERT_TRUE(
                    rig.kernel->wait([&] { return rig.kernel->blocked_fetch_locked() == 1; }));
            }
            throw std::system_error(EAGAIN, std::generic_category());
        };
        auto g = SteamDeckGadget::create(0, rig.report, rig.feedback, rig.hooks());
        ASSERT_FALSE(g.has_value());
        const std::string what = failing == "sx-deck-gadget-ctrl" ? "control" : "stream";
        EXPECT_EQ(g.error().message(),
                  "spawn gadget " + what + " thread: Resource temporarily unavailable");
        // Nothing runs on: the control thread was woken and joined, and the
        // device is closed.
        EXPECT_TRUE(rig.kernel->closed());
        // Only in this case was a control thread already blocked in its fetch, and it must have
        // been woken exactly once. In the other case no thread ever ran.
        if (what == "stream") {
            EXPECT_EQ(rig.kernel->count("fetch interrupted"), 1u);
        }
    }
}

// ---------------------------------------------------------------------------
// Endpoint 0

TEST(DeckGadget, EnumerationReplies) {
    Rig rig;
    auto g = rig.create(0);
    ASSERT_TRUE(g);
    struct Case {
        std::uint8_t type, req;
        std::uint16_t value, index, length;
        std::string want;
    };
    const std::string config = hex(deck_usb::configuration_descriptor());
    const std::string w = "ep0_write ";
    // For request 6 the high byte of the value is the descriptor type and the low byte its index,
    // so 0x0303 asks for string 3. Replies are cut to the requested length: the 18-byte device
    // descriptor asked for with length 8 gives its first 8 bytes. Asking for more, as the 0xFFFF
    // of the full configuration does, gives just the descriptor.
    for (const auto& c : {
             Case{0x80, 6, 0x0100, 0, 64,
                  w + "12 01 00 02 00 00 00 40 DE 28 05 12 00 03 01 02 03 01"},
             Case{0x80, 6, 0x0100, 0, 8, w + "12 01 00 02 00 00 00 40"},
             Case{0x80, 6, 0x0200, 0, 9, w + "09 02 54 00 03 01 00 80 FA"},
             Case{0x80, 6, 0x0200, 0, 0xFFFF, w + config},
             Case{0x80, 6, 0x0300, 0, 255, w + "04 03 09 04"},
             Case{0x80, 6, 0x0301, 0x0409, 255, w + utf16_hex("Valve Software")},
             Case{0x80, 6, 0x0302, 0x0409, 255, w + utf16_hex("Steam Deck Controller")},
             Case{0x80, 6, 0x0303, 0x0409, 255, w + utf16_hex("SXDK53580000")},
             Case{0x80, 6, 0x0303, 0x0409, 2, w + "1A 03"},
             Case{0x80, 6, 0x0304, 0x0409, 255, w + "02 03"},
             Case{0x80, 6, 0x03FF, 0x0409, 255, w + "02 03"},
             Case{0x81, 6, 0x2100, 7, 9, w + "09 21 10 01 21 01 22 26 00"},
             Case{0x81, 6, 0x2100, 0, 9, w + "09 21 10 01 00 01 22 41 00"},
             Case{0x81, 6, 0x2100, 1, 9, w + "09 21 10 01 00 01 22 27 00"},
             Case{0x81, 6, 0x2200, 0, 0x41, w + hex(deck_usb::report_descriptor(0))},
             Case{0x81, 6, 0x2200, 1, 0xFF, w + hex(deck_usb::report_descriptor(1))},
             Case{0x81, 6, 0x2200, 2, 0xFF,
                  w + "06 FF FF 09 01 A1 01 09 02 09 03 15 00 26 FF 00 75 08 95 40 81 02 09 06 "
                      "09 07 15 00 26 FF 00 75 08 95 40 B1 02 C0"},
             Case{0x81, 6, 0x2200, 0x0302, 4, w + "06 FF FF 09"},
             Case{0x80, 0, 0, 0, 2, w + "00 00"}, Case{0xA1, 3, 0, 2, 1, w + "00"},
             // Unserved requests are stalled.
             Case{0x80, 6, 0x0F00, 0, 5, "stall"},   // BOS descriptor
             Case{0x80, 6, 0x0600, 0, 10, "stall"},  // device qualifier
             Case{0x80, 8, 0, 0, 1, "stall"},        // GET_CONFIGURATION
             Case{0x81, 10, 0, 0, 1, "stall"},       // GET_INTERFACE
             Case{0x00, 5, 7, 0, 0, "stall"},        // SET_ADDRESS
             Case{0x00, 1, 1, 0, 0, "stall"},        // CLEAR_FEATURE
             Case{0x82, 12, 0, 0x81, 2, "stall"},    // SYNCH_FRAME
             Case{0xC0, 1, 0, 0, 64, "stall"},       // vendor
             Case{0x40, 0x51, 0, 0, 0, "stall"},     // vendor OUT
             Case{0xE0, 6, 0x0100, 0, 18, "stall"},  // reserved type
             Case{0xA1, 2, 0, 2, 1, "stall"},        // GET_IDLE
         }) {
        SCOPED_TRACE(
            fmt::format("{:02X} {} {:04X} {:04X} {}", c.type, c.req, c.value, c.index, c.length));
        // One gadget serves the whole table in turn, so this also shows that a stalled request
        // does not disturb the ones that follow.
        EXPECT_EQ(rig.reply(c.type, c.req, c.value, c.index, c.length), c.want);
    }
    // Events other than control requests are passed over.
    RawGadgetKernel::Event connect;
    connect.type = raw_gadget::kEventConnect;
    rig.kernel->push(connect);
    // These events carry a length but no control request. If the loop took one for a request or
    // stopped at it, the ordinary request below would not get its usual answer.
    for (std::uint32_t t : {3u, 4u, 5u, 6u}) {
        RawGadgetKernel::Event ev;
        ev.type = t;
        ev.length = 8;
        rig.kernel->push(ev);
    }
    // The helper first waits until no pushed event is pending, so all five have been consumed
    // before this request is sent.
    EXPECT_EQ(rig.reply(0x80, 0, 0, 0, 2), "ep0_write 00 00");
}

TEST(DeckGadget, ConfigurationStartsTheStream) {
    Rig rig;
    auto g = rig.create(0);
    ASSERT_TRUE(g);
    // Unconfigured, the stream thread runs its period but sends nothing.
    ASSERT_TRUE(rig.kernel->wait([&] { return rig.kernel->sleeps_locked(8) >= 4; }));
    // At least four periods of 8 ms have begun by now, so the empty list means that sending is
    // held back and not merely that the thread has yet to run.
    EXPECT_TRUE(rig.kernel->reports().empty());

    // The order matters: the endpoints are enabled before the zero-length read that finishes the
    // status stage, so they exist once the host sees the request complete. In each descriptor the
    // third byte is the address (0x81 to 0x83 are IN endpoints), 03 means interrupt, and the next
    // two are the packet size: 8, 8 and 0x40 = 64 bytes.
    EXPECT_EQ(
        rig.request(0x00, 9, 1, 0, 0),
        (std::vector<std::string>{"vbus_draw 50", "configure", "ep_enable 07 05 81 03 08 00 04",
                                  "ep_enable 07 05 82 03 08 00 04",
                                  "ep_enable 07 05 83 03 40 00 04", "ep0_read 0"}));
    ASSERT_TRUE(rig.kernel->wait([&] { return rig.kernel->reports_locked() >= 3; }));
    // Nobody has stored a report yet, so the stream repeats the one the shared slot starts with.
    for (const auto& r : rig.kernel->reports()) EXPECT_EQ(hex(r), hex(deck::initial_report()));
    // Read at one moment: the stream thread goes on writing meanwhile.
    EXPECT_TRUE(rig.kernel->wait([&] {
        // The 2 is the handle from the third ep_enable, counted from zero, and not an endpoint
        // address. It stands for 0x83, the endpoint with 64-byte packets.
        return rig.kernel->count_locked("ep_write 2 64") == rig.kernel->reports_locked();
    })) << "every report is one 64-byte write on endpoint 2";

    // The manager's next report is what the host collects next.
    deck::Report next = deck::initial_report();
    next[8] = 0x80;  // A
    rig.report->store(next);
    const std::size_t seen = rig.kernel->reports().size();
    // Two more reports are needed because one write may have picked up the old contents just
    // before the store. The second is certain to carry the new ones.
    ASSERT_TRUE(rig.kernel->wait([&] { return rig.kernel->reports_locked() >= seen + 2; }));
    EXPECT_EQ(hex(rig.kernel->reports().back()), hex(next));

    // A failing interrupt write is passed over; the stream goes on.
    rig.kernel->write_result(-EPIPE);
    const std::size_t failing = rig.kernel->reports().size();
    // The failure stays set, so the stream thread has to get past several failing writes in a row,
    // not just one.
    ASSERT_TRUE(rig.kernel->wait([&] { return rig.kernel->reports_locked() >= failing + 3; }));

    // SET_INTERFACE, SET_IDLE and SET_PROTOCOL only finish their status stage.
    EXPECT_EQ(rig.reply(0x01, 11, 0, 2, 0), "ep0_read 0");
    EXPECT_EQ(rig.reply(0x21, 10, 0, 2, 0), "ep0_read 0");
    // Request 11 appears twice with different meanings: with type 0x01 it is the standard
    // SET_INTERFACE, with type 0x21 the HID class SET_PROTOCOL. The request number alone does not
    // identify a request.
    EXPECT_EQ(rig.reply(0x21, 11, 1, 2, 0), "ep0_read 0");
}

TEST(DeckGadget, EndpointThatCannotBeEnabledSendsNothing) {
    Rig rig;
    // The first two enables hand out handles 0 and 1, and the third, for the endpoint that carries
    // the reports, fails.
    rig.kernel->ep_enable_results = {0, 1, -EBUSY};
    auto g = rig.create(0);
    ASSERT_TRUE(g);
    (void)rig.request(0x00, 9, 1, 0, 0);
    // This counts sleeps of every length, so it is never below the number of 8 ms sleeps at this
    // moment. The wait therefore spans at least four further stream periods after configuration.
    const std::size_t periods = rig.kernel->sleeps().size();
    ASSERT_TRUE(rig.kernel->wait([&] { return rig.kernel->sleeps_locked(8) >= periods + 4; }));
    EXPECT_TRUE(rig.kernel->reports().empty());
}

TEST(DeckGadget, FeatureRequests) {
    Rig rig;
    auto g = rig.create(0);
    ASSERT_TRUE(g);
    const std::string serial_reply =
        "AE 0C 01 " + hex(Bytes{'S', 'X', 'D', 'K', '5', '3', '5', '8', '0', '0', '0', '0'});
    // The serial reply is 3 header bytes and 12 characters, 15 in all, so 49 zeros fill it up to
    // the 64 bytes requested.
    const std::string zeros49 = [] {
        std::string s;
        for (int i = 0; i < 49; ++i) s += " 00";
        return s;
    }();
    // Before any SET_REPORT: the serial.
    EXPECT_EQ(rig.reply(0xA1, 1, 0x0300, 2, 64), "ep0_write " + serial_reply + zeros49);
    // Cut to wLength.
    EXPECT_EQ(rig.reply(0xA1, 1, 0x0300, 2, 8), "ep0_write AE 0C 01 53 58 44 4B 35");

    auto set_report = [&](Bytes data, std::uint16_t length = 64) {
        // The data has to be queued before the request goes out, since the gadget reads it while
        // serving that request. The number in "ep0_read 64" is the size asked for, not the number
        // of bytes that came.
        rig.kernel->out_data(std::move(data));
        return rig.reply(0x21, 9, 0x0300, 2, length);
    };
    // The string query asks for tag 5; the serial comes back under it.
    EXPECT_EQ(set_report({0xAE, 0x15, 0x05}), "ep0_read 64");
    // substr(9) drops "AE 0C 01 ", three bytes at three characters each, so that the same serial
    // can be expected behind tag 05.
    EXPECT_EQ(rig.reply(0xA1, 1, 0x0300, 2, 64),
              "ep0_write AE 0C 05 " + serial_reply.substr(9) + zeros49);

    // Attributes: the unit id and its XOR.
    EXPECT_EQ(set_report({0x83}), "ep0_read 64");
    // After the two header bytes come entries of a tag and a little-endian 32-bit value. Tag 0A
    // holds 0x53580000 and tag 04 holds 0x060D5555, which is that value XOR 0x55555555. The 22
    // bytes requested cover the header and the first four entries.
    EXPECT_EQ(rig.reply(0xA1, 1, 0x0300, 2, 22),
              "ep0_write 83 2D 01 05 12 00 00 02 00 00 00 00 0A 00 00 58 53 04 55 55 0D 06");

    // Rumble needs more than 8 bytes.
    EXPECT_EQ(set_report({0xEB, 0x09, 0, 0, 0, 0x34, 0x12, 0x78}), "ep0_read 64");
    // The command is one byte short: the second magnitude occupies bytes 7 and 8, so with 8 bytes
    // its high half is missing and nothing may be reported.
    EXPECT_EQ(rig.feedback->take(), SteamFeedback{});
    EXPECT_EQ(set_report({0xEB, 0x09, 0, 0, 0, 0x34, 0x12, 0x78, 0x56, 0, 0}), "ep0_read 64");
    // The magnitudes are little-endian, so 34 12 at bytes 5 and 6 is 0x1234, and 78 56 at bytes 7
    // and 8 is 0x5678.
    EXPECT_EQ(rig.feedback->take().rumble, (RumblePair{0x1234, 0x5678}));

    // Any other command is echoed; an empty data stage keeps the last one.
    EXPECT_EQ(set_report({1, 2, 3}, 3), "ep0_read 3");
    EXPECT_EQ(set_report({}, 64), "ep0_read 64");
    std::string echo = "ep0_write 01 02 03";
    // Three echoed bytes and 61 zeros make up the 64 requested.
    for (int i = 0; i < 61; ++i) echo += " 00";
    EXPECT_EQ(rig.reply(0xA1, 1, 0x0300, 2, 64), echo);
    // Reading twice gives the same answer, because a GET_REPORT does not use up the remembered
    // command.
    EXPECT_EQ(rig.reply(0xA1, 1, 0x0300, 2, 64), echo);
}

TEST(DeckGadget, FailingFetchIsRetriedAfter2ms) {
    Rig rig;
    rig.kernel->fetch_failures = 3;
    auto g = rig.create(0);
    ASSERT_TRUE(g);
    ASSERT_TRUE(rig.kernel->wait([&] { return rig.kernel->blocked_fetch_locked() == 1; }));
    // Three failed fetches and the one now blocked make four. The count is stable because the
    // control thread cannot fetch again until an event arrives.
    EXPECT_EQ(rig.kernel->count("fetch"), 4u);
    auto sleeps = rig.kernel->sleeps();
    // The stream thread's 8 ms sleeps are in the same list, so only the 2 ms ones are counted.
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 2), 3);
    EXPECT_EQ(rig.reply(0x80, 6, 0x0200, 0, 9), "ep0_write 09 02 54 00 03 01 00 80 FA");
}

// ---------------------------------------------------------------------------
// Teardown

TEST(DeckGadget, TeardownWakesBothBlockedThreads) {
    Rig rig;
    auto g = rig.create(0);
    ASSERT_TRUE(g);
    // The stream thread must be sending first: unconfigured, it would only sleep and never block
    // in a write.
    rig.configure();
    // The host stops collecting: the stream thread blocks in its write, the
    // control thread in its fetch.
    rig.kernel->host_collects(false);
    // Teardown starts only when both threads are known to be inside their calls. Otherwise a
    // thread might simply notice the stop between two calls, and the wake-up would go untested.
    ASSERT_TRUE(rig.kernel->wait([&] {
        return rig.kernel->blocked_write_locked() == 1 && rig.kernel->blocked_fetch_locked() == 1;
    }));
    sxtest::LogCapture log(strevalix::log::Level::Debug);
    g.reset();
    // Both calls were interrupted, both threads ended and the device is
    // closed: none was left behind.
    EXPECT_EQ(rig.kernel->count("fetch interrupted"), 1u);
    // Counting exactly one interruption for each call shows that each thread ended on its first
    // wake-up and did not go back into the call.
    EXPECT_EQ(rig.kernel->count("ep_write interrupted"), 1u);
    EXPECT_TRUE(rig.kernel->closed());
    EXPECT_FALSE(log.saw("left to end on its own"));
}

TEST(DeckGadget, TeardownIsBoundedWhenCallsIgnoreSignals) {
    Rig rig;
    // Set before creation, so the control thread's very first fetch already ignores the wake-up.
    rig.kernel->deaf(true);
    auto g = rig.create(0);
    ASSERT_TRUE(g);
    ASSERT_TRUE(rig.kernel->wait([&] { return rig.kernel->blocked_fetch_locked() == 1; }));
    {
        sxtest::LogCapture log(strevalix::log::Level::Debug);
        g.reset();  // returns although the control thread cannot be woken
        EXPECT_TRUE(log.saw("gadget thread still blocked; left to end on its own"));
        EXPECT_TRUE(log.saw("thread=sx-deck-gadget-ctrl"));
        // The gadget was never configured, so the stream thread is only sleeping and ends in the
        // normal way. Just the control thread is given up on.
        EXPECT_FALSE(log.saw("thread=sx-deck-gadget-stream"));
    }
    // The abandoned thread still uses the device, so it must stay open. Closing it here would pull
    // it from under a call in progress.
    EXPECT_FALSE(rig.kernel->closed());
    // Once the call returns, the thread ends and lets the device go.
    rig.kernel->release();
    // That thread now ends on its own time and nobody joins it, so the close is waited for and not
    // checked at once.
    EXPECT_TRUE(rig.kernel->wait([&] { return rig.kernel->closed_locked(); }));
}

// ---------------------------------------------------------------------------
// The ladder's gadget rung

struct LadderRig : Rig {
    padtest::UhidStandIn uhid;
    std::map<std::string, std::string> env;
    std::atomic<bool> lizard_tried{true};
    std::vector<std::string> usbip_calls;

    // The rung functions hold `this`, so the rig has to outlive the manager built from the ladder.
    // The tests see to that by declaring the rig first.
    DeckLadder make() {
        DeckLadder l;
        // Variables come from the map and not from the process, so the settings of the machine
        // running the tests cannot change which rungs are tried. A name missing from the map
        // counts as unset.
        l.env = [this](const char* name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        l.os_release = "/nonexistent/os-release";
        l.lizard_tried = &lizard_tried;
        // This is the real gadget rung running on the rig's hooks. It is not given the rig's
        // `report` and `feedback`, so ladder tests must go through the manager instead.
        l.gadget = [this](std::uint8_t i) { return open_gadget_deck(i, hooks()); };
        l.usbip = [this](std::uint8_t i) -> strevalix_host::Result<SharedDeck> {
            // The rung always fails, but it notes the slot first, so a test can tell whether the
            // ladder got this far.
            usbip_calls.push_back(std::to_string(i));
            return strevalix_host::err("no vhci_hcd");
        };
        l.uhid = uhid.opener();
        return l;
    }
};

TEST(DeckGadgetLadder, GadgetRungCarriesReportsAndRumble) {
    LadderRig rig;
    rig.env["STREVALIX_STEAM_GADGET"] = "True";
    sxtest::LogCapture log;
    SteamControllerManager m(rig.make());
    m.handle(padtest::pad_state(1, 0x2, b::kA));
    ASSERT_TRUE(m.present(1));
    const auto* deck = std::get_if<SharedDeck>(m.transport(1));
    ASSERT_NE(deck, nullptr);
    EXPECT_EQ(deck->kind, SharedDeck::Kind::Gadget);
    EXPECT_TRUE(log.saw("virtual Steam Deck created (USB gadget — Steam Input recognizes it)"));
    // Once the gadget rung succeeds, the rungs below it must not be tried at all, or the client
    // would get a second Deck.
    EXPECT_TRUE(rig.usbip_calls.empty());
    EXPECT_EQ(rig.uhid.pads(), 0u);

    // The host configures the device and collects the manager's report.
    (void)rig.request(0x00, 9, 1, 0, 0);
    ASSERT_TRUE(rig.kernel->wait([&] { return rig.kernel->reports_locked() >= 1; }));
    const auto r = rig.kernel->reports().back();
    EXPECT_EQ(r[8], 0x80);  // A
    EXPECT_EQ(r[4], 1);     // the first report of the transport

    // A rumble command of the host reaches the client once.
    rig.kernel->out_data({0xEB, 0x09, 0, 0, 0, 0x00, 0x40, 0x00, 0x80, 0, 0});
    EXPECT_EQ(rig.reply(0x21, 9, 0x0300, 2, 64), "ep0_read 64");
    // 00 40 and 00 80 are 0x4000 and 0x8000 in little-endian order. The manager adds the pad index
    // 1, which the host's command does not contain.
    EXPECT_EQ(m.feedback().rumble, (std::vector<strevalix::RumbleDatagram>{{1, 0x4000, 0x8000}}));
    EXPECT_TRUE(m.feedback().rumble.empty());

    // Unplugging removes the USB device.
    m.handle(padtest::pad_state(0, 0x1));
    // The state just handled is for pad 0, but its mask 0x1 lacks bit 1, and that alone unplugs
    // pad 1.
    EXPECT_FALSE(m.present(1));
    EXPECT_TRUE(rig.kernel->closed());
}

TEST(DeckGadgetLadder, FailingGadgetFallsThrough) {
    struct Case {
        std::string gate;
        int open_errno;
        bool tried;
        std::string warning;
    };
    for (const auto& c :
         {Case{"1", EACCES, true,
               "USB-gadget Deck unavailable — trying usbip error=open /dev/raw-gadget "
               "(Permission denied) — is raw_gadget+dummy_hcd loaded and are we root?"},
          Case{"true", 0, true, ""},  // INIT fails below
          Case{"0", 0, false, ""}}) {
        SCOPED_TRACE(c.gate);
        LadderRig rig;
        rig.env["STREVALIX_STEAM_GADGET"] = c.gate;
        rig.kernel->open_errno = c.open_errno;
        // With an open that succeeds, the failure is moved to INIT. The case with gate "0" gets
        // this setting too but never reaches it, because its rung is switched off.
        if (c.open_errno == 0) rig.kernel->init_result = -ENODEV;
        sxtest::LogCapture log;
        SteamControllerManager m(rig.make());
        m.handle(padtest::pad_state(0, 0x1));
        ASSERT_TRUE(m.present(0));
        EXPECT_TRUE(std::holds_alternative<UhidDeck>(*m.transport(0)));
        // The usbip switch is unset in every case, and that rung is still tried exactly once, for
        // slot 0, before the ladder settles on UHID.
        EXPECT_EQ(rig.usbip_calls, std::vector<std::string>{"0"});
        // One attempt loads two modules before it opens the device, so even the refused open
        // leaves two modprobe calls. A rung that is switched off must not load anything.
        EXPECT_EQ(rig.kernel->count("modprobe"), c.tried ? 2u : 0u);
        if (!c.warning.empty()) {
            EXPECT_TRUE(log.saw(c.warning));
        }
        if (c.tried && c.open_errno == 0) {
            EXPECT_TRUE(
                log.saw("USB-gadget Deck unavailable — trying usbip "
                        "error=raw_gadget INIT: No such device"));
            EXPECT_TRUE(rig.kernel->closed());
        }
        if (!c.tried) {
            EXPECT_FALSE(log.saw("USB-gadget Deck unavailable"));
        }
    }
}

}  // namespace
