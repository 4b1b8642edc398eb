#include "vdisplay/linux/screencast_portal.hpp"

#include <fcntl.h>
#include <poll.h>

#include <sdbus-c++/sdbus-c++.h>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "strevalix/log.hpp"
#include "vdisplay/linux/session_bus.hpp"

namespace strevalix_host::vdisplay::portal {
namespace {

constexpr std::string_view kTarget = "strevalix_host::vdisplay::wlroots";
constexpr const char* kPortalBus = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";

constexpr std::uint32_t kSourceMonitor = 1;
constexpr std::uint32_t kCursorEmbedded = 2;
constexpr std::uint32_t kPersistNone = 0;

using Options = std::map<std::string, sdbus::Variant>;
using Stream = sdbus::Struct<std::uint32_t, Options>;

std::string fresh_token() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("strevalix_{:016x}", rng());
}

struct Response {
    std::uint32_t code = 0;
    Options results;
};

class PortalSession {
  public:
    explicit PortalSession(const OutputWorker& worker) : worker_(worker) {}

    Result<void> connect() {
        try {
            conn_ = open_session_bus();
            desktop_ = sdbus::createProxy(*conn_, kPortalBus, kPortalPath);
            // Fails unless a portal with the ScreenCast interface answers.
            const std::uint32_t version =
                desktop_->getProperty("version").onInterface(kScreenCast).get<std::uint32_t>();
            SX_DEBUG(kTarget, "ScreenCast portal connected",
                     strevalix::log::kv("version", version));
            std::string sender = conn_->getUniqueName();
            if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
            for (char& c : sender) {
                if (c == '.') c = '_';
            }
            sender_ = sender;
            return {};
        } catch (const sdbus::Error& e) {
            return err(bus_error(e));
        }
    }

    // Calls METHOD on the ScreenCast interface with a handle token added to
    // OPTIONS and waits for the request's Response.
    template <class... Args>
    Result<Response> request(const std::string& method, Options options, const Args&... args) {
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
                .onInterface(kScreenCast)
                .withArguments(args..., options)
                .storeResultsTo(handle);
            if (handle != path) {
                SX_DEBUG(kTarget, "portal request handle differs from the expected one",
                         strevalix::log::kv("handle", std::string(handle)),
                         strevalix::log::kv("expected", path));
            }
            while (!response) {
                while (!response && conn_->processPendingRequest()) {
                }
                if (response) break;
                if (worker_.stop_requested()) return err("gave up waiting for the portal response");
                auto poll_data = conn_->getEventLoopPollData();
                pollfd pfd{poll_data.fd, poll_data.events, 0};
                (void)::poll(&pfd, 1, static_cast<int>(kStopPollInterval.count()));
            }
        } catch (const sdbus::Error& e) {
            return err(bus_error(e));
        }
        return std::move(*response);
    }

    Result<sdbus::ObjectPath> create_session() {
        Options options;
        options["session_handle_token"] = sdbus::Variant(fresh_token());
        auto r = request("CreateSession", std::move(options));
        if (!r) return err(std::move(r.error()));
        if (r->code != 0) return err(response_text(r->code));
        auto it = r->results.find("session_handle");
        if (it == r->results.end()) return err("response without session_handle");
        try {
            if (it->second.containsValueOfType<std::string>()) {
                return sdbus::ObjectPath(it->second.get<std::string>());
            }
            return it->second.get<sdbus::ObjectPath>();
        } catch (const sdbus::Error& e) {
            return err(bus_error(e));
        }
    }

    Result<UniqueFd> open_remote(const sdbus::ObjectPath& session) {
        try {
            sdbus::UnixFd fd;
            desktop_->callMethod("OpenPipeWireRemote")
                .onInterface(kScreenCast)
                .withArguments(session, Options{})
                .storeResultsTo(fd);
            // sdbus-c++ copies received descriptors with a plain dup(), which
            // drops close-on-exec; the host's copy must not reach children.
            UniqueFd own(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
            if (!own) return errf("duplicate the PipeWire remote: {}", std::strerror(errno));
            return own;
        } catch (const sdbus::Error& e) {
            return err(bus_error(e));
        }
    }

  private:
    const OutputWorker& worker_;
    std::unique_ptr<sdbus::IConnection> conn_;
    std::unique_ptr<sdbus::IProxy> desktop_;
    std::string sender_;
};

struct Opened {
    std::uint32_t node_id = 0;
    UniqueFd remote;
};

Result<Opened> open_cast(PortalSession& portal) {
    if (auto r = portal.connect(); !r) {
        return err(std::move(r.error()).context(
            "connect ScreenCast portal (is xdg-desktop-portal running with the wlr "
            "backend?)"));
    }
    auto session = portal.create_session();
    if (!session) return err(std::move(session.error()).context("create_session"));

    Options select;
    select["types"] = sdbus::Variant(kSourceMonitor);
    select["multiple"] = sdbus::Variant(false);
    select["cursor_mode"] = sdbus::Variant(kCursorEmbedded);
    select["persist_mode"] = sdbus::Variant(kPersistNone);
    auto selected = portal.request("SelectSources", std::move(select), *session);
    if (!selected) return err(std::move(selected.error()).context("select_sources"));
    if (selected->code != 0) {
        return err(Error(response_text(selected->code)).context("select_sources rejected"));
    }

    auto started = portal.request("Start", Options{}, *session, std::string());
    if (!started) return err(std::move(started.error()).context("start cast"));
    if (started->code != 0) {
        return err(
            Error(response_text(started->code))
                .context("start response (chooser declined? check the xdpw config/chooser file)"));
    }
    std::vector<Stream> streams;
    if (auto it = started->results.find("streams"); it != started->results.end()) {
        try {
            streams = it->second.get<std::vector<Stream>>();
        } catch (const sdbus::Error& e) {
            return err(bus_error(e).context("streams of the start response"));
        }
    }
    if (streams.empty()) return err("portal returned no streams");
    const std::uint32_t node_id = streams.front().get<0>();

    auto remote = portal.open_remote(*session);
    if (!remote) return err(std::move(remote.error()).context("open_pipe_wire_remote"));
    return Opened{node_id, std::move(*remote)};
}

}  // namespace

std::string response_text(std::uint32_t code) {
    switch (code) {
        case 1:
            return "the portal answered 1 (cancelled)";
        case 2:
            return "the portal answered 2 (the interaction ended some other way)";
        default:
            return fmt::format("the portal answered {}", code);
    }
}

void portal_thread(OutputWorker& worker) {
    PortalSession portal(worker);
    auto opened = open_cast(portal);
    if (!opened) {
        worker.report_error(opened.error().message());
        return;
    }
    if (!worker.report(NodeReport{opened->node_id, std::move(opened->remote)})) {
        SX_DEBUG(kTarget, "virtual-output opener went away",
                 strevalix::log::kv("node_id", opened->node_id));
        return;
    }
    worker.wait_for_stop();
    SX_DEBUG(kTarget, "ScreenCast portal session released",
             strevalix::log::kv("node_id", opened->node_id));
}

}  // namespace strevalix_host::vdisplay::portal
