// Mutter's GetCurrentState reply as the host decodes it. The input is a
// small program that writes a message on a private bus: the reply's own
// shape with arbitrary values, any type inside the variants, and at the top
// level a value of another type, a missing value or one too many. Besides
// never crashing: a decoded state written back in the reply's shape decodes
// to the same state, and the helpers that pick the new monitor and its mode
// give their documented answers for whatever came out.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "vdisplay/linux/mutter_config.hpp"

// Builds a D-Bus message from the input, has the host decode it, and checks the result in two
// ways: through the helpers, and by writing it out and decoding it again. The input's bytes choose
// both the types and the values while a recursive writer walks a type signature. The second
// message is written from fixed C++ types instead, so it does not depend on that writer. A message
// must be filled, sealed and rewound, in that order, before it is decoded. The bus connection is
// the only state shared between runs.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace mutter = strevalix_host::vdisplay::mutter;

// A dbus-daemon of our own for the life of the process: messages can only
// be made on a connected bus. Nothing is ever sent on it.
class PrivateBus {
  public:
    // The steps depend on each other: the daemon needs its configuration file, the connection
    // needs the daemon's socket, and the proxy needs the connection. A failed step aborts or
    // throws.
    PrivateBus() {
        char tmpl[] = "/tmp/sx-fuzz-bus-XXXXXX";
        if (!::mkdtemp(tmpl)) fail("no temporary directory");
        dir_ = tmpl;
        const std::string address = "unix:path=" + (dir_ / "bus").string();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the daemon reads it.
        std::ofstream(dir_ / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
               "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>"
            << address
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy></busconfig>\n";
        // Kept in a named string because argv points into it until the daemon has been spawned.
        const std::string config = "--config-file=" + (dir_ / "bus.conf").string();
        char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>(config.c_str()),
                        const_cast<char*>("--nofork"), const_cast<char*>("--nopidfile"), nullptr};
        posix_spawn_file_actions_t quiet;
        ::posix_spawn_file_actions_init(&quiet);
        ::posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        const int spawned = ::posix_spawnp(&pid_, "dbus-daemon", &quiet, nullptr, argv, environ);
        ::posix_spawn_file_actions_destroy(&quiet);
        if (spawned != 0) fail("dbus-daemon could not be started");
        // Waits for the socket to appear, for at most 1000 times 10 ms, about 10 seconds. After
        // that the connection is tried anyway.
        for (int i = 0; i < 1000 && !fs::exists(dir_ / "bus"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        connection_ = sdbus::createSessionBusConnectionWithAddress(address);
        proxy_ = sdbus::createProxy(*connection_, std::string(mutter::kDisplayConfigName),
                                    std::string(mutter::kDisplayConfigPath));
    }
    ~PrivateBus() {
        // The proxy uses the connection, so it goes first. The daemon is then stopped and waited
        // for, so that no zombie is left and its directory is no longer in use when it is removed.
        proxy_.reset();
        connection_.reset();
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // A copy would stop the same daemon and remove the same directory a second time.
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Gives a new, empty method call to write into. A call serves as well as a reply here, because
    // only the message body is written and decoded.
    sdbus::MethodCall message() {
        return proxy_->createMethodCall(std::string(mutter::kDisplayConfigInterface),
                                        "GetCurrentState");
    }

  private:
    [[noreturn]] static void fail(const char* why) {
        std::fprintf(stderr, "fuzz_mutter_state: %s\n", why);
        std::abort();
    }

    fs::path dir_;
    // Stays -1 until the daemon is started. The destructor signals only a positive id, since kill
    // takes 0 and negative ids to mean groups of processes.
    pid_t pid_ = -1;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> proxy_;
};

// Starts the daemon on first use, and later runs share it; the static object's destructor stops it
// at a normal exit.
PrivateBus& bus() {
    static PrivateBus b;
    return b;
}

// Hands out the input front to back and never runs dry: past the end it gives zeros, so any input,
// even an empty one, describes a complete message.
class Input {
  public:
    explicit Input(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    // The zeros after the end also bring the writer to a stop, since they give empty arrays, empty
    // strings and variants that hold a plain bool.
    std::uint8_t byte() { return pos_ < bytes_.size() ? bytes_[pos_++] : 0; }
    template <class T>
    T value() {
        // The bytes are taken in the machine's own order, so 01 00 00 00 is the int 1 on a
        // little-endian machine. For a double any bit pattern can come out, NaN and infinity
        // included.
        std::uint8_t raw[sizeof(T)] = {};
        for (auto& b : raw) b = byte();
        return std::bit_cast<T>(raw);
    }
    std::string text() {
        // Gives 0 to 23 characters: a length byte of 25 means one character. The bytes need not be
        // valid UTF-8.
        const std::size_t n = byte() % 24;
        std::string s;
        for (std::size_t i = 0; i < n; ++i) {
            char c = static_cast<char>(byte());
            s.push_back(c == '\0' ? 'x' : c);  // D-Bus strings hold no NUL
        }
        return s;
    }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// The first complete type of SIG and what follows it.
std::size_t complete_type_end(std::string_view sig, std::size_t at = 0) {
    // Needs a well-formed signature and an index inside it, as nothing here checks for the end. In
    // "a(ii)u" from 0, the array moves on to the bracket at 1, the two ints take 2 and 3, the
    // closing bracket is at 4, and the result is 5.
    const char c = sig[at];
    if (c == 'a') return complete_type_end(sig, at + 1);
    if (c != '(' && c != '{') return at + 1;
    const char close = c == '(' ? ')' : '}';
    std::size_t i = at + 1;
    while (sig[i] != close) i = complete_type_end(sig, i);
    return i + 1;
}

// Splits a signature into its complete types, so "ua{sv}" gives "u" and "a{sv}". The pieces are
// views into the given signature, which must outlive them.
std::vector<std::string_view> split_types(std::string_view sig) {
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < sig.size();) {
        const std::size_t end = complete_type_end(sig, i);
        out.push_back(sig.substr(i, end - i));
        i = end;
    }
    return out;
}

// Indexed by an input byte modulo 13, so changing the order or adding an entry changes what
// existing inputs mean.
constexpr std::string_view kVariantTypes[] = {"b",  "i",     "u",    "d", "s", "y", "x",
                                              "as", "a{sv}", "(ii)", "o", "g", "v"};
// The four values in wire order: serial, monitors, logical monitors and properties. The types in
// write_state spell out the same shape and must change together with this.
constexpr std::string_view kReply[] = {"u", "a((ssss)a(siiddada{sv})a{sv})", "a(iiduba(ssss)a{sv})",
                                       "a{sv}"};

void write(sdbus::Message& m, std::string_view type, Input& in, int depth);

void write_basic(sdbus::Message& m, char type, Input& in) {
    switch (type) {
        case 'b':
            // The cast picks the D-Bus boolean; without it the int would be written as type "i".
            m << static_cast<bool>(in.byte() & 1);
            break;
        case 'y':
            m << in.byte();
            break;
        case 'i':
            m << in.value<std::int32_t>();
            break;
        case 'u':
            m << in.value<std::uint32_t>();
            break;
        case 'x':
            m << in.value<std::int64_t>();
            break;
        case 'd':
            m << in.value<double>();
            break;
        case 'o':
            // An object path has a strict syntax that free text would rarely meet, so the input
            // picks only the number, from /o0 to /o255.
            m << sdbus::ObjectPath("/o" + std::to_string(in.byte()));
            break;
        case 'g':
            m << sdbus::Signature("ai");
            break;
        default:
            m << in.text();
            break;
    }
}

// Writes one complete type by recursion. Two rules on depth keep it finite whatever the input
// says: deep arrays are empty, and deep variants hold no further variant.
void write(sdbus::Message& m, std::string_view type, Input& in, int depth) {
    switch (type[0]) {
        case 'a': {
            const std::string_view elem = type.substr(1);
            m.openContainer(std::string(elem));
            // Up to three elements, or none below depth 4, where no count byte is taken from the
            // input either. The container is still opened and closed, so the type stays whole.
            const int n = depth > 4 ? 0 : in.byte() % 4;
            for (int i = 0; i < n; ++i) write(m, elem, in, depth + 1);
            m.closeContainer();
            return;
        }
        case '(': {
            // Drops the outer brackets, as openStruct takes only the member types: "(ii)" becomes
            // "ii".
            const std::string_view inner = type.substr(1, type.size() - 2);
            m.openStruct(std::string(inner));
            for (auto t : split_types(inner)) write(m, t, in, depth + 1);
            m.closeStruct();
            return;
        }
        case '{': {
            const std::string_view inner = type.substr(1, type.size() - 2);
            m.openDictEntry(std::string(inner));
            for (auto t : split_types(inner)) write(m, t, in, depth + 1);
            m.closeDictEntry();
            return;
        }
        case 'v': {
            std::string_view inner = kVariantTypes[in.byte() % std::size(kVariantTypes)];
            // Ends a chain of variants inside variants. The other containers in the table need no
            // such rule: "(ii)" is flat, and the arrays come out empty at this depth.
            if (depth > 4 && inner == "v") inner = "s";
            m.openVariant(std::string(inner));
            write(m, inner, in, depth + 1);
            m.closeVariant();
            return;
        }
        default:
            write_basic(m, type[0], in);
            return;
    }
}

// Writes the reply's four values; now and then one of another type in
// their place, the rest left out, or one more at the end.
void write_reply(sdbus::Message& m, Input& in) {
    for (std::string_view type : kReply) {
        // One byte is taken before each value, and anything but 0xFE and 0xFF keeps the expected
        // type. The bytes FF 01 put an "i" in its place, as that is entry 1 of the table.
        const std::uint8_t op = in.byte();
        if (op == 0xFE) return;  // ends early
        if (op == 0xFF) type = kVariantTypes[in.byte() % std::size(kVariantTypes)];
        write(m, type, in, 0);
    }
    if (in.byte() == 0xFF) write(m, "s", in, 0);
}

// Writes a decoded state in the reply's shape. The template arguments fix the signature, so the
// order of fields in each struct must be the wire order: a mode, for example, is "siiddada{sv}".
void write_state(sdbus::Message& m, const mutter::DisplayState& s) {
    using WireSpec = sdbus::Struct<std::string, std::string, std::string, std::string>;
    using WireMode = sdbus::Struct<std::string, std::int32_t, std::int32_t, double, double,
                                   std::vector<double>, mutter::VariantMap>;
    using WireMonitor = sdbus::Struct<WireSpec, std::vector<WireMode>, mutter::VariantMap>;
    using WireLogical = sdbus::Struct<std::int32_t, std::int32_t, double, std::uint32_t, bool,
                                      std::vector<WireSpec>, mutter::VariantMap>;
    auto spec = [](const mutter::MonitorSpec& p) {
        return WireSpec(p.connector, p.vendor, p.product, p.serial);
    };
    std::vector<WireMonitor> monitors;
    for (const auto& mon : s.monitors) {
        std::vector<WireMode> modes;
        for (const auto& md : mon.modes) {
            modes.emplace_back(md.id, md.width, md.height, md.refresh_rate, md.preferred_scale,
                               md.supported_scales, md.properties);
        }
        monitors.emplace_back(spec(mon.spec), modes, mon.properties);
    }
    std::vector<WireLogical> logical;
    for (const auto& l : s.logical_monitors) {
        std::vector<WireSpec> specs;
        for (const auto& p : l.monitors) specs.push_back(spec(p));
        logical.emplace_back(l.x, l.y, l.scale, l.transform, l.primary, specs, l.properties);
    }
    m << s.serial << monitors << logical << s.properties;
}

// Compares bits because a NaN from the input is unequal to itself and would look like a change; it
// also tells 0.0 from -0.0.
bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Compares the keys and the type inside each variant, but not the values. Both maps are walked in
// step, which relies on their giving equal keys in the same order.
bool same_map(const mutter::VariantMap& a, const mutter::VariantMap& b) {
    // Must come first: the loop tests only the first iterator for the end.
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia->first != ib->first) return false;
        if (ia->second.peekValueType() != ib->second.peekValueType()) return false;
    }
    return true;
}

bool same_spec(const mutter::MonitorSpec& a, const mutter::MonitorSpec& b) {
    return a.connector == b.connector && a.vendor == b.vendor && a.product == b.product &&
           a.serial == b.serial;
}

// Compares two states field by field and in order. Each pair of lists is compared by size before
// it is indexed, since the loops take their bounds from the first state only.
bool same_state(const mutter::DisplayState& a, const mutter::DisplayState& b) {
    if (a.serial != b.serial || !same_map(a.properties, b.properties)) return false;
    if (a.monitors.size() != b.monitors.size()) return false;
    for (std::size_t i = 0; i < a.monitors.size(); ++i) {
        const auto &x = a.monitors[i], &y = b.monitors[i];
        if (!same_spec(x.spec, y.spec) || !same_map(x.properties, y.properties)) return false;
        if (x.modes.size() != y.modes.size()) return false;
        for (std::size_t j = 0; j < x.modes.size(); ++j) {
            const auto &p = x.modes[j], &q = y.modes[j];
            if (p.id != q.id || p.width != q.width || p.height != q.height ||
                !same_bits(p.refresh_rate, q.refresh_rate) ||
                !same_bits(p.preferred_scale, q.preferred_scale) ||
                p.supported_scales.size() != q.supported_scales.size() ||
                !same_map(p.properties, q.properties)) {
                return false;
            }
            for (std::size_t k = 0; k < p.supported_scales.size(); ++k) {
                if (!same_bits(p.supported_scales[k], q.supported_scales[k])) return false;
            }
        }
    }
    if (a.logical_monitors.size() != b.logical_monitors.size()) return false;
    for (std::size_t i = 0; i < a.logical_monitors.size(); ++i) {
        const auto &x = a.logical_monitors[i], &y = b.logical_monitors[i];
        if (x.x != y.x || x.y != y.y || !same_bits(x.scale, y.scale) ||
            x.transform != y.transform || x.primary != y.primary ||
            x.monitors.size() != y.monitors.size() || !same_map(x.properties, y.properties)) {
            return false;
        }
        for (std::size_t j = 0; j < x.monitors.size(); ++j) {
            if (!same_spec(x.monitors[j], y.monitors[j])) return false;
        }
    }
    return true;
}

void check_helpers(const mutter::DisplayState& state) {
    const mutter::DisplayState none;
    const auto* first = mutter::find_new_monitor(none, state);
    // Compared with a state that has no monitors, every monitor is new, so the first one is
    // expected, or null if there is none.
    if (first != (state.monitors.empty() ? nullptr : &state.monitors.front())) __builtin_trap();
    // Compared with itself, a state has nothing new, even if the input gave several monitors the
    // same names.
    if (!state.monitors.empty() && mutter::find_new_monitor(state, state) != nullptr) {
        __builtin_trap();
    }
    for (const auto& mon : state.monitors) {
        for (const auto& mode : mon.modes) {
            (void)mutter::mode_flag(mode.properties, "is-current");
            (void)mutter::mode_flag(mode.properties, "is-preferred");
        }
        const strevalix::Mode want{1920, 1080, 60};
        // Null is expected exactly when the monitor has no modes. If there are modes but none fits
        // 1920x1080 at 60, one of them must still be chosen.
        if ((mutter::choose_mode(mon, want) == nullptr) != mon.modes.empty()) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in({data, size});
    auto message = bus().message();
    try {
        write_reply(message, in);
    } catch (const sdbus::Error&) {
        // Such a value never reaches the decoder, so there is nothing to check.
        return 0;  // a value the message itself refuses
    }
    // A message can be read only once it is sealed, and rewinding with true puts the read position
    // at the start of the whole message, not of the current container.
    message.seal();
    message.rewind(true);
    mutter::DisplayState state;
    try {
        state = mutter::decode_state(message);
    } catch (const sdbus::Error&) {
        // Throwing sdbus::Error is how the decoder may refuse a reply of the wrong shape. Any
        // other exception leaves this function and counts as a crash.
        return 0;
    }
    check_helpers(state);

    auto again = bus().message();
    write_state(again, state);
    again.seal();
    again.rewind(true);
    // Writing and decoding again stand outside any try block: a state that has been decoded once
    // must be accepted again, so a refusal here ends the run as a crash.
    if (!same_state(mutter::decode_state(again), state)) __builtin_trap();
    return 0;
}
