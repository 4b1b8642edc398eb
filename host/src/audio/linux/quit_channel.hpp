// The quit channel of a PipeWire loop thread: its owner sends `Terminate`
// from any thread; the loop thread watches the channel's wake-up descriptor
// and quits its main loop for every message. Sending never waits and fails
// quietly once the loop side is gone.
#pragma once

#include <memory>

#include "error.hpp"
#include "util/channel.hpp"
#include "util/unique_fd.hpp"

struct pw_main_loop;
struct spa_source;

namespace strevalix_host::audio {

struct Terminate {};

// The wake-up descriptor both ends share: an eventfd the sender bumps once
// per message.
struct QuitWake {
    UniqueFd fd;
};

class QuitSender {
  public:
    QuitSender() = default;
    QuitSender(chan::Sender<Terminate> tx, std::shared_ptr<QuitWake> wake)
        : tx_(std::move(tx)), wake_(std::move(wake)) {}

    // Queues one Terminate; false when the loop side is gone.
    bool send() const;

  private:
    chan::Sender<Terminate> tx_;
    std::shared_ptr<QuitWake> wake_;
};

class QuitReceiver {
  public:
    QuitReceiver() = default;
    QuitReceiver(chan::Receiver<Terminate> rx, std::shared_ptr<QuitWake> wake)
        : rx_(std::move(rx)), wake_(std::move(wake)) {}

  private:
    friend class QuitWatch;
    chan::Receiver<Terminate> rx_;
    std::shared_ptr<QuitWake> wake_;
};

struct QuitChannel {
    QuitSender sender;
    QuitReceiver receiver;
};

Result<QuitChannel> make_quit_channel();

// The receiving end attached to a main loop; destroying it detaches it.
// Lives on the loop thread.
class QuitWatch {
  public:
    static Result<std::unique_ptr<QuitWatch>> attach(QuitReceiver receiver, pw_main_loop* loop);
    ~QuitWatch();
    QuitWatch(const QuitWatch&) = delete;
    QuitWatch& operator=(const QuitWatch&) = delete;

  private:
    QuitWatch(QuitReceiver receiver, pw_main_loop* loop)
        : receiver_(std::move(receiver)), loop_(loop) {}
    static void on_wake(void* data, int fd, std::uint32_t mask);

    QuitReceiver receiver_;
    pw_main_loop* loop_;
    spa_source* source_ = nullptr;
};

}  // namespace strevalix_host::audio
