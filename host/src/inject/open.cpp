/*
 * Turns a back-end choice into an opened injector. open dispatches on the enum and passes on the
 * result of the chosen injector's own factory. Both EI back-ends share LibeiInjector and differ
 * only in the source they give it, which libei_source_kind decides for the desktop case.
 */
#include "inject/open.hpp"

#include "config.hpp"
#include "inject/linux/kwin_fake_injector.hpp"
#include "inject/linux/libei_injector.hpp"
#include "inject/linux/wlroots_injector.hpp"
#include "util/text.hpp"
#include "vdisplay/linux/gamescope_paths.hpp"
#include "vdisplay/session_env.hpp"

namespace strevalix_host::inject {

// The compositor word is checked first, so " Mutter " selects Mutter on any desktop. Another word
// does not rule Mutter out: the desktop list is still searched, and "ubuntu:GNOME" matches.
ei::EisSource::Kind libei_source_kind(const std::optional<std::string>& compositor_word,
                                      const std::optional<std::string>& desktop) {
    if (compositor_word && text::ascii_lower(text::trim(*compositor_word)) == "mutter") {
        return ei::EisSource::Kind::Mutter;
    }
    // A missing list or one that is not valid UTF-8 counts as empty and so leads to the portal.
    std::string d = desktop && text::is_valid_utf8(*desktop) ? *desktop : std::string();
    if (text::ascii_upper(d).find("GNOME") != std::string::npos) {
        return ei::EisSource::Kind::Mutter;
    }
    return ei::EisSource::Kind::Portal;
}

Result<InjectorPtr> open(Backend backend, const std::filesystem::path& eis_relay) {
    switch (backend) {
        case Backend::WlrVirtual:
            return WlrootsInjector::open();
        case Backend::KwinFakeInput:
            return KwinFakeInjector::open();
        case Backend::Libei:
            return LibeiInjector::open_with(
                libei_source_kind(CFG->compositor, vdisplay::session_var("XDG_CURRENT_DESKTOP")) ==
                        ei::EisSource::Kind::Mutter
                    ? ei::EisSource::mutter()
                    : ei::EisSource::portal());
        case Backend::GamescopeEi:
            // The only case that uses eis_relay; the other back-ends ignore it.
            return LibeiInjector::open_with(ei::EisSource::socket_file(
                eis_relay.empty() ? vdisplay::gamescope::ei_socket_file() : eis_relay));
        case Backend::Uinput:
            return errf("injection backend {} not implemented", backend);
        case Backend::SendInput:
            return err("SendInput injection requires Windows");
    }
    // Reached only by a value that matches none of the enumerators above.
    return errf("injection backend {} not implemented", backend);
}

}  // namespace strevalix_host::inject
