/*
 * Runs a small scripted Wayland compositor on a socket in a given directory and keeps a text line
 * for each request it gets. The constructor sets up the display, the socket, the protocol logger
 * and the globals the script asks for, then hands the event loop to a thread. Binding a global
 * creates a resource whose dispatcher makes child objects, checks keymaps or posts a scripted
 * error. Lines are added on that thread and read by tests through queries and waits, with one
 * mutex over both. The destructor joins the thread before it takes the display apart.
 */
#include "stand_in.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <wayland-server.h>

#include "fake-input-server-protocol.h"
#include "virtual-keyboard-unstable-v1-server-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-server-protocol.h"
#include "xdg-output-unstable-v1-server-protocol.h"

namespace injecttest {
namespace {

// Valid only for resources whose user data is the StandIn. Output resources carry a ScriptedOutput
// instead and must not be passed here.
StandIn* owner_of(wl_resource* r) {
    return static_cast<StandIn*>(wl_resource_get_user_data(r));
}

// Requests are recorded by the protocol logger; objects only need to exist,
// take new ids, read the keymap and post scripted errors.
int plain_dispatch(const void*, void* target, std::uint32_t opcode, const wl_message* message,
                   wl_argument*) {
    auto* r = static_cast<wl_resource*>(target);
    StandIn* owner = owner_of(r);
    // Matches the bare request name, whatever the interface. Requests that manager_dispatch or
    // keyboard_dispatch handle themselves don't get this far, so naming one of them in error_on
    // has no effect.
    if (owner->script().error_on && *owner->script().error_on == message->name) {
        // A protocol error is fatal to the client's connection, so nothing more is done with the
        // request.
        wl_resource_post_error(r, 0, "scripted error");
        return 0;
    }
    if (std::strcmp(message->name, "destroy") == 0) wl_resource_destroy(r);
    (void)opcode;
    return 0;
}

wl_resource* make(wl_client* client, const wl_interface* iface, int version, std::uint32_t id,
                  StandIn* owner) {
    wl_resource* r = wl_resource_create(client, iface, version, id);
    if (!r) {
        wl_client_post_no_memory(client);
        return nullptr;
    }
    // A dispatcher receives all requests of the resource in one function, so no table of handlers
    // per interface is needed.
    wl_resource_set_dispatcher(r, plain_dispatch, nullptr, owner, nullptr);
    return r;
}

int keyboard_dispatch(const void*, void* target, std::uint32_t opcode, const wl_message* message,
                      wl_argument* args) {
    auto* r = static_cast<wl_resource*>(target);
    if (opcode == 0) {  // keymap: format, fd, size
        // The received descriptor belongs to this handler, which closes it after the check.
        const int fd = args[1].h;
        const std::uint32_t size = args[2].u;
        struct stat st {};
        char last = 1;
        // The size > 0 test must come before size - 1, which would wrap around for 0. For a
        // 100-byte keymap the byte at offset 99 is read; last starts as 1, so a failed read can't
        // pass for a NUL.
        const bool ok = ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == size &&
                        size > 0 && ::pread(fd, &last, 1, size - 1) == 1 && last == '\0';
        ::close(fd);
        // An extra line, because the logger shows the descriptor only as "fd" and can't tell
        // whether the file behind it fits.
        owner_of(r)->record(fmt::format("keymap file: size {} {}", size,
                                        ok ? "matches, ends in NUL" : "does not match"));
        return 0;
    }
    return plain_dispatch(nullptr, target, opcode, message, args);
}

int manager_dispatch(const void*, void* target, std::uint32_t opcode, const wl_message* message,
                     wl_argument* args) {
    auto* r = static_cast<wl_resource*>(target);
    StandIn* owner = owner_of(r);
    wl_client* client = wl_resource_get_client(r);
    const int version = wl_resource_get_version(r);
    const std::string name = message->name;
    // The new id's place follows each request's signature: after the seat, after the seat and the
    // output, or first for get_xdg_output. Children made through make() take over the manager's
    // version.
    if (name == "create_virtual_pointer") {
        make(client, &zwlr_virtual_pointer_v1_interface, version, args[1].n, owner);
    } else if (name == "create_virtual_pointer_with_output") {
        make(client, &zwlr_virtual_pointer_v1_interface, version, args[2].n, owner);
    } else if (name == "create_virtual_keyboard") {
        // Built without make(), which would install plain_dispatch and so skip the keymap check.
        if (auto* k =
                wl_resource_create(client, &zwp_virtual_keyboard_v1_interface, 1, args[1].n)) {
            wl_resource_set_dispatcher(k, keyboard_dispatch, nullptr, owner, nullptr);
        }
    } else if (name == "get_xdg_output") {
        wl_resource* out = make(client, &zxdg_output_v1_interface, version, args[0].n, owner);
        // The client passes its wl_output, and bind_global stored the scripted geometry as that
        // resource's user data.
        const auto* scripted = static_cast<const ScriptedOutput*>(
            wl_resource_get_user_data(reinterpret_cast<wl_resource*>(args[1].o)));
        if (out && scripted) {
            zxdg_output_v1_send_logical_position(out, scripted->x, scripted->y);
            zxdg_output_v1_send_logical_size(out, scripted->width, scripted->height);
            zxdg_output_v1_send_done(out);
        }
    } else {
        // Other requests, such as destroy, get the common handling, scripted errors included.
        return plain_dispatch(nullptr, target, opcode, message, args);
    }
    return 0;
}

int output_dispatch(const void*, void* target, std::uint32_t, const wl_message* message,
                    wl_argument*) {
    // Kept apart from plain_dispatch, which would take the ScriptedOutput in the user data for a
    // StandIn.
    if (std::strcmp(message->name, "release") == 0) {
        wl_resource_destroy(static_cast<wl_resource*>(target));
    }
    return 0;
}

struct GlobalData {
    StandIn* owner;
    const wl_interface* iface;
    // Set for wl_output globals only; bind_global uses it to tell them from the rest.
    const ScriptedOutput* output = nullptr;
};

void bind_global(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
    auto* g = static_cast<GlobalData*>(data);
    wl_resource* r = wl_resource_create(client, g->iface, static_cast<int>(version), id);
    if (!r) {
        wl_client_post_no_memory(client);
        return;
    }
    // Records the version the client asked for, which may be lower than the one advertised.
    g->owner->record(fmt::format("bind {} {}", g->iface->name, version));
    if (g->output) {
        // Output resources carry their scripted geometry for get_xdg_output.
        wl_resource_set_dispatcher(r, output_dispatch, nullptr,
                                   const_cast<ScriptedOutput*>(g->output), nullptr);
        wl_output_send_geometry(r, 0, 0, 0, 0, 0, "stand-in", "output", 0);
        // A decoy mode without the current flag, 16 larger each way: for 1920x1080 it says
        // 1936x1096. A client that takes the first mode it sees ends up with the wrong size.
        wl_output_send_mode(r, 0, g->output->mode_width + 16, g->output->mode_height + 16, 60000);
        wl_output_send_mode(r, WL_OUTPUT_MODE_CURRENT, g->output->mode_width,
                            g->output->mode_height, 60000);
        // The done event exists only from version 2 of wl_output.
        if (version >= 2) wl_output_send_done(r);
        return;
    }
    const bool manager = g->iface == &zwlr_virtual_pointer_manager_v1_interface ||
                         g->iface == &zwp_virtual_keyboard_manager_v1_interface ||
                         g->iface == &zxdg_output_manager_v1_interface;
    wl_resource_set_dispatcher(r, manager ? manager_dispatch : plain_dispatch, nullptr, g->owner,
                               nullptr);
}

std::string format_request(const wl_protocol_logger_message* m) {
    std::string line = fmt::format("{}.{}", wl_resource_get_class(m->resource), m->message->name);
    int i = 0;
    // Walks the signature and the arguments side by side. In the default case, continue belongs to
    // this loop and skips ++i, so a signature "2?ou" still pairs o with argument 0 and u with
    // argument 1.
    for (const char* s = m->message->signature; *s && i < m->arguments_count; ++s) {
        const wl_argument& a = m->arguments[i];
        switch (*s) {
            case 'i':
                line += fmt::format(" {}", a.i);
                break;
            case 'u':
                line += fmt::format(" {}", a.u);
                break;
            case 'f':
                // Printed as the raw fixed-point integer, so 3.0 appears as 768.
                line += fmt::format(" {}", a.f);
                break;
            case 's':
                line += fmt::format(" {}", a.s ? a.s : "nil");
                break;
            case 'o':
                line += a.o ? " obj" : " nil";
                break;
            case 'n':
                line += " new";
                break;
            case 'h':
                line += " fd";
                break;
            case 'a':
                line += " array";
                break;
            default:
                continue;  // version digits and '?' are not arguments
        }
        ++i;
    }
    return line;
}

void log_request(void* user, wl_protocol_logger_type type, const wl_protocol_logger_message* m) {
    // The logger also reports the events sent to clients; only requests are kept.
    if (type != WL_PROTOCOL_LOGGER_REQUEST) return;
    static_cast<StandIn*>(user)->record(format_request(m));
}

}  // namespace

StandIn::StandIn(const std::filesystem::path& dir, Script script)
    : script_(std::move(script)), socket_path_((dir / "wayland-stand-in").string()) {
    display_ = wl_display_create();
    if (!display_) throw std::runtime_error("wl_display_create");
    loop_ = wl_display_get_event_loop(display_);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path_.c_str(), sizeof(addr.sun_path) - 1);
    // The order matters, and || stops at the first failure. The socket is listening before the
    // constructor returns, so a client can connect at once, even if the thread hasn't run yet.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 ||
        ::listen(fd, 16) < 0 || wl_display_add_socket_fd(display_, fd) < 0) {
        throw std::runtime_error("listen on " + socket_path_);
    }
    logger_ = wl_display_add_protocol_logger(display_, log_request, this);
    static std::vector<std::unique_ptr<GlobalData>> keep;  // globals outlive nothing here
    auto global = [&](const wl_interface* iface, std::optional<std::uint32_t> version,
                      const ScriptedOutput* output = nullptr) {
        // Without a version the global isn't advertised, which is how a script plays a compositor
        // that lacks the protocol.
        if (!version) return;
        // Each GlobalData has its own allocation, so the pointer given to libwayland stays valid
        // when the vector grows.
        keep.push_back(std::make_unique<GlobalData>(GlobalData{this, iface, output}));
        wl_global_create(display_, iface, static_cast<int>(*version), keep.back().get(),
                         bind_global);
    };
    global(&wl_seat_interface, script_.seat);
    // The address points into script_, so the outputs must not be moved or resized while the
    // display exists.
    for (const auto& o : script_.outputs) global(&wl_output_interface, 4, &o);
    global(&zxdg_output_manager_v1_interface, script_.xdg_output_manager);
    global(&org_kde_kwin_fake_input_interface, script_.fake_input);
    global(&zwlr_virtual_pointer_manager_v1_interface, script_.pointer_manager);
    global(&zwp_virtual_keyboard_manager_v1_interface, script_.keyboard_manager);
    // Started last: from here until the join, only this thread works on the display, which isn't
    // made for use from several threads.
    thread_ = std::thread([this] { serve(); });
}

