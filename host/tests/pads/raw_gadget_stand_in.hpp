// Test support: a stand-in for /dev/raw-gadget that plays the kernel and the
// host behind it. The test queues endpoint-0 events and OUT data and reads
// back every call the gadget made. Event fetches and interrupt writes block
// in a real system call (poll) the way the kernel's ioctls do, so a signal
// without SA_RESTART wakes them with EINTR; in "deaf" mode they ignore
// signals until released.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "inject/pads/raw_gadget.hpp"
#include "util/unique_fd.hpp"

namespace padtest {

using Bytes = std::vector<std::uint8_t>;

// The space goes in only once `out` holds something, so bytes 01 and AB give "01 AB" and an empty
// span gives an empty string. Tests match this text exactly.
inline std::string hex(std::span<const std::uint8_t> b) {
    std::string out;
    for (auto v : b) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", v);
    return out;
}

// Must be owned by a shared_ptr before opener() is called, because shared_from_this() throws
// otherwise. mu_ guards the queues, the logs and the flags, and changes that a test may wait for
// notify cv_.
class RawGadgetKernel : public std::enable_shared_from_this<RawGadgetKernel> {
  public:
    using Event = strevalix_host::inject::raw_gadget::Event;

    // What the next calls return.
    int open_errno = 0;
    // Read without mu_ by the device side, so set these before the code under test starts calling
    // from another thread.
    int init_result = 0;
    int run_result = 0;
    int fetch_failures = 0;  // fetches that fail with EIO before events are served
    // Indexed by how many endpoints were enabled before: by default the first call returns 0, the
    // second 1, the third 2, and a fourth gets -EBUSY.
    std::vector<int> ep_enable_results{0, 1, 2};

    // Both eventfds start at zero, so neither is readable. Nothing writes to never_, which leaves
    // a signal as the way out of a poll on it. Non-blocking mode matters because block() reads the
    // descriptor while holding mu_.
    RawGadgetKernel()
        : wakeup_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
          never_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

    strevalix_host::inject::raw_gadget::Opener opener();

    // A control request from the host.
    void control(std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                 std::uint16_t length) {
        Event ev;
        ev.type = strevalix_host::inject::raw_gadget::kEventControl;
        ev.length = 8;
        // 16-bit fields go low byte first, as in a USB setup packet: value 0x0100 becomes 00 01.
        const std::uint8_t b[8] = {type,
                                   request,
                                   static_cast<std::uint8_t>(value),
                                   static_cast<std::uint8_t>(value >> 8),
                                   static_cast<std::uint8_t>(index),
                                   static_cast<std::uint8_t>(index >> 8),
                                   static_cast<std::uint8_t>(length),
                                   static_cast<std::uint8_t>(length >> 8)};
        std::copy(std::begin(b), std::end(b), ev.data);
        push(ev);
    }
    void push(const Event& ev) {
        // The event is queued before the eventfd is written, both under mu_, so a fetch that wakes
        // finds it. Several pushes may add up to one wakeup; nothing is lost, since fetch() looks
        // at the queue again before it blocks.
        std::lock_guard lock(mu_);
        events_.push_back(ev);
        const std::uint64_t one = 1;
        (void)!::write(wakeup_.get(), &one, sizeof one);
        cv_.notify_all();
    }
    // Data of the host's next control OUT stage.
    void out_data(Bytes b) {
        // One entry serves one ep0_read(), however many bytes that call takes.
        std::lock_guard lock(mu_);
        out_.push_back(std::move(b));
    }
    // Whether the host takes interrupt data at once (else writes block).
    void host_collects(bool v) {
        // ep_write() looks at this once on entry, so turning it on does not free a write that is
        // already blocked.
        std::lock_guard lock(mu_);
        collects_ = v;
    }
    // What interrupt writes the host takes return.
    void write_result(int v) {
        std::lock_guard lock(mu_);
        write_result_ = v;
    }
    void deaf(bool v) {
        // Looked at when a call starts to block; a call already in poll stays there.
        std::lock_guard lock(mu_);
        deaf_ = v;
    }
    // Ends the blocking calls of deaf mode.
    void release() {
        // released_ is not reset, so later blocking calls in deaf mode return at once too.
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }

    // Waits (bounded, only against a hang) until `pred` holds under the lock.
    bool wait(const std::function<bool()>& pred,
              std::chrono::seconds bound = std::chrono::seconds(20)) {
        // `pred` runs with mu_ held, so it must use the _locked accessors: count() or calls()
        // would lock mu_ a second time on the same thread. False means the bound passed and `pred`
        // still did not hold.
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, bound, pred);
    }

