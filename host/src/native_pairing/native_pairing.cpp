/*
 * Keeps the list of paired native clients, the PIN window through which a device may pair, and the
 * queue of devices that knocked and await approval. A knock enters through note_pending; add or
 * deny settles it, and a connection parked in wait_for_decision is woken through decisions_ and
 * looks at the state again. Window, client list and queue have separate mutexes, and a fourth
 * serialises saves. No timer runs here: an expired window or request is dropped when a method next
 * looks at it.
 */
#include "native_pairing/native_pairing.hpp"

#include <sys/random.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "strevalix/fingerprint.hpp"
#include "strevalix/log.hpp"
#include "util/atomic_file.hpp"
#include "util/config_files.hpp"
#include "util/text.hpp"

namespace strevalix_host::native_pairing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPairingLogTarget = "strevalix_host::native_pairing";

using strevalix::quic::fingerprints_equal;

// The bytes are overwritten first because clear() just sets the length to zero and leaves the old
// text in the buffer. OPENSSL_cleanse is a write the optimiser does not remove.
void wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

void wipe(std::optional<std::string>& s) {
    if (s) wipe(*s);
    s.reset();
}

// Decodes UTF-8 into code points; malformed sequences become U+FFFD.
std::vector<UChar32> decode_utf8(std::string_view s) {
    std::vector<UChar32> out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    // U8_NEXT works with 32-bit signed indexes, so input beyond INT32_MAX bytes is ignored rather
    // than letting the length turn negative.
    const int32_t len = static_cast<int32_t>(std::min<std::size_t>(s.size(), INT32_MAX));
    int32_t i = 0;
    while (i < len) {
        UChar32 c;
        U8_NEXT(p, i, len, c);
        // U8_NEXT reports a malformed sequence as a negative value and still moves the index on,
        // so the loop always ends.
        out.push_back(c < 0 ? 0xFFFD : c);
    }
    return out;
}

// Writes one to four bytes. A value UTF-8 cannot encode, such as a surrogate, is written as
// U+FFFD, so the output stays well formed.
void append_utf8(std::string& out, UChar32 c) {
    uint8_t buf[4];
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(buf, n, 4, c, error);
    if (error) {
        n = 0;
        U8_APPEND_UNSAFE(buf, n, 0xFFFD);
    }
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Covers the control characters below 0x20, DEL with the C1 range, the bidirectional marks,
// embeddings and isolates, and the byte order mark. The bidirectional ones can reorder displayed
// text, so a name could look like a different one to whoever approves it.
bool dropped_char(UChar32 c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x061C ||
           c == 0xFEFF;
}

bool is_white_space(UChar32 c) {
    return u_isUWhiteSpace(c) != 0;
}

// Goes by Unicode white space, so a no-break space is trimmed too. Malformed input comes back as
// U+FFFD, which can make the result longer than the input: one bad byte becomes three.
std::string trim_white_space(std::string_view s) {
    auto cps = decode_utf8(s);
    std::size_t b = 0, e = cps.size();
    while (b < e && is_white_space(cps[b])) ++b;
    while (e > b && is_white_space(cps[e - 1])) --e;
    std::string out;
    for (std::size_t i = b; i < e; ++i) append_utf8(out, cps[i]);
    return out;
}

// Index of the request to evict among those matching `peer` (all when
// absent): the oldest unparked one, else the oldest of all that match.
std::optional<std::size_t> evict_index(const std::vector<PendingRequest>& reqs,
                                       const std::optional<boost::asio::ip::address>& peer) {
    auto matches = [&](const PendingRequest& r) { return !peer || (r.peer && *r.peer == *peer); };
    // The first pass skips parked requests, since a connection is waiting on those; the second
    // takes them as well. With a parked request last heard at 10 s and unparked ones at 20 s and
    // 30 s, the one at 20 s goes.
    for (bool only_unparked : {true, false}) {
        std::optional<std::size_t> best;
        for (std::size_t i = 0; i < reqs.size(); ++i) {
            const auto& r = reqs[i];
            if (!matches(r) || (only_unparked && r.parked)) continue;
            // The comparison is strict, so among equal times the request nearest the front is
            // chosen.
            if (!best || r.last_knock < reqs[*best].last_knock) best = i;
        }
        if (best) return best;
    }
    return std::nullopt;
}

}  // namespace

