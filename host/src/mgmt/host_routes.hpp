// GET /api/v1/host (the host's identity, versions, codecs and ports) and
// GET /api/v1/compositors (the compositor back-ends, which are usable now
// and which one an unspecified request gets).
#pragma once

#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "http/http.hpp"
#include "mgmt/documented_router.hpp"
#include "mgmt/state.hpp"
#include "vdisplay/compositor.hpp"

namespace strevalix_host::mgmt {

// 200 HostInfo: the host record of the shared AppState, the fixed versions,
// codecs and GameStream ports, and the management port.
http::Response get_host_info(const MgmtState& state);

// The four AvailableCompositor entries (kwin, gamescope, mutter, wlroots)
// for what detection found usable and what it resolved (nothing when the
// resolution failed).
Json compositor_entries(std::span<const vdisplay::Compositor> usable,
                        std::optional<vdisplay::Compositor> resolved);

// 200 with compositor_entries of a fresh detection, run on the blocking
// pool (a probe may start a program).
boost::asio::awaitable<http::Response> list_compositors();

Registration host_info_registration();
Registration compositors_registration();

}  // namespace strevalix_host::mgmt