    // Under the lock, for wait() predicates and reads.
    std::vector<std::string> calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }
    std::vector<Bytes> reports() {
        std::lock_guard lock(mu_);
        return reports_;
    }
    std::vector<int> sleeps() {
        std::lock_guard lock(mu_);
        return sleeps_;
    }
    bool closed() {
        std::lock_guard lock(mu_);
        return closed_;
    }
    std::size_t count(const std::string& prefix) {
        std::lock_guard lock(mu_);
        return count_locked(prefix);
    }
    std::size_t count_locked(const std::string& prefix) const {
        std::size_t n = 0;
        // rfind with position 0 matches at the start only. A short prefix covers more: "fetch"
        // also counts "fetch interrupted".
        for (const auto& c : calls_) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    std::size_t sleeps_locked(int ms) const {
        std::size_t n = 0;
        for (int s : sleeps_) n += s == ms ? 1 : 0;
        return n;
    }
    // Refers to the live log, so use it only while mu_ is held.
    const std::vector<std::string>& calls_locked() const { return calls_; }
    std::size_t reports_locked() const { return reports_.size(); }
    bool closed_locked() const { return closed_; }
    // Raised under mu_ before the call gives the lock up, so a wait() predicate can tell that a
    // fetch has reached its blocking part.
    int blocked_fetch_locked() const { return blocked_fetch_; }
    std::size_t pending_events_locked() const { return events_.size(); }
    int blocked_write_locked() const { return blocked_write_; }

    void record(std::string call) {
        std::lock_guard lock(mu_);
        calls_.push_back(std::move(call));
        cv_.notify_all();
    }
    void record_sleep(int ms) {
        std::lock_guard lock(mu_);
        sleeps_.push_back(ms);
        cv_.notify_all();
    }

    // The device side of the calls.
    int fetch(Event& ev) {
        // Failures come first, then queued events, and only then does the call block. After a
        // wakeup the loop starts over, so a leftover eventfd count with an empty queue just leads
        // to another block. "fetch" is logged once per call, not per round.
        std::unique_lock lock(mu_);
        calls_.push_back("fetch");
        for (;;) {
            if (fetch_failures > 0) {
                --fetch_failures;
                cv_.notify_all();
                return -EIO;
            }
            if (!events_.empty()) {
                // On entry ev.length is the caller's room for data. It has to be saved before the
                // assignment overwrites it; an event of length 8 with room for 4 then reports 4.
                const std::uint32_t room = ev.length;
                ev = events_.front();
                ev.length = std::min(ev.length, room);
                events_.pop_front();
                cv_.notify_all();
                return 0;
            }
            // False is a signal or, in deaf mode, release(); the caller sees -EINTR for both.
            if (!block(lock, wakeup_.get(), blocked_fetch_)) {
                calls_.push_back("fetch interrupted");
                cv_.notify_all();
                return -EINTR;
            }
        }
    }
    int ep_write(std::uint16_t handle, std::span<const std::uint8_t> data) {
        // The report is logged before any blocking, so tests can see a write that never completes.
        std::unique_lock lock(mu_);
        calls_.push_back(fmt::format("ep_write {} {}", handle, data.size()));
        reports_.emplace_back(data.begin(), data.end());
        cv_.notify_all();
        if (collects_) return write_result_;
        // never_ does not become readable, so this ends only when block() returns false.
        while (block(lock, never_.get(), blocked_write_)) {
        }
        calls_.push_back("ep_write interrupted");
        cv_.notify_all();
        return -EINTR;
    }
    int ep0_read(std::span<std::uint8_t> into) {
        std::lock_guard lock(mu_);
        calls_.push_back(fmt::format("ep0_read {}", into.size()));
        cv_.notify_all();
        // Does not wait for data: an empty queue gives 0. Otherwise the front entry is used up
        // whole, so 64 queued bytes read into 8 return 8 and the other 56 are dropped.
        if (out_.empty()) return 0;
        Bytes b = std::move(out_.front());
        out_.pop_front();
        const std::size_t n = std::min(b.size(), into.size());
        std::copy_n(b.begin(), n, into.begin());
        return static_cast<int>(n);
    }
    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        cv_.notify_all();
    }

  private:
    // Blocks until `fd` is readable (true) or a signal comes (false); deaf,
    // until released (false).
    bool block(std::unique_lock<std::mutex>& lock, int fd, int& blocked) {
        // Entered and left with `lock` held. `blocked` is the caller's counter and is lowered
        // again on each way out.
        ++blocked;
        cv_.notify_all();
        // A condition variable wait does not end with EINTR, which is what makes the call deaf to
        // signals.
        if (deaf_) {
            cv_.wait(lock, [&] { return released_; });
            --blocked;
            return false;
        }
        // mu_ must be free during the poll, or push() could not queue the event that ends it.
        lock.unlock();
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, -1);
        // Saved before lock.lock(), which may change errno.
        const int e = errno;
        lock.lock();
        --blocked;
        if (r < 0 && e == EINTR) return false;
        // Reading sets the eventfd count back to zero. Without it the next poll would return at
        // once and fetch() would spin on an empty queue.
        std::uint64_t v;
        (void)!::read(fd, &v, sizeof v);
        return true;
    }

    std::mutex mu_;
    std::condition_variable cv_;
    strevalix_host::UniqueFd wakeup_, never_;
    std::deque<Event> events_;
    std::deque<Bytes> out_;
    std::vector<std::string> calls_;
    std::vector<Bytes> reports_;
    std::vector<int> sleeps_;
    bool collects_ = true, deaf_ = false, released_ = false, closed_ = false;
    int blocked_fetch_ = 0, blocked_write_ = 0;
    int write_result_ = 64;
};

