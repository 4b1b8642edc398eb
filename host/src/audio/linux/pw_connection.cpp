/*
 * Builds the PipeWire main loop, context and core connection that a loop thread works with, and
 * releases them again. `connect_session_daemon` fills the `PwConnection` one step at a time, so a
 * failure returns through the deleters of whatever was already made. Streams are created on the
 * core afterwards and have to be gone before the connection is.
 */
#include "audio/linux/pw_connection.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <pipewire/pipewire.h>

#include "pwinit/pwinit.hpp"
#include "pwinit/session_remote.hpp"

namespace strevalix_host::audio {

void PwDeleter::operator()(pw_main_loop* p) const {
    pw_main_loop_destroy(p);
}
void PwDeleter::operator()(pw_context* p) const {
    pw_context_destroy(p);
}
void PwDeleter::operator()(pw_core* p) const {
    pw_core_disconnect(p);
}
void PwDeleter::operator()(pw_stream* p) const {
    pw_stream_destroy(p);
}

StreamListener::~StreamListener() {
    pw_stream_disconnect(stream_);
    spa_hook_remove(hook_);
}

namespace {

// Reads errno first, because building the message may overwrite it.
Error errno_error(std::string_view prefix, std::string_view step) {
    const int code = errno;
    return Error(code ? std::strerror(code) : "failed").context(fmt::format("{} {}", prefix, step));
}

}  // namespace

Result<PwConnection> connect_session_daemon(std::string_view prefix) {
    pwinit::ensure_init();
    PwConnection c;
    errno = 0;
    c.loop.reset(pw_main_loop_new(nullptr));
    if (!c.loop) return err(errno_error(prefix, "MainLoop"));
    errno = 0;
    c.context.reset(pw_context_new(pw_main_loop_get_loop(c.loop.get()), nullptr, 0));
    if (!c.context) return err(errno_error(prefix, "Context"));
    // Null properties leave the choice of daemon to the library. `pw_context_connect` takes
    // ownership of them, so they are not freed here.
    pw_properties* props = nullptr;
    if (auto remote = pwinit::session_remote()) {
        props = pw_properties_new(PW_KEY_REMOTE_NAME, remote->c_str(), nullptr);
    }
    errno = 0;
    c.core.reset(pw_context_connect(c.context.get(), props, 0));
    if (!c.core) return err(errno_error(prefix, "connect (is PipeWire running in this session?)"));
    return c;
}

// A null message in the error state gives "error: " with nothing after it.
std::string stream_state_text(int state, const char* error) {
    const auto s = static_cast<pw_stream_state>(state);
    if (s == PW_STREAM_STATE_ERROR) return fmt::format("error: {}", error ? error : "");
    return pw_stream_state_as_string(s);
}

}  // namespace strevalix_host::audio
