/*
 * Checks the host's control sealing against the independent client code in client_sealer.hpp,
 * without a network. Wrappers sealed by client_seal go to the host's single-scheme open, to its
 * search over the candidate schemes and to PeerCipher, which keeps the first scheme that opens one
 * and counts failures. In the other direction, HostSealer seals and client_open has to read the
 * result. Sequence numbers are chosen by hand, because they decide the nonce and thereby which
 * schemes can be told apart.
 */
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_sealer.hpp"
#include "gamestream/control/control_crypto.hpp"
#include "log_capture.hpp"

namespace {

using namespace strevalix_host::control;
using control_test::client_open;
using control_test::client_seal;
using control_test::test_key;

// Has the same values as the nonce in kCC, kept separate so the tests can build schemes around it.
const NonceKind kCCNonce{NonceKind::V2{false, {'C', 'C'}}};

// Returns a fresh scheme each time, so a test may change a field such as aad without affecting the
// others.
Scheme cc_scheme() {
    return Scheme{false, kCCNonce, true, false};
}

// The V2 nonces have 12 bytes: four of sequence, six zeros and the two marker bytes. The legacy
// ones have 16 and no marker. The sequence has four different bytes, so a swapped order shows.
TEST(ControlNonce, BytesOfEveryKind) {
    struct Case {
        NonceKind kind;
        std::uint32_t seq;
        Bytes iv;
    };
    const std::vector<Case> cases{
        {kCCNonce, 0x01020304, {4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 'C', 'C'}},
        {{NonceKind::V2{true, {'H', 'C'}}}, 0x01020304, {1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 'H', 'C'}},
        {{NonceKind::LegacyLowByte{}},
         0x01020304,
         {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {{NonceKind::Legacy16Seq{false}},
         0x01020304,
         {4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {{NonceKind::Legacy16Seq{true}},
         0x01020304,
         {1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.kind.nonce(c.seq), c.iv) << debug_form(c.kind);
    // This kind keeps only the low byte of the sequence, so 5 and 261 give the same nonce.
    const NonceKind low{NonceKind::LegacyLowByte{}};
    EXPECT_EQ(low.nonce(5), low.nonce(5 + 256));
}

TEST(ControlScheme, DebugForms) {
    // The marker prints as decimal bytes, and 67 is the letter C.
    EXPECT_EQ(debug_form(cc_scheme()),
              "Scheme { key_rev: false, nonce: V2 { seq_be: false, marker: [67, 67] }, "
              "tag_first: true, aad: false }");
    EXPECT_EQ(debug_form(NonceKind{NonceKind::LegacyLowByte{}}), "LegacyLowByte");
    EXPECT_EQ(debug_form(NonceKind{NonceKind::Legacy16Seq{true}}), "Legacy16Seq { seq_be: true }");
}

// Every candidate opens a client's wrapper sealed its way, and the search
// finds exactly that candidate after trying all those before it.
TEST(ControlScheme, SearchFindsEachOfTheSeventyTwoInOrder) {
    const auto& all = candidate_schemes();
    const Bytes plain{0x02, 0x03, 0x00, 0x00};
    for (std::size_t i = 0; i < all.size(); ++i) {
        // A repeated scheme could never be found at its own place: the search would stop at the
        // earlier copy and report fewer attempts.
        for (std::size_t j = 0; j < i; ++j) ASSERT_FALSE(all[i] == all[j]) << i << " repeats " << j;
        // The sequence must not read the same in both byte orders. With 0, for instance, the
        // little-endian and big-endian nonces would be equal and the earlier candidate would open
        // the later one's wrapper.
        const Bytes w = client_seal(plain, test_key(), all[i], 0x01020304);
        const auto match = find_scheme(w, test_key());
        ASSERT_TRUE(match) << debug_form(all[i]);
        EXPECT_EQ(match->scheme, all[i]) << debug_form(match->scheme);
        EXPECT_EQ(match->attempts, i + 1);
        EXPECT_EQ(match->plaintext, plain);
    }
    // These two pin the order itself, which the loop above does not. The CC scheme at index 8 is
    // why the next test expects nine attempts.
    EXPECT_EQ(all[0].nonce, NonceKind{NonceKind::LegacyLowByte{}});
    EXPECT_EQ(all[8], cc_scheme());
}

TEST(ControlScheme, ClientSealingCCLocksAfterNineAttemptsAndLogsIt) {
    sxtest::LogCapture logs;
    const Bytes plain{0x02, 0x03, 0x00, 0x00};
    const Bytes w = client_seal(plain, test_key(), cc_scheme(), 7);
    ASSERT_EQ(find_scheme(w, test_key())->attempts, 9u);
    PeerCipher peer;
    // The first wrapper a peer opens runs the search and locks the scheme it finds, which is also
    // what writes the log line.
    EXPECT_EQ(peer.open(w, test_key()), plain);
    EXPECT_EQ(peer.scheme(), cc_scheme());
    EXPECT_TRUE(logs.saw("control: GCM scheme locked in"));
    EXPECT_TRUE(logs.saw(debug_form(cc_scheme())));
}

TEST(ControlScheme, EmptyPlaintextAndShortWrappers) {
    const Bytes w = client_seal({}, test_key(), cc_scheme(), 1);
    ASSERT_EQ(w.size(), 24u);
    // An empty message opens to an empty value, which is distinct from the nullopt of a failure.
    EXPECT_EQ(decrypt_control(w, test_key(), cc_scheme()), Bytes{});
    // With 23 bytes there is no room for both the header and a whole tag.
    const Bytes cut(w.begin(), w.end() - 1);
    EXPECT_FALSE(decrypt_control(cut, test_key(), cc_scheme()));
    EXPECT_FALSE(find_scheme(cut, test_key()));
}

TEST(ControlScheme, TamperedHeaderFailsOnlyWhenAuthenticated) {
    for (bool aad : {false, true}) {
        Scheme s = cc_scheme();
        s.aad = aad;
        Bytes w = client_seal(Bytes{1, 2, 3}, test_key(), s, 3);
        // The field goes from 23 to 22. It feeds neither the key nor the nonce, so without
        // authenticated data the wrapper still opens; decrypt_control does not compare the field
        // with the size itself.
        w[2] ^= 0x01;  // the length field
        EXPECT_EQ(decrypt_control(w, test_key(), s).has_value(), !aad);
    }
}

// A wrapper is opened only when its length field counts exactly the bytes
// after it; a packet the client library itself would build passes.
TEST(ControlScheme, WrapperShapeIsCheckedBeforeAnyOpen) {
    // Three bytes of plaintext make a wrapper of 27 bytes with 23 in its length field. Each bad
    // case below departs from this one.
    const Bytes w = client_seal(Bytes{1, 2, 3}, test_key(), cc_scheme(), 0x0A0B0C0D);
    EXPECT_TRUE(wrapper_well_formed(w));
    EXPECT_EQ(wrapper_sequence(w), 0x0A0B0C0Du);
    const auto with = [&](std::size_t at, std::uint8_t v) {
        Bytes out = w;
        out[at] = v;
        return out;
    };
    Bytes padded = w;
    padded.push_back(0);
    // The runt has 23 bytes and a length field of 19, which agree with each other, so only the
    // minimum size can refuse it.
    Bytes runt(w.begin(), w.begin() + 23);
    runt[2] = 19;
    struct Case {
        const char* name;
        Bytes packet;
    };
    const std::vector<Case> bad{
        {"length one short", with(2, static_cast<std::uint8_t>(w[2] - 1))},
        {"length one long", with(2, static_cast<std::uint8_t>(w[2] + 1))},
        {"length high byte", with(3, 1)},
        {"a byte more than the length", padded},
        {"a byte less", Bytes(w.begin(), w.end() - 1)},
        {"type 2", with(0, 2)},
        {"type 0x0101", with(1, 1)},
        {"short of header and tag, its length matching", runt},
    };
    for (const auto& c : bad) EXPECT_FALSE(wrapper_well_formed(c.packet)) << c.name;
    // The smallest wrapper that passes: 24 bytes, with a length of 20.
    EXPECT_TRUE(wrapper_well_formed(client_seal(Bytes{}, test_key(), cc_scheme(), 0)));
}

// Wrong key: every packet fails all candidates; the warning comes at 1, 2,
// 4 and 8 failures.
TEST(ControlScheme, FailuresWarnAtPowersOfTwo) {
    sxtest::LogCapture logs;
    Key wrong = test_key();
    // One flipped bit is enough, since the client seals with this key while the host opens with
    // the unchanged one.
    wrong[0] ^= 1;
    PeerCipher peer;
    const Bytes w = client_seal(Bytes{1, 2, 3, 4}, wrong, cc_scheme(), 1);
    // Nine tries go one past the last power of two, so the count of four also shows that the ninth
    // failure stays silent.
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(peer.open(w, test_key()));
    EXPECT_FALSE(peer.scheme());
    EXPECT_EQ(peer.failures(), 9u);
    EXPECT_EQ(logs.count("control: GCM decrypt failed"), 4u);
    for (const char* f : {"fails=1", "fails=2", "fails=4", "fails=8"})
        EXPECT_TRUE(logs.saw(f)) << f;
    EXPECT_FALSE(logs.saw("fails=3"));
    // The logged length is that of the whole wrapper: 24 bytes of header and tag plus 4 of text.
    EXPECT_TRUE(logs.saw("len=28"));
}

// Once locked, a client that changes its sealing fails without a new search.
TEST(ControlScheme, LockedSchemeIsNeverSearchedAgain) {
    PeerCipher peer;
    ASSERT_TRUE(peer.open(client_seal(Bytes{1}, test_key(), cc_scheme(), 0), test_key()));
    // A new search would find this scheme on its first attempt, so the failure below shows that
    // none was made.
    const Scheme other = candidate_schemes()[0];
    EXPECT_FALSE(peer.open(client_seal(Bytes{1}, test_key(), other, 1), test_key()));
    const Bytes good = client_seal(Bytes{}, test_key(), cc_scheme(), 2);
    // Cut to 20 bytes, the wrapper is too short to open; it counts as a failure like the one
    // before, which makes two.
    EXPECT_FALSE(peer.open(std::span(good).first(20), test_key()));
    EXPECT_EQ(peer.scheme(), cc_scheme());
    EXPECT_EQ(peer.failures(), 2u);
    // Failures do not undo the lock, so the original sealing still opens.
    EXPECT_TRUE(peer.open(client_seal(Bytes{1}, test_key(), cc_scheme(), 3), test_key()));
}

// The host replaces the first marker byte with H and keeps the second, so CC becomes HC and CH
// becomes HH. The byte order of the counter stays, and kinds without a marker are used unchanged.
TEST(ControlSealing, HostMarkerAndCounter) {
    struct Case {
        NonceKind client;
        NonceKind host;
    };
    const std::vector<Case> cases{
        {kCCNonce, {NonceKind::V2{false, {'H', 'C'}}}},
        {{NonceKind::V2{false, {'H', 'C'}}}, {NonceKind::V2{false, {'H', 'C'}}}},
        {{NonceKind::V2{true, {'C', 'H'}}}, {NonceKind::V2{true, {'H', 'H'}}}},
        {{NonceKind::LegacyLowByte{}}, {NonceKind::LegacyLowByte{}}},
        {{NonceKind::Legacy16Seq{true}}, {NonceKind::Legacy16Seq{true}}},
    };
    const Bytes rumble(14, 0x5A);
    // One sealer serves all the cases, so its counter must run on from 0 even as the client's
    // scheme changes.
    HostSealer sealer;
    std::uint32_t seq = 0;
    for (const auto& c : cases) {
        for (bool key_rev : {false, true}) {
            // Ties the other fields to key_rev, so each nonce kind is tried with the tag first and
            // no authenticated data, then with the tag last and authenticated data.
            const Scheme client{key_rev, c.client, !key_rev, key_rev};
            const Bytes w = sealer.seal(rumble, test_key(), client);
            // The 14 bytes of text plus 24 give 38 in all, and 34 after the length field.
            ASSERT_EQ(w.size(), 38u);
            EXPECT_EQ(w[0] | w[1] << 8, 1);
            EXPECT_EQ(w[2] | w[3] << 8, 34);
            EXPECT_EQ(w[4] | w[5] << 8 | w[6] << 16 | w[7] << 24, static_cast<int>(seq));
            ++seq;
            Scheme host = client;
            host.nonce = c.host;
            EXPECT_EQ(client_open(w, test_key(), host), rumble) << debug_form(host);
            // Where the nonce changed, the client's own scheme must not open the host's wrapper.
            // For the other kinds the two schemes are equal and it would.
            if (c.host != c.client) {
                EXPECT_FALSE(client_open(w, test_key(), client));
            }
        }
    }
    // Five cases with two key orders make ten seals, numbered 0 to 9, so the next is 10.
    EXPECT_EQ(sealer.next_sequence(), seq);
}

}  // namespace
