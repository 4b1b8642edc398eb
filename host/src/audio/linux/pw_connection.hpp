// A PipeWire main loop with a context connected to the session's daemon,
// owned by the loop thread that made it.
#pragma once

#include <memory>
#include <string_view>

#include "error.hpp"

struct pw_main_loop;
struct pw_context;
struct pw_core;
struct pw_stream;
struct spa_hook;

namespace strevalix_host::audio {

struct PwDeleter {
    void operator()(pw_main_loop* p) const;
    void operator()(pw_context* p) const;
    void operator()(pw_core* p) const;
    void operator()(pw_stream* p) const;
};

template <class T>
using PwPtr = std::unique_ptr<T, PwDeleter>;

struct PwConnection {
    // Destroyed in reverse order: core, context, loop.
    PwPtr<pw_main_loop> loop;
    PwPtr<pw_context> context;
    PwPtr<pw_core> core;
};

// Holds a stream's listener until the end of a scope. At that end the stream
// first leaves the graph (pw_stream_disconnect returns once PipeWire's data
// thread no longer runs it), then the listener goes: no callback can be
// running, or start, on the listener's data while it goes or after it.
class StreamListener {
  public:
    StreamListener(pw_stream* stream, spa_hook* hook) : stream_(stream), hook_(hook) {}
    StreamListener(const StreamListener&) = delete;
    StreamListener& operator=(const StreamListener&) = delete;
    ~StreamListener();

  private:
    pw_stream* stream_;
    spa_hook* hook_;
};

// Initialises the library, then creates the loop ("<PREFIX> MainLoop"), the
// context ("<PREFIX> Context") and connects ("<PREFIX> connect (is PipeWire
// running in this session?)").
Result<PwConnection> connect_session_daemon(std::string_view prefix);

// "unconnected", "connecting", "paused", "streaming", or "error: MESSAGE".
std::string stream_state_text(int state, const char* error);

}  // namespace strevalix_host::audio