// An absent value takes the default, but an explicit 0 is raised to kMinPinTtlSecs: zero does not
// mean "no limit".
std::uint32_t effective_pin_ttl(std::optional<std::uint32_t> ttl_secs) {
    return ttl_secs ? std::clamp(*ttl_secs, kMinPinTtlSecs, kMaxPinTtlSecs) : kDefaultPinTtlSecs;
}

// A blank or absent fingerprint yields nothing, and the window is then open to any device.
// Otherwise the text is trimmed and its ASCII letters lowered before it is stored as the binding.
std::optional<std::string> window_binding(std::optional<std::string_view> fingerprint) {
    if (!fingerprint) return std::nullopt;
    std::string t = trim_white_space(*fingerprint);
    if (t.empty()) return std::nullopt;
    return text::ascii_lower(t);
}

std::string random_pin() {
    // 2^16 - (2^16 mod 10000) = 60000: values at or above it are redrawn so
    // every PIN is equally likely.
    for (;;) {
        std::uint16_t v = 0;
        auto* p = reinterpret_cast<unsigned char*>(&v);
        std::size_t got = 0;
        while (got < sizeof(v)) {
            const ssize_t n = ::getrandom(p + got, sizeof(v) - got, 0);
            // getrandom may return fewer bytes than asked or be interrupted by a signal, so the
            // loop goes on until both bytes are filled.
            if (n < 0) {
                if (errno == EINTR) continue;
                // The kernel's generator does not fail once seeded; stop
                // rather than hand out a predictable PIN.
                std::abort();
            }
            got += static_cast<std::size_t>(n);
        }
        // Zero padding keeps the PIN at four digits: 40007 gives 7, handed out as "0007".
        if (v < 60000) return fmt::format("{:04}", v % 10000);
    }
}

// The result is never empty and is what gets stored and shown for the device. For example, two
// spaces, "Bob", a tab, a line feed, "TV" and a space become "Bob TV".
std::string sanitize_device_name(std::string_view name, std::string_view fingerprint) {
    // 1. Tabs and line feeds become spaces; control and bidi/format marks go.
    std::vector<UChar32> kept;
    // Tabs and line feeds have to be turned into spaces before dropped_char is asked, as it would
    // remove them and join the words on either side.
    for (UChar32 c : decode_utf8(name)) {
        if (c == 0x09 || c == 0x0A) {
            kept.push_back(0x20);
        } else if (!dropped_char(c)) {
            kept.push_back(c);
        }
    }
    // 2. Collapse every run of white space to one space, trimming the ends.
    std::string joined;
    // A space is owed when a word ends and is written when the next word begins. Leading and
    // trailing white space therefore leaves nothing behind.
    bool in_word = false, need_space = false;
    for (UChar32 c : kept) {
        if (is_white_space(c)) {
            if (in_word) need_space = true;
            in_word = false;
            continue;
        }
        if (need_space) {
            joined.push_back(' ');
            need_space = false;
        }
        in_word = true;
        append_utf8(joined, c);
    }
    // 3. At most 64 bytes, cut on a character boundary.
    if (joined.size() > kMaxDeviceNameBytes) {
        // joined[cut] is the first byte to be dropped. While it is a continuation byte the cut
        // would split a character, so it moves back: with a three-byte character at bytes 63 to
        // 65, the cut goes from 64 to 63 and the whole character is left out.
        std::size_t cut = kMaxDeviceNameBytes;
        while (cut > 0 && (static_cast<unsigned char>(joined[cut]) & 0xC0) == 0x80) --cut;
        joined.resize(cut);
    }
    // 4. A cut may leave white space at the end.
    std::string out = trim_white_space(joined);
    // 5. Nothing left: name it after the fingerprint.
    if (out.empty()) {
        std::string prefix;
        auto cps = decode_utf8(fingerprint);
        // Takes eight characters at most, so a fingerprint starting "ab12cd34ef" gives "device
        // ab12cd34".
        for (std::size_t i = 0; i < cps.size() && i < 8; ++i) append_utf8(prefix, cps[i]);
        out = fmt::format("device {}", prefix);
    }
    return out;
}

// ---------------------------------------------------------------------------