StandIn::~StandIn() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    // Joined before the teardown, since the loop uses the display and its callbacks record into
    // this object.
    thread_.join();
    wl_protocol_logger_destroy(logger_);
    // Destroying the display doesn't destroy its clients, so they go first.
    wl_display_destroy_clients(display_);
    wl_display_destroy(display_);
    ::unlink(socket_path_.c_str());
}

void StandIn::serve() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stop_) return;
        }
        // The 20 ms limit lets an idle loop come back and notice stop_.
        wl_event_loop_dispatch(loop_, 20);
        // Events sent by the dispatchers sit in a buffer until they are flushed; without this a
        // client would wait for them in vain.
        wl_display_flush_clients(display_);
    }
}

void StandIn::record(std::string line) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(line));
    cv_.notify_all();
}

std::vector<std::string> StandIn::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> StandIn::requests_from(std::size_t from, const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (std::size_t i = from; i < requests_.size(); ++i) {
        // rfind with position 0 tests only the start of the line. FROM is an index as given by
        // count(), and one at or past the end gives an empty result.
        if (requests_[i].rfind(prefix, 0) == 0) out.push_back(requests_[i]);
    }
    return out;
}

std::size_t StandIn::count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

bool StandIn::wait_for(const std::string& prefix, std::size_t from,
                       std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Rescans from FROM on each wake-up, so a matching line recorded before the call returns true
    // at once. For example, "bind wl_seat" matches "bind wl_seat 5". On a timeout the result is
    // false.
    return cv_.wait_for(lock, timeout, [&] {
        for (std::size_t i = from; i < requests_.size(); ++i) {
            if (requests_[i].rfind(prefix, 0) == 0) return true;
        }
        return false;
    });
}

}  // namespace injecttest
