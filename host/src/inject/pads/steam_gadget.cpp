/*
 * Presents a Steam Deck to the host as a USB device through raw-gadget and keeps it alive with two
 * threads. create loads the modules, opens, initialises and runs the device, then starts the
 * control thread and after it the stream thread. The control thread answers endpoint 0, and once
 * the host sets the configuration it publishes the endpoint handle through Link, which lets the
 * stream thread begin sending. Rumble goes from SET_REPORT into the feedback slot, while input
 * comes from the shared report. Destruction clears the running flag and wakes both threads,
 * waiting for them only for a bounded time.
 */
#include "inject/pads/steam_gadget.hpp"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "inject/pads/steam_usb_desc.hpp"
#include "strevalix/log.hpp"
#include "util/child_process.hpp"
#include "util/session_store.hpp"
#include "util/thread_wake.hpp"

namespace strevalix_host::inject {

using raw_gadget::RawGadgetIo;
using raw_gadget::Setup;
using std::chrono::milliseconds;

// What the owner and the two threads share. The device is closed when the
// last holder lets it go, after both threads have ended.
struct SteamDeckGadget::Link {
    // Held through Link by both thread bodies, so a thread that was left behind still has a valid
    // device to return from.
    std::shared_ptr<RawGadgetIo> device;
    std::atomic<bool> running{true};
    std::atomic<int> endpoint{-1};  // the kernel's handle of endpoint 0x83
    // Set after the endpoint handle is stored; the stream thread checks both before it sends.
    std::atomic<bool> configured{false};
    // This mark and stream_ended tell stop_threads that a join will not wait on a blocking call.
    std::atomic<bool> control_ended{false};
    std::atomic<bool> stream_ended{false};
};

namespace {

using Link = SteamDeckGadget::Link;
using strevalix::log::kv;

constexpr milliseconds kFetchRetry{2};
constexpr milliseconds kStreamPeriod{8};
constexpr milliseconds kWakeRepeat{1};
constexpr std::uint32_t kVbusDraw = 50;

// Request type bits of bmRequestType.
constexpr std::uint8_t kTypeMask = 0x60;
constexpr std::uint8_t kStandard = 0x00;
constexpr std::uint8_t kClass = 0x20;

// Standard requests.
constexpr std::uint8_t kGetStatus = 0;
constexpr std::uint8_t kGetDescriptor = 6;
constexpr std::uint8_t kSetConfiguration = 9;
constexpr std::uint8_t kSetInterface = 11;

// HID class requests.
constexpr std::uint8_t kGetReport = 1;
constexpr std::uint8_t kGetProtocol = 3;
constexpr std::uint8_t kSetReport = 9;
constexpr std::uint8_t kSetIdle = 10;
constexpr std::uint8_t kSetProtocol = 11;

void run_modprobe(const std::string& module) {
    proc::Command cmd{{"modprobe", module},
                      child_environment(),
                      proc::Stdio::Inherit,
                      proc::Stdio::Inherit,
                      proc::Stdio::Inherit};
    (void)proc::run(cmd);
}

// For 8 ms, left starts as 0 s and 8,000,000 ns. clock_nanosleep returns the error number itself
// instead of setting errno, and on EINTR it leaves the remaining time in left, so the loop sleeps
// only the rest. A signal that arrives after running was cleared ends the sleep early.
void monotonic_sleep(milliseconds d, const std::atomic<bool>& running) {
    timespec left{static_cast<time_t>(d.count() / 1000),
                  static_cast<long>((d.count() % 1000) * 1'000'000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
        if (!running.load()) return;
    }
}

// Ends the thread's part of the link when the thread body returns.
struct EndMark {
    std::atomic<bool>& ended;
    // A destructor sets the mark on every way out of the body, exceptions included. It is declared
    // first in each body, so the other locals are gone before the mark is set.
    ~EndMark() { ended.store(true); }
};

// Endpoint 0 of the device: the standard requests and the controller's HID
// class requests. Replies are cut to wLength except where noted.
class ControlPipe {
  public:
    ControlPipe(std::shared_ptr<Link> link, std::shared_ptr<FeedbackSlot> feedback,
                std::uint8_t index)
        : link_(std::move(link)), feedback_(std::move(feedback)), features_(index) {}

    void serve(const Setup& s) {
        // The mask keeps bits 5 and 6: 0xA1 gives 0x20, a class request, and 0x81 gives 0x00, a
        // standard one. Vendor requests (0x40) end in the stall.
        switch (s.request_type & kTypeMask) {
            case kClass:
                return serve_class(s);
            case kStandard:
                return serve_standard(s);
            default:
                return stall();
        }
    }

  private:
    RawGadgetIo& dev() { return *link_->device; }

    // The host may ask for less than there is: with wLength 8, an 18-byte descriptor goes out as
    // its first 8 bytes. The minimum also keeps first() within the span when wLength is larger
    // than the data.
    void reply(const Setup& s, std::span<const std::uint8_t> bytes) {
        (void)dev().ep0_write(bytes.first(std::min<std::size_t>(bytes.size(), s.length)));
    }
    void stall() { (void)dev().ep0_stall(); }
    // A zero-length read acknowledges a request that carries no data; without it the host would
    // wait for the request to finish.
    void status_stage() { (void)ep0_read(dev(), 0); }

    void serve_standard(const Setup& s) {
        switch (s.request) {
            case kGetStatus: {
                static constexpr std::uint8_t kStatus[2] = {0, 0};
                (void)dev().ep0_write(kStatus);
                return;
            }
            case kGetDescriptor:
                return serve_descriptor(s);
            case kSetConfiguration:
                return configure();
            case kSetInterface:
                return status_stage();
            default:
                return stall();
        }
    }

    void serve_descriptor(const Setup& s) {
        // wValue holds the descriptor type in its high byte and the number in its low byte: 0x0302
        // means type 3 (string), number 2. For the HID descriptors the interface comes from the
        // low byte of wIndex.
        const auto type = static_cast<std::uint8_t>(s.value >> 8);
        const auto number = static_cast<std::uint8_t>(s.value & 0xFF);
        const auto interface = static_cast<std::uint8_t>(s.index & 0xFF);
        switch (type) {
            case USB_DT_DEVICE:
                return reply(s, deck_usb::device_descriptor());
            case USB_DT_CONFIG:
                return reply(s, deck_usb::configuration_descriptor());
            case USB_DT_STRING:
                return reply(s, deck_usb::device_string(number, features_.serial_number()));
            case 0x21:  // HID
                return reply(s, deck_usb::hid_descriptor(interface));
            case 0x22:  // HID report
                return reply(s, deck_usb::report_descriptor(interface));
            default:
                return stall();
        }
    }

    // The order matters: endpoints are enabled and the handle is stored before the status stage
    // tells the host that the configuration is done, and configured is set last. The stream thread
    // therefore cannot send before the request has been answered.
    void configure() {
        (void)dev().vbus_draw(kVbusDraw);
        (void)dev().configure();
        int handle = -1;
        for (std::size_t n = 0; n < 3; ++n) {
            // Each pass overwrites handle, so the one kept belongs to the third descriptor, the
            // endpoint that carries the reports. A negative result there is stored too, and the
            // stream thread then sends nothing.
            handle = dev().ep_enable(raw_gadget::endpoint(deck_usb::endpoint_descriptor(n)));
        }
        link_->endpoint.exchange(handle);
        status_stage();
        link_->configured.exchange(true);
    }

    void serve_class(const Setup& s) {
        switch (s.request) {
            case kGetReport:
                return reply(s, features_.get_report());
            case kGetProtocol: {
                static constexpr std::uint8_t kReportProtocol[1] = {0};
                return reply(s, kReportProtocol);
            }
            case kSetReport: {
                // Reading the data stage also completes the transfer, so no separate status stage
                // follows. An empty or failed read leaves the feature state unchanged.
                auto [r, data] = ep0_read(dev(), s.length);
                if (!data.empty()) features_.set_report(data, *feedback_);
                return;
            }
            case kSetIdle:
            case kSetProtocol:
                return status_stage();
            default:
                return stall();
        }
    }

    std::shared_ptr<Link> link_;
    std::shared_ptr<FeedbackSlot> feedback_;
    // Lives inside the control thread's own pipe and is used by that thread alone, so it needs no
    // lock.
    steam_proto::FeatureState features_;
};

using SleepHook = decltype(GadgetHooks::sleep);

// Answers control requests until the running flag is cleared; a failed
// fetch is tried again after 2 ms.
GadgetHooks::Body control_thread(std::shared_ptr<Link> link, std::shared_ptr<FeedbackSlot> feedback,
                                 std::uint8_t index, SleepHook sleep) {
    // The captures are copies of the shared pointers, so the body stays valid after the gadget
    // object is gone. Stopping goes through link->running; the stop token is not used.
    return [link, feedback, index, sleep](std::stop_token) {
        EndMark end{link->control_ended};
        accept_wake_signal();
        ControlPipe pipe(link, feedback, index);
        while (link->running.load()) {
            raw_gadget::Event ev;
            // The length goes in as the room for event data and comes back as the size of the
            // event, so it has to be set before each fetch.
            ev.length = sizeof ev.data;
            if (link->device->event_fetch(ev) < 0) {
                // A wake-up during shutdown also shows as a failed fetch; checking running again
                // skips the pause then, and otherwise the pause keeps a lasting error from
                // spinning the thread.
                if (link->running.load()) sleep(kFetchRetry, link->running);
                continue;
            }
            // CONNECT, and SUSPEND, RESUME, RESET and DISCONNECT on newer
            // kernels, need nothing.
            if (ev.type != raw_gadget::kEventControl || ev.length < sizeof ev.data) continue;
            pipe.serve(Setup::parse(ev.data));
        }
    };
}

// Sends the shared report every 8 ms once the host has configured the
// device; the report is copied under its lock and sent outside it.
GadgetHooks::Body stream_thread(std::shared_ptr<Link> link, std::shared_ptr<SharedReport> report,
                                SleepHook sleep) {
    return [link, report, sleep](std::stop_token) {
        EndMark end{link->stream_ended};
        accept_wake_signal();
        while (link->running.load()) {
            const int handle = link->endpoint.load();
            if (handle >= 0 && link->configured.load()) {
                const deck::Report bytes = report->load();
                (void)link->device->ep_write(static_cast<std::uint16_t>(handle), bytes);
            }
            // The pause starts after the write returns, so the real gap between reports is 8 ms
            // plus the time the write took. Before configuration the same pause paces the polling.
            sleep(kStreamPeriod, link->running);
        }
    };
}

// Clears the running flag and wakes the threads out of their blocking calls
// until they end, at most kGadgetStopBound; ended threads are joined, one
// still running is left to end on its own (it holds its share of the link).
void stop_threads(Link& link, std::vector<NamedThread>& threads) {
    // Cleared before the first wake-up; otherwise a woken thread would find running still true and
    // go back into its blocking call.
    link.running.store(false);
    // Same order as threads_: control, then stream. If only the control thread was started, index
    // 0 still matches it.
    const std::atomic<bool>* ended[2] = {&link.control_ended, &link.stream_ended};
    const auto deadline = std::chrono::steady_clock::now() + kGadgetStopBound;
    for (;;) {
        bool all = true;
        for (std::size_t i = 0; i < threads.size(); ++i) {
            if (ended[i]->load() || !threads[i].joinable()) continue;
            all = false;
            // Repeated every round because a signal that lands just before the thread enters its
            // blocking call interrupts nothing.
            wake_thread(threads[i].native_handle());
        }
        if (all || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(kWakeRepeat);
    }
    for (std::size_t i = 0; i < threads.size(); ++i) {
        if (ended[i]->load()) {
            threads[i].join();
        } else if (threads[i].joinable()) {
            SX_DEBUG(kGadgetTarget, "gadget thread still blocked; left to end on its own",
                     kv("thread", threads[i].name()));
            // The thread's body owns its share of the link, so the flags and the device outlive
            // the gadget until that thread returns.
            threads[i].detach();
        }
    }
}

std::string system_error(int errnum) {
    return std::strerror(errnum);
}

}  // namespace

GadgetHooks::GadgetHooks()
    : modprobe(run_modprobe),
      open([] { return raw_gadget::open_device("/dev/raw-gadget"); }),
      spawn([](std::string name, Body body) {
          return NamedThread(std::move(name), std::move(body));
      }),
      sleep(monotonic_sleep) {}

std::pair<int, std::vector<std::uint8_t>> ep0_read(RawGadgetIo& dev, std::size_t n) {
    // At least one byte is allocated so the buffer has real storage even for n = 0, while the call
    // is still given exactly n bytes.
    std::vector<std::uint8_t> buf(std::max<std::size_t>(n, 1), 0);
    const int r = dev.ep0_read(std::span(buf).first(n));
    if (r < 1) return {r, {}};
    buf.resize(std::min(static_cast<std::size_t>(r), buf.size()));
    return {r, std::move(buf)};
}

Result<std::unique_ptr<SteamDeckGadget>> SteamDeckGadget::create(
    std::uint8_t index, std::shared_ptr<SharedReport> report,
    std::shared_ptr<FeedbackSlot> feedback, const GadgetHooks& hooks) {
    // Loaded before the open, since the device node depends on raw_gadget. Failure is not checked
    // here and shows up as an error from open or init.
    hooks.modprobe("dummy_hcd");
    hooks.modprobe("raw_gadget");
    auto device = hooks.open();
    if (!device) {
        // open reports a positive error number, while init and run return it negated, hence the
        // changed sign in the two messages below.
        return errf("open /dev/raw-gadget ({}) — is raw_gadget+dummy_hcd loaded and are we root?",
                    system_error(device.error()));
    }
    auto& dev = **device;
    if (const int r =
            dev.init(raw_gadget::init_request("dummy_udc", "dummy_udc.0", USB_SPEED_HIGH));
        r < 0) {
        return errf("raw_gadget INIT: {}", system_error(-r));
    }
    if (const int r = dev.run(); r < 0) return errf("raw_gadget RUN: {}", system_error(-r));

    // From here each early return destroys g, and its destructor stops whichever threads were
    // already started.
    std::unique_ptr<SteamDeckGadget> g(new SteamDeckGadget());
    g->report_ = std::move(report);
    g->feedback_ = std::move(feedback);
    g->link_ = std::make_shared<Link>();
    g->link_->device = std::move(*device);
    try {
        g->threads_.push_back(hooks.spawn(
            "sx-deck-gadget-ctrl", control_thread(g->link_, g->feedback_, index, hooks.sleep)));
    } catch (const std::system_error& e) {
        return err(Error(e.code().message()).context("spawn gadget control thread"));
    }
    try {
        g->threads_.push_back(
            hooks.spawn("sx-deck-gadget-stream", stream_thread(g->link_, g->report_, hooks.sleep)));
    } catch (const std::system_error& e) {
        // The gadget's destruction stops and joins the control thread.
        return err(Error(e.code().message()).context("spawn gadget stream thread"));
    }
    return g;
}

SteamDeckGadget::~SteamDeckGadget() {
    if (link_) stop_threads(*link_, threads_);
}

Result<SharedDeck> open_gadget_deck(std::uint8_t index, const GadgetHooks& hooks) {
    SharedDeck deck;
    deck.kind = SharedDeck::Kind::Gadget;
    // The gadget gets the same report and feedback objects that stay in deck, which is how the
    // manager and the threads exchange data.
    auto g = SteamDeckGadget::create(index, deck.report, deck.feedback, hooks);
    if (!g) return err(std::move(g.error()));
    deck.device = std::move(*g);
    return deck;
}

}  // namespace strevalix_host::inject