NativePairing::NativePairing(TrustStore store, NowFn now)
    : now_(now ? std::move(now) : NowFn([] { return MonoClock::now(); })),
      store_(std::move(store)) {}

NativePairing::~NativePairing() {
    wipe(window_.pin);
}

std::shared_ptr<NativePairing> NativePairing::load_with(std::optional<std::filesystem::path> path,
                                                        std::optional<std::string> pin, bool armed,
                                                        NowFn now) {
    TrustStore store;
    store.path = path ? std::move(*path) : default_trust_store_path();
    TrustStoreRead read;
    if (store.path.has_parent_path()) {
        // The directory is checked before its file is trusted: in a
        // directory someone else controls, the list could be theirs.
        const fs::path dir = store.path.parent_path();
        // A refused directory marks the read as unusable, which also skips reading the file below.
        // The host still starts, with an empty list.
        if (auto refused = create_private_dir(dir)) {
            read.unusable = true;
            read.problem = refused.message();
        } else {
            // What writers killed before this start left behind.
            const std::string own = store.path.filename().string();
            (void)sweep_stale_temporaries(dir, [&](std::string_view name) {
                return name == own + ".tmp";  // an older writer's fixed temporary
            });
        }
    }
    if (!read.unusable) read = read_trust_store_file(store.path);
    store.clients = std::move(read.clients);
    const bool keep_aside = read.unusable;
    if (read.unusable) {
        SX_WARN(kPairingLogTarget,
                "native trust store could not be read; starting with no paired clients (the file "
                "is kept aside before it is next written)",
                strevalix::log::kv("path", store.path.string()),
                strevalix::log::kv("error", read.problem));
    }
    // The object has to be owned by a shared_ptr, because wait_for_decision calls
    // shared_from_this.
    std::shared_ptr<NativePairing> p(new NativePairing(std::move(store), std::move(now)));
    p->keep_aside_on_save_ = keep_aside;
    // A window opened at start gets no expiry, so it stays open until disarm closes it or arm
    // replaces it. A PIN given without armed is wiped unused.
    if (armed) {
        p->window_.pin = pin ? std::move(*pin) : random_pin();
    } else if (pin) {
        wipe(*pin);
    }
    return p;
}

// The caller holds window_mu_. An absent pin is what marks the window as closed; binding and
// expiry are cleared with it so that neither carries over to the next window.
void NativePairing::close_window(Armed& w) {
    wipe(w.pin);
    w.bound_fingerprint.reset();
    w.expires.reset();
}

// Replaces whatever window is open, so an earlier PIN stops working at once, as do its binding and
// its deadline. The PIN is drawn before the lock is taken, which keeps the random generator out of
// the locked section.
std::string NativePairing::arm(std::optional<std::uint32_t> ttl_secs,
                               std::optional<std::string_view> fingerprint) {
    const std::uint32_t ttl = effective_pin_ttl(ttl_secs);
    std::optional<std::string> bound = window_binding(fingerprint);
    std::string pin = random_pin();
    std::lock_guard lock(window_mu_);
    close_window(window_);
    window_.pin = pin;
    window_.bound_fingerprint = std::move(bound);
    window_.expires = now() + std::chrono::seconds(ttl);
    return pin;
}

void NativePairing::disarm() {
    std::lock_guard lock(window_mu_);
    close_window(window_);
}

// Hands out the PIN without using it up: the window stays open until it expires or is closed. A
// device other than the bound one gets OtherDevice and leaves the window untouched for the right
// one. The moment of expiry itself already counts as expired.
PinAttempt NativePairing::pin_for_attempt(std::string_view fingerprint) {
    std::lock_guard lock(window_mu_);
    if (window_.expires && now() >= *window_.expires) {
        close_window(window_);
        return {PinAttemptKind::NotArmed, {}};
    }
    if (!window_.pin) return {PinAttemptKind::NotArmed, {}};
    if (window_.bound_fingerprint && !fingerprints_equal(*window_.bound_fingerprint, fingerprint)) {
        return {PinAttemptKind::OtherDevice, {}};
    }
    return {PinAttemptKind::Pin, *window_.pin};
}

