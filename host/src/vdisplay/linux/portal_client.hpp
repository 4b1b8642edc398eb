// A client of xdg-desktop-portal on the session bus: the Request/Response
// handshake shared by every portal conversation of the host. The Response
// signal of the request object (its path built from our unique bus name and
// a fresh handle token) is subscribed to before the method is called.
#pragma once

#include <poll.h>

#include <sdbus-c++/sdbus-c++.h>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "strevalix/log.hpp"
#include "util/unique_fd.hpp"
#include "vdisplay/linux/session_bus.hpp"

namespace strevalix_host::vdisplay::portal {

inline constexpr const char* kPortalBus = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
inline constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
inline constexpr const char* kRequest = "org.freedesktop.portal.Request";
inline constexpr const char* kSession = "org.freedesktop.portal.Session";

using Options = std::map<std::string, sdbus::Variant>;
using Stream = sdbus::Struct<std::uint32_t, Options>;

struct Response {
    std::uint32_t code = 0;
    Options results;
};

// A fresh request or session token.
std::string fresh_token();

// The text of a Response code that is not a success.
std::string response_text(std::uint32_t code);

class PortalClient {
  public:
    // GIVE_UP is asked while a response is awaited (every poll interval);
    // when it answers true the wait ends with "gave up waiting for the
    // portal response". TARGET is the log target of the debug lines.
    PortalClient(std::string_view target, std::function<bool()> give_up,
                 std::chrono::milliseconds poll_interval = std::chrono::milliseconds(200))
        : target_(target), give_up_(std::move(give_up)), poll_interval_(poll_interval) {}

    // Connects to the session bus; fails unless a portal with INTERFACE
    // answers its version.
    Result<void> connect(const char* interface);

    // Calls METHOD on INTERFACE with a handle token added to OPTIONS and
    // waits for the request's Response.
    template <class... Args>
    Result<Response> request(const char* interface, const std::string& method, Options options,
                             const Args&... args) {
        const std::string token = fresh_token();
        const std::string path = fmt::format("{}/request/{}/{}", kPortalPath, sender_, token);
        options["handle_token"] = sdbus::Variant(token);
        std::optional<Response> response;
        try {
            auto req = sdbus::createProxy(*conn_, kPortalBus, path);
            req->uponSignal("Response")
                .onInterface(kRequest)
                .call([&response](std::uint32_t code, const Options& results) {
                    response = Response{code, results};
                });
            req->finishRegistration();
            sdbus::ObjectPath handle;
            desktop_->callMethod(method)
                .onInterface(interface)
                .withArguments(args..., options)
                .storeResultsTo(handle);
            if (handle != path) {
                SX_DEBUG(target_, "portal request handle differs from the expected one",
                         strevalix::log::kv("handle", std::string(handle)),
                         strevalix::log::kv("expected", path));
            }
            while (!response) {
                while (!response && conn_->processPendingRequest()) {
                }
                if (response) break;
                if (give_up_ && give_up_()) return err("gave up waiting for the portal response");
                wait_readable(poll_interval_);
            }
        } catch (const sdbus::Error& e) {
            return err(bus_error(e));
        }
        return std::move(*response);
    }

    // CreateSession on INTERFACE: the session handle.
    Result<sdbus::ObjectPath> create_session(const char* interface);
    // OpenPipeWireRemote on the ScreenCast interface: a close-on-exec fd.
    Result<UniqueFd> open_remote(const sdbus::ObjectPath& session);
    // ConnectToEIS on the RemoteDesktop interface (version 2 and later): a
    // close-on-exec fd of the EIS socket.
    Result<UniqueFd> connect_to_eis(const sdbus::ObjectPath& session);
    // Session.Close; errors are ignored (the session may be gone already).
    void close_session(const sdbus::ObjectPath& session);
    // Serves the connection (signals of other objects) for up to LIMIT.
    void serve_for(std::chrono::milliseconds limit);

  private:
    void wait_readable(std::chrono::milliseconds limit);

    std::string_view target_;
    std::function<bool()> give_up_;
    std::chrono::milliseconds poll_interval_;
    std::unique_ptr<sdbus::IConnection> conn_;
    std::unique_ptr<sdbus::IProxy> desktop_;
    std::string sender_;
};

// The streams of a Start response ("streams", a(ua{sv})); empty when absent.
Result<std::vector<Stream>> response_streams(const Response& r);

}  // namespace strevalix_host::vdisplay::portal
