/*
 * Checks the pairing state in memory: how PINs and device names are made, how a PIN window opens
 * and closes, how paired clients are stored, and which pairing requests stay listed. Most tests
 * build a store on a temporary file with a hand-moved clock, act on it, and read the outcome back
 * through its status, clients or pending list. Expiry is judged against that clock when the store
 * is asked, so a test moves the clock first and then queries. Request ids are handed out in
 * ascending order from 0, which lets the eviction tests name the survivors by id.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "env_guard.hpp"
#include "native_pairing/native_pairing.hpp"

using namespace strevalix_host::native_pairing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using boost::asio::ip::make_address;

namespace {

// A monotonic clock the test moves by hand.
struct FakeClock {
    // Shared with the functions made by fn(), so that advancing the clock reaches a store that was
    // built earlier.
    std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(1000h).count());
    NowFn fn() const {
        // Copies the pointer rather than capturing this, so the returned function stays valid
        // without the FakeClock object.
        auto p = ns;
        return [p] { return MonoClock::time_point(std::chrono::nanoseconds(p->load())); };
    }
    void advance(MonoClock::duration d) {
        ns->fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    }
};

// Lower-case hex padded to 64 digits: fp(10) ends in "0a".
std::string fp(int i) {
    return fmt::format("{:064x}", i);
}

// The order of the members matters: p is initialized from dir and clock, so both must come before
// it, and they are destroyed after it.
struct Store {
    sxtest::TempDir dir;
    FakeClock clock;
    std::shared_ptr<NativePairing> p =
        NativePairing::load_with(dir.path() / "paired.json", std::nullopt, false, clock.fn());
};

// The ids in list order. Asking for the list also leaves out requests whose time is up.
std::vector<std::uint32_t> ids(NativePairing& p) {
    std::vector<std::uint32_t> out;
    for (const auto& r : p.pending()) out.push_back(r.id);
    return out;
}

}  // namespace

// With 20000 draws a leading digit's count has a standard deviation of about 42, so the band of
// 300 either way is some seven deviations wide and chance failures are negligible. Drawing 20000
// times from 10000 values should give about 8650 different PINs, well above the 8000 asked for.
TEST(RandomPin, FourDigitsUniformlySpread) {
    std::array<int, 10> first_digit{};
    std::set<std::string> seen;
    for (int i = 0; i < 20000; ++i) {
        const std::string pin = random_pin();
        ASSERT_EQ(pin.size(), 4u) << pin;
        // Also keeps the index into first_digit between 0 and 9.
        for (char c : pin) ASSERT_TRUE(c >= '0' && c <= '9') << pin;
        ++first_digit[static_cast<std::size_t>(pin[0] - '0')];
        seen.insert(pin);
    }
    // Each leading digit (zero included) is expected 2000 times; a biased or
    // unpadded generator falls far outside this band.
    for (int n : first_digit) {
        EXPECT_GT(n, 1700);
        EXPECT_LT(n, 2300);
    }
    EXPECT_GT(seen.size(), 8000u);
}

// Controls and direction marks are dropped, runs of white space become one space, and the ends are
// trimmed. Tab and LF count as white space, while CR and U+0085 vanish without splitting a word.
// The result is cut to 64 bytes at a character boundary: 63 letters plus a two-byte é would be 65,
// so the é goes as a whole. Trimming has to follow the cut too, because 63 letters and a space
// fill the 64 bytes exactly. A name with nothing left falls back to "device" and the start of the
// fingerprint.
TEST(SanitizeDeviceName, Rules) {
    const std::string fpx = "ABCDEF0123456789";
    struct Case {
        const char* what;
        std::string in;
        std::string want;
    } cases[] = {
        {"controls and marks", "\tAlpha\r\n  Beta\u200E Gamma ", "Alpha Beta Gamma"},
        {"CR between letters vanishes, LF splits", "a\rb\nc", "ab c"},
        {"bidi and format marks", "\u202Ex\u2066y\u2069\u061Cz\uFEFF\u200F", "xyz"},
        {"C1 controls and DEL", "a\u0085b\u007Fc\u009Fd", "abcd"},
        {"zero-width space stays", "a\u200Bb", "a\u200Bb"},
        {"unicode white space collapses", "a\u3000\u00A0b\u2003 c", "a b c"},
        {"empty", "", "device ABCDEF01"},
        {"controls only", "\r\x01\u200E\u0085", "device ABCDEF01"},
        {"spaces only", " \t\n ", "device ABCDEF01"},
        {"63 letters and a two-byte char", std::string(63, 'x') + "é", std::string(63, 'x')},
        {"70 letters", std::string(70, 'y'), std::string(64, 'y')},
        {"cut leaves a trailing space", std::string(63, 'z') + " tail", std::string(63, 'z')},
        {"multibyte kept whole", "Téléphone de Zoë", "Téléphone de Zoë"},
        {"invalid UTF-8 replaced",
         "a\xff"
         "b",
         "a\uFFFDb"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_device_name(c.in, fpx), c.want) << c.what;
    // A fingerprint shorter than eight characters is used whole.
    EXPECT_EQ(sanitize_device_name("", "abc"), "device abc");
    // The eight are characters, not bytes; cutting at eight bytes would leave four é.
    EXPECT_EQ(sanitize_device_name("", "ééééééééé"), "device éééééééé");
}

// The lifetime is clamped to 15 to 600 seconds and is 120 when none is given.
TEST(PinWindow, ArmClampsBindingAndLazyExpiry) {
    struct Case {
        std::optional<std::uint32_t> ttl;
        std::uint64_t secs;
    } cases[] = {{5, 15}, {15, 15}, {300, 300}, {600, 600}, {10000, 600}, {std::nullopt, 120}};
    for (const auto& c : cases) {
        Store s;
        const std::string pin = s.p->arm(c.ttl, std::nullopt);
        auto st = s.p->status();
        EXPECT_TRUE(st.armed);
        EXPECT_EQ(st.pin, pin);
        EXPECT_EQ(st.expires_in_secs, c.secs);
        // Just before the end the window still serves; at the end it closes.
        s.clock.advance(std::chrono::seconds(c.secs) - 1ns);
        // One nanosecond remains and whole seconds are rounded down, so 0 here still means armed;
        // a closed window has no value at all.
        EXPECT_EQ(s.p->status().expires_in_secs, 0u);
        EXPECT_EQ(s.p->pin_for_attempt(fp(1)).kind, PinAttemptKind::Pin);
        // Now exactly at the end, which no longer belongs to the window.
        s.clock.advance(1ns);
        EXPECT_EQ(s.p->pin_for_attempt(fp(1)).kind, PinAttemptKind::NotArmed);
        st = s.p->status();
        EXPECT_FALSE(st.armed);
        EXPECT_FALSE(st.pin);
        EXPECT_FALSE(st.expires_in_secs);
    }

    Store s;
    // The bound fingerprint is trimmed and compared without case, so the 64 small letters below
    // match it.
    s.p->arm(60, "  " + std::string(64, 'A') + "\t");
    EXPECT_EQ(s.p->pin_for_attempt(fp(9)).kind, PinAttemptKind::OtherDevice);
    auto ok = s.p->pin_for_attempt(std::string(64, 'a'));
    EXPECT_EQ(ok.kind, PinAttemptKind::Pin);
    EXPECT_EQ(ok.pin, *s.p->status().pin);  // not consumed by an attempt
    EXPECT_EQ(s.p->pin_for_attempt(std::string(64, 'A')).kind, PinAttemptKind::Pin);

    // Blank fingerprint: unbound. Every arm mints a new window.
    s.p->arm(60, "   ");
    EXPECT_EQ(s.p->pin_for_attempt(fp(9)).kind, PinAttemptKind::Pin);
    s.p->disarm();
    EXPECT_EQ(s.p->pin_for_attempt(fp(9)).kind, PinAttemptKind::NotArmed);
    EXPECT_FALSE(s.p->status().armed);
}

// A window opened at load has no end, so its status is armed without a remaining time.
TEST(PinWindow, StartupWindowNeverExpires) {
    sxtest::TempDir dir;
    FakeClock clock;
    auto p = NativePairing::load_with(dir.path() / "p.json", std::string("0420"), true, clock.fn());
    clock.advance(24h * 365);
    auto st = p->status();
    EXPECT_TRUE(st.armed);
    EXPECT_EQ(st.pin, "0420");
    EXPECT_FALSE(st.expires_in_secs);
    EXPECT_EQ(p->pin_for_attempt(fp(3)).pin, "0420");

    // No PIN given: one is drawn at random.
    auto random = NativePairing::load_with(dir.path() / "p.json", std::nullopt, true);
    EXPECT_EQ(random->status().pin->size(), 4u);
    // A given PIN does not open a window by itself; the flag does.
    auto closed = NativePairing::load_with(dir.path() / "p.json", std::string("1111"), false);
    EXPECT_FALSE(closed->status().armed);
    EXPECT_EQ(closed->pin_for_attempt(fp(3)).kind, PinAttemptKind::NotArmed);
}

// Adding a known fingerprint in another case replaces the entry: the new one goes to the end with
// the new name and spelling, and the count stays at two.
TEST(TrustStore, AddReplacesIgnoringCaseAndCounts) {
    Store s;
    const std::string lower = fp(0xabc);
    std::string upper = lower;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    ASSERT_TRUE(s.p->add("First", lower));
    ASSERT_TRUE(s.p->add("Other", fp(2)));
    ASSERT_TRUE(s.p->add("  Second\tname ", upper));
    EXPECT_EQ(s.p->clients(),
              (std::vector<PairedClient>{{"Other", fp(2)}, {"Second name", upper}}));
    EXPECT_TRUE(s.p->is_paired(lower));
    EXPECT_EQ(s.p->status().paired_clients, 2u);
    // Two answers in one: the outer tells whether the change could be saved, the inner whether
    // there was such a client.
    auto r = s.p->remove(lower);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    EXPECT_FALSE(s.p->is_paired(upper));
    EXPECT_EQ(read_trust_store(s.p->trust_store_path()), s.p->clients());
}

TEST(Knocks, RepeatKnockExpiryAndDeny) {
    Store s;
    const auto a = make_address("192.0.2.1");
    s.p->note_pending("Deck", fp(1), std::nullopt);
    s.p->note_pending("Phone", fp(2), a);
    // Parking shields this request, id 0, from the eviction further down.
    s.p->set_parked(fp(1), true);
    s.clock.advance(30s);
    // Same device again, other letter case: same id and place, new name and
    // time, address filled in because none was known.
    std::string upper = fp(1);
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    s.p->note_pending("Deck \x01 2", upper, make_address("::1"));
    auto list = s.p->pending();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, 0u);
    EXPECT_EQ(list[0].name, "Deck 2");
    EXPECT_EQ(list[0].fingerprint, fp(1));
    EXPECT_EQ(list[0].age_secs, 0u);
    EXPECT_EQ(list[1].age_secs, 30u);
    EXPECT_EQ(s.p->pending_by_id(1), std::make_pair(std::string("Phone"), fp(2)));
    EXPECT_FALSE(s.p->pending_by_id(7));

    // The request keeps its address once known: a fifth knock from ::1
    // counts it.
    for (int i = 10; i < 13; ++i) s.p->note_pending("x", fp(i), make_address("::1"));
    EXPECT_EQ(s.p->pending().size(), 5u);
    s.p->note_pending("y", fp(13), make_address("::1"));  // evicts the oldest unparked of ::1
    EXPECT_EQ(ids(*s.p), (std::vector<std::uint32_t>{0, 1, 3, 4, 5}));

    // 599 s after its knock a request is listed, at 600 s it is gone.
    s.clock.advance(569s);  // Phone: 599 s, the rest: 569 s
    EXPECT_EQ(s.p->pending().size(), 5u);
    // Id 0 is as old as Phone by its first knock but stays, because its age runs from the second
    // one.
    s.clock.advance(1s);
    EXPECT_EQ(ids(*s.p), (std::vector<std::uint32_t>{0, 3, 4, 5}));

    // Id 1 has just expired, so there is nothing to deny.
    EXPECT_FALSE(s.p->deny(1));
    EXPECT_TRUE(s.p->deny(4));
    EXPECT_EQ(ids(*s.p), (std::vector<std::uint32_t>{0, 3, 5}));
    // Pairing a device drops its request.
    ASSERT_TRUE(s.p->add("Deck", fp(1)));
    EXPECT_EQ(ids(*s.p), (std::vector<std::uint32_t>{3, 5}));
}

TEST(Knocks, EvictionOrder) {
    {
        // Per address: the oldest unparked goes; with all parked, the oldest.
        Store s;
        const auto a = make_address("10.0.0.9");
        for (int i = 0; i < 4; ++i) {
            s.p->note_pending("d", fp(i), a);
            s.clock.advance(1s);
        }
        // Takes id 4 under another address. It stays through both evictions below, even when it is
        // the one unparked request left.
        s.p->note_pending("other", fp(50), make_address("10.0.0.10"));
        s.p->set_parked(fp(0), true);
        // Id 0 is the oldest but parked, so id 1 has to make room for id 5.
        s.p->note_pending("d", fp(4), a);
        EXPECT_EQ(ids(*s.p), (std::vector<std::uint32_t>{0, 2, 3, 4, 5}));
        for (int i : {2, 3, 4}) s.p->set_parked(fp(i), true);
        // All four requests of this address are parked now. The newcomer still gets in, as id 6,
        // and the oldest, id 0, goes.
        s.p->note_pending("d", fp(5), a);
        EXPECT_EQ(ids(*s.p), (std::vector<std::uint32_t>{2, 3, 4, 5, 6}));
    }
    {
        // The whole list: the 33rd device evicts the oldest unparked one;
        // knock times, not list positions, decide.
        Store s;
        for (int i = 0; i < 32; ++i) {
            // Requests without an address are not held to the limit of four, so all 32 are kept.
            s.p->note_pending("d", fp(i), std::nullopt);
            s.clock.advance(1s);
        }
        s.p->set_parked(fp(0), true);
        s.p->note_pending("d", fp(1), std::nullopt);  // refreshes #1: now the newest
        s.p->note_pending("d", fp(100), std::nullopt);
        auto got = ids(*s.p);
        ASSERT_EQ(got.size(), 32u);
        EXPECT_EQ(got[0], 0u);
        EXPECT_EQ(got[1], 1u);
        EXPECT_EQ(got[2], 3u);  // #2 was the oldest unparked
        EXPECT_EQ(got.back(), 32u);
    }
}