WindowStatus NativePairing::status() {
    WindowStatus st;
    std::lock_guard window_lock(window_mu_);
    // One clock reading serves both the expiry test and the remaining time. With two readings the
    // deadline could pass in between, and a negative difference would become a huge unsigned
    // number.
    const auto t = now();
    if (window_.expires && t >= *window_.expires) close_window(window_);
    st.armed = window_.pin.has_value();
    st.pin = window_.pin;
    if (window_.pin && window_.expires) {
        // Rounded down: 59.9 s left shows as 59, and during the last second the window is still
        // armed with 0 shown. A window without a deadline leaves this field unset.
        st.expires_in_secs = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(*window_.expires - t).count());
    }
    std::lock_guard store_lock(store_mu_);  // window lock before trust-store lock
    st.paired_clients = static_cast<std::uint32_t>(store_.clients.size());
    return st;
}

// ---------------------------------------------------------------------------

bool NativePairing::is_paired(std::string_view fingerprint) {
    std::lock_guard lock(store_mu_);
    return std::any_of(store_.clients.begin(), store_.clients.end(), [&](const PairedClient& c) {
        return fingerprints_equal(c.fingerprint, fingerprint);
    });
}

Result<> NativePairing::save_changed(const std::function<bool(std::vector<PairedClient>&)>& change,
                                     bool& changed) {
    // Saves are serialised by their own lock and the file is written while
    // the trust-store lock is free, so readers never wait on the disk. The
    // list is installed only once its file is saved: a failed save leaves
    // memory as it was, and no older list can overwrite a newer one.
    std::lock_guard save_lock(save_mu_);
    TrustStore next;
    {
        std::lock_guard lock(store_mu_);
        next.path = store_.path;
        next.clients = store_.clients;
    }
    // The change works on a copy with store_mu_ free, while save_mu_ keeps a second change from
    // starting out from the same list and losing this one.
    changed = change(next.clients);
    // When nothing changed, the file is not written.
    if (!changed) return {};
    next.keep_aside_on_save = keep_aside_on_save_;
    auto saved = save(next);
    // Copied back before the result is looked at, so whatever save left in the flag is kept even
    // when it failed. After load_with, the member is touched only under save_mu_.
    keep_aside_on_save_ = next.keep_aside_on_save;
    // Here changed is still true although nothing was installed, so callers have to test the
    // result before they use it.
    if (!saved) return saved;
    std::lock_guard lock(store_mu_);
    store_.clients = std::move(next.clients);
    return {};
}

// Pairing a known fingerprint again replaces its entry and moves it to the end, so the list holds
// no duplicates of it. If the save fails, the pending request stays and the approval can be tried
// again.
Result<> NativePairing::add(std::string_view name, std::string_view fingerprint) {
    std::string label = sanitize_device_name(name, fingerprint);
    bool changed = false;
    auto saved = save_changed(
        [&](std::vector<PairedClient>& clients) {
            std::erase_if(clients, [&](const PairedClient& c) {
                return fingerprints_equal(c.fingerprint, fingerprint);
            });
            // save_changed runs the change once, which is why the label may be moved out here.
            clients.push_back({std::move(label), std::string(fingerprint)});
            return true;
        },
        changed);
    if (!saved) return saved;
    {
        // The request is removed after the client is in the list. In the opposite order, a waiter
        // could find its request gone and no pairing yet, and report a refusal.
        std::lock_guard lock(pending_mu_);
        std::erase_if(pending_.requests, [&](const PendingRequest& r) {
            return fingerprints_equal(r.fingerprint, fingerprint);
        });
    }
    decisions_.notify_all();
    return {};
}

std::vector<PairedClient> NativePairing::clients() {
    std::lock_guard lock(store_mu_);
    return store_.clients;
}

// Gives false, with no write to disk, when no client has this fingerprint; an error means the
// client is still paired.
Result<bool> NativePairing::remove(std::string_view fingerprint) {
    bool changed = false;
    auto saved = save_changed(
        [&](std::vector<PairedClient>& clients) {
            return std::erase_if(clients, [&](const PairedClient& c) {
                       return fingerprints_equal(c.fingerprint, fingerprint);
                   }) != 0;
        },
        changed);
    if (!saved) return std::unexpected(saved.error());
    return changed;
}

std::filesystem::path NativePairing::trust_store_path() {
    std::lock_guard lock(store_mu_);
    return store_.path;
}

// ---------------------------------------------------------------------------

