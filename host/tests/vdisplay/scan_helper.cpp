// Prints what the live-session scan finds for the calling user, one
// "key=value" line each ("-" for an absent value), then the compositor the
// detection picks without an override.
#include <cstdio>
#include <string>

#include "vdisplay/compositor.hpp"
#include "vdisplay/session_scan.hpp"

using namespace strevalix_host::vdisplay;

int main() {
    const ActiveSession s = detect_active_session();
    std::printf("kind=%s\n", s.kind ? std::string(session_kind_name(*s.kind)).c_str() : "-");
    std::printf("runtime_dir=%s\n", s.runtime_dir.c_str());
    std::printf("bus=%s\n", s.bus_address.c_str());
    std::printf("wayland=%s\n", s.wayland_display ? s.wayland_display->c_str() : "-");
    std::printf("desktop=%s\n", s.desktop ? s.desktop->c_str() : "-");
    auto c = detect_with(std::nullopt, [] { return detect_active_session().kind; });
    if (c) {
        std::printf("detect=%s\n", std::string(compositor_name(*c)).c_str());
    } else {
        std::printf("detect_error=%s\n", c.error().message().c_str());
    }
    return 0;
}