// One opened device: forwards to the kernel stand-in, closes on destruction.
class RawGadgetStandIn : public strevalix_host::inject::raw_gadget::RawGadgetIo {
  public:
    explicit RawGadgetStandIn(std::shared_ptr<RawGadgetKernel> k) : k_(std::move(k)) {}
    // closed() thus turns true when the last owner of the opened device lets go of it.
    ~RawGadgetStandIn() override { k_->close(); }

    int init(const usb_raw_init& req) override {
        // Both names are formatted as C strings, so the request must hold them NUL-terminated.
        k_->record(fmt::format("init {} {} {}", reinterpret_cast<const char*>(req.driver_name),
                               reinterpret_cast<const char*>(req.device_name), req.speed));
        return k_->init_result;
    }
    int run() override {
        k_->record("run");
        return k_->run_result;
    }
    int event_fetch(strevalix_host::inject::raw_gadget::Event& ev) override {
        return k_->fetch(ev);
    }
    int ep0_write(std::span<const std::uint8_t> data) override {
        k_->record("ep0_write " + hex(data));
        return static_cast<int>(data.size());
    }
    int ep0_read(std::span<std::uint8_t> into) override { return k_->ep0_read(into); }
    int ep0_stall() override {
        k_->record("stall");
        return 0;
    }
    int vbus_draw(std::uint32_t value) override {
        k_->record(fmt::format("vbus_draw {}", value));
        return 0;
    }
    int configure() override {
        k_->record("configure");
        return 0;
    }
    int ep_enable(const usb_endpoint_descriptor& d) override {
        // The first seven bytes of the descriptor, with the packet size low byte first: 64 shows
        // as 40 00.
        const std::uint8_t wire[7] = {d.bLength,
                                      d.bDescriptorType,
                                      d.bEndpointAddress,
                                      d.bmAttributes,
                                      static_cast<std::uint8_t>(d.wMaxPacketSize),
                                      static_cast<std::uint8_t>(d.wMaxPacketSize >> 8),
                                      d.bInterval};
        k_->record("ep_enable " + hex(wire));
        // This call is already in the log, hence the minus one: the first call gets index 0.
        const auto n = static_cast<std::size_t>(k_->count("ep_enable ") - 1);
        return n < k_->ep_enable_results.size() ? k_->ep_enable_results[n] : -EBUSY;
    }
    int ep_write(std::uint16_t handle, std::span<const std::uint8_t> data) override {
        return k_->ep_write(handle, data);
    }

  private:
    std::shared_ptr<RawGadgetKernel> k_;
};

// Defined after RawGadgetStandIn because it creates one. The captured `self` keeps the kernel
// alive as long as the opener, and each device opened holds its own reference. Failed opens are
// logged as well.
inline strevalix_host::inject::raw_gadget::Opener RawGadgetKernel::opener() {
    auto self = shared_from_this();
    return
        [self]() -> std::expected<std::shared_ptr<strevalix_host::inject::raw_gadget::RawGadgetIo>,
                                  int> {
            self->record("open");
            if (self->open_errno) return std::unexpected(self->open_errno);
            return std::make_shared<RawGadgetStandIn>(self);
        };
}

}  // namespace padtest