namespace {

// The first test treats a knock later than t as fresh. A request whose age equals kPendingLifetime
// has already expired.
bool expired_at(const PendingRequest& r, MonoClock::time_point t) {
    return r.last_knock <= t && t - r.last_knock >= kPendingLifetime;
}

// Remembers why a request left, for the connection that may be waiting on it. The list is capped,
// so the oldest record is dropped first; a waiter whose record is gone falls back to Denied.
void note_ended(Pending& p, std::string fingerprint, PairingDecision how) {
    p.ended.emplace_back(std::move(fingerprint), how);
    if (p.ended.size() > kMaxPending) p.ended.pop_front();
}

// The fingerprint is moved into the record before the erase destroys the request. The index has to
// be valid, and the caller holds pending_mu_.
void evict(Pending& p, std::size_t i) {
    note_ended(p, std::move(p.requests[i].fingerprint), PairingDecision::Evicted);
    p.requests.erase(p.requests.begin() + static_cast<std::ptrdiff_t>(i));
}

// How the device's request left without a decision, if it did; forgets
// the record.
std::optional<PairingDecision> take_ended(Pending& p, std::string_view fingerprint) {
    auto it = std::find_if(p.ended.begin(), p.ended.end(),
                           [&](const auto& e) { return fingerprints_equal(e.first, fingerprint); });
    if (it == p.ended.end()) return std::nullopt;
    const auto how = it->second;
    p.ended.erase(it);
    return how;
}

}  // namespace

// The caller holds pending_mu_. The fingerprint is moved out just for entries the predicate then
// has erased, so a kept request stays whole.
void NativePairing::expire_pending(Pending& p, MonoClock::time_point t) const {
    std::erase_if(p.requests, [&](PendingRequest& r) {
        if (!expired_at(r, t)) return false;
        note_ended(p, std::move(r.fingerprint), PairingDecision::Expired);
        return true;
    });
}

void NativePairing::note_pending(std::string_view name, std::string_view fingerprint,
                                 std::optional<boost::asio::ip::address> peer) {
    std::string label = sanitize_device_name(name, fingerprint);
    bool evicted = false;
    {
        std::lock_guard lock(pending_mu_);
        const auto t = now();
        // Expiry comes before the lookup, so a device returning after its request ran out gets a
        // new request with a new id instead of reviving the old one.
        expire_pending(pending_, t);
        auto& reqs = pending_.requests;
        auto it = std::find_if(reqs.begin(), reqs.end(), [&](const PendingRequest& r) {
            return fingerprints_equal(r.fingerprint, fingerprint);
        });
        // A repeated knock renews the time and the name but keeps the id, so an approval already
        // on screen still fits. The parked mark stays, and an address already recorded is not
        // replaced.
        if (it != reqs.end()) {
            it->last_knock = t;
            it->name = std::move(label);
            if (!it->peer) it->peer = peer;
            return;
        }
        // The limit per address comes first, so a busy address pushes out one of its own requests
        // before the overall limit can cost another device its place.
        if (peer) {
            const auto same = std::count_if(reqs.begin(), reqs.end(), [&](const PendingRequest& r) {
                return r.peer && *r.peer == *peer;
            });
            if (static_cast<std::size_t>(same) >= kMaxPendingPerPeer) {
                if (auto i = evict_index(reqs, peer)) {
                    evict(pending_, *i);
                    evicted = true;
                }
            }
        }
        // Room is made before the insertion, which keeps the queue at kMaxPending entries at most.
        if (reqs.size() >= kMaxPending) {
            if (auto i = evict_index(reqs, std::nullopt)) {
                evict(pending_, *i);
                evicted = true;
            }
        }
        reqs.push_back(PendingRequest{std::move(label), std::string(fingerprint), t,
                                      pending_.next_id, false, peer});
        // The counter moves on whatever happens to earlier requests, so an id held for one that
        // has left does not point at its successor.
        ++pending_.next_id;
    }
    // A parked connection whose request was evicted learns it now rather
    // than at its deadline.
    if (evicted) decisions_.notify_all();
}

// The mark affects nothing but the order of eviction. If the request has already left, this does
// nothing.
void NativePairing::set_parked(std::string_view fingerprint, bool parked) {
    std::lock_guard lock(pending_mu_);
    for (auto& r : pending_.requests) {
        if (fingerprints_equal(r.fingerprint, fingerprint)) {
            r.parked = parked;
            return;
        }
    }
}

std::vector<PendingInfo> NativePairing::pending() {
    std::lock_guard lock(pending_mu_);
    const auto t = now();
    expire_pending(pending_, t);
    std::vector<PendingInfo> out;
    out.reserve(pending_.requests.size());
    for (const auto& r : pending_.requests) {
        // Whole seconds, rounded down: a knock 75.8 s ago shows as 75. A knock later than t gives
        // 0, since a negative age would wrap in the unsigned cast below.
        const auto age =
            t > r.last_knock
                ? std::chrono::duration_cast<std::chrono::seconds>(t - r.last_knock).count()
                : 0;
        out.push_back({r.id, r.name, r.fingerprint, static_cast<std::uint64_t>(age)});
    }
    return out;
}

// Returns copies, so the caller can go on to add() without holding the queue's lock. The request
// may expire or be denied in the meantime.
std::optional<std::pair<std::string, std::string>> NativePairing::pending_by_id(std::uint32_t id) {
    std::lock_guard lock(pending_mu_);
    expire_pending(pending_, now());
    for (const auto& r : pending_.requests) {
        if (r.id == id) return std::make_pair(r.name, r.fingerprint);
    }
    return std::nullopt;
}

// Leaves no record in ended: a waiter that finds neither request, pairing nor record reports
// Denied. An unknown id returns false and wakes nobody.
bool NativePairing::deny(std::uint32_t id) {
    std::size_t n = 0;
    {
        std::lock_guard lock(pending_mu_);
        n = std::erase_if(pending_.requests, [&](const PendingRequest& r) { return r.id == id; });
    }
    if (n == 0) return false;
    decisions_.notify_all();
    return true;
}

// Suspends until the device is paired, its request leaves the queue, or the timeout passes. The
// fingerprint is taken by value so that it lives in the coroutine's frame across suspensions. A
// device with no request and no pairing gets its answer at once.
boost::asio::awaitable<PairingDecision> NativePairing::wait_for_decision(
    std::string fingerprint, MonoClock::duration timeout) {
    // Keeps the object alive while the coroutine is suspended. It is declared before unpark, so it
    // is released after unpark's destructor has used the object.
    auto self = shared_from_this();
    auto ex = co_await boost::asio::this_coro::executor;

    // Unparks on every way out: return, exception, cancellation, or the
    // coroutine being destroyed unfinished.
    struct Unpark {
        NativePairing& p;
        const std::string& fp;
        ~Unpark() { p.set_parked(fp, false); }
    };
    set_parked(fingerprint, true);
    Unpark unpark{*this, fingerprint};

    // Read from the real clock and not from now(), since the wait runs in real time even when
    // another clock was passed in.
    const auto deadline = MonoClock::now() + timeout;
    for (;;) {
        // The ticket is taken before the state is checked, so a decision that falls between the
        // checks and the wait is not slept through.
        const auto ticket = decisions_.ticket();
        if (is_paired(fingerprint)) co_return PairingDecision::Approved;
        bool present = false;
        std::optional<PairingDecision> ended;
        {
            std::lock_guard lock(pending_mu_);
            expire_pending(pending_, now());
            present = std::any_of(pending_.requests.begin(), pending_.requests.end(),
                                  [&](const PendingRequest& r) {
                                      return fingerprints_equal(r.fingerprint, fingerprint);
                                  });
            if (!present) ended = take_ended(pending_, fingerprint);
        }
        if (!present) {
            // The second look is needed because add() may have run since the first: it stores the
            // client and then removes the request, and without this check an approved device would
            // be told Denied.
            if (is_paired(fingerprint)) co_return PairingDecision::Approved;
            co_return ended.value_or(PairingDecision::Denied);
        }
        // A wake may concern another device, so the loop checks everything again; the deadline is
        // fixed outside the loop and is not extended by such wakes.
        const bool woken =
            co_await decisions_.async_wait(ex, ticket, deadline, boost::asio::use_awaitable);
        // The request itself stays in the queue, merely unparked, so it can still be approved
        // after the connection has gone.
        if (!woken) co_return PairingDecision::TimedOut;
    }
}

}  // namespace strevalix_host::native_pairing
