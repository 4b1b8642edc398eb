/*
 * Checks the PIN-based pairing exchange, first between two local sides and then against
 * python3-spake2 running as a child process. Each side starts from the PIN and both certificate
 * fingerprints, hands its message to the other, and finishes with the message it received, which
 * yields a host and a client confirmation. Finishing uses up the state, so a side's own message is
 * copied out beforehand. A different PIN or fingerprint doesn't make finishing fail; it shows only
 * when the confirmations are compared.
 */
#include "strevalix/pake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.hpp"
#include "strevalix/hex.hpp"
#include "strevalix/messages.hpp"

namespace sx = strevalix;
namespace pake = strevalix::pake;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives repeatable bytes that wrap at 256: seed 200 starts 200, 213, 226, 239, 252, 9. Two
// different seeds differ in every position.
pake::Fingerprint fp(std::uint8_t seed) {
    pake::Fingerprint f{};
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(seed + 13 * i);
    return f;
}

const pake::Fingerprint kClientFp = fp(1);
const pake::Fingerprint kHostFp = fp(200);

// Side A is the client and side B the host. The fingerprints go in the same order, client first,
// whichever side is started.
sx::PairingPake start_ok(bool side_a, std::string_view pin,
                         const pake::Fingerprint& cfp = kClientFp,
                         const pake::Fingerprint& hfp = kHostFp) {
    auto p = pake::start(side_a, pin, cfp, hfp);
    EXPECT_TRUE(p.has_value());
    return std::move(*p);
}

// Takes the state by value, so callers have to move it in and can't finish it again by accident. A
// failure is recorded and default confirmations are returned, because a fatal assertion can't be
// used in a function that returns a value.
sx::PairConfirmations finish_ok(sx::PairingPake p, std::span<const std::uint8_t> peer) {
    auto r = std::move(p).finish(peer);
    EXPECT_TRUE(r.has_value());
    return r.value_or(sx::PairConfirmations{});
}

// Runs both sides of our own implementation and returns (side A, side B) confirmations.
std::pair<sx::PairConfirmations, sx::PairConfirmations> run_local(std::string_view pin_a,
                                                                  std::string_view pin_b,
                                                                  const pake::Fingerprint& a_cfp,
                                                                  const pake::Fingerprint& a_hfp,
                                                                  const pake::Fingerprint& b_cfp,
                                                                  const pake::Fingerprint& b_hfp) {
    sx::PairingPake a = start_ok(true, pin_a, a_cfp, a_hfp);
    sx::PairingPake b = start_ok(false, pin_b, b_cfp, b_hfp);
    // Both messages are copied before either state is moved away below; each side then finishes
    // with the other's message.
    const pake::Message ma = a.message();
    const pake::Message mb = b.message();
    return {finish_ok(std::move(a), mb), finish_ok(std::move(b), ma)};
}

// --- the independent peer (python3-spake2) ---

std::vector<std::string> peer(const std::vector<std::string>& args) {
    // The script path is a macro that has to be defined when the test is built.
    std::vector<std::string> argv = {"/usr/bin/python3", STREVALIX_SPAKE2_PEER};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = sxtest::run(argv, sxtest::current_env(), std::chrono::seconds(60));
    // A non-zero exit is recorded together with the peer's error output, but the test goes on, so
    // callers check the number of lines before they index them.
    EXPECT_EQ(r.status, 0) << r.err;
    return sxtest::lines(r.out);
}

// The peer process exits between its two steps, so its secret state travels through the test as
// text and is handed back unchanged to the finish command.
struct PeerStart {
    Bytes message;
    std::string state;
};

PeerStart peer_start(const char* side, std::string_view pin) {
    auto out = peer({"start", side, std::string(pin), sx::to_hex(kClientFp), sx::to_hex(kHostFp)});
    // An unexpected answer becomes an empty message, which the callers catch by asserting a size
    // of 33.
    if (out.size() != 2) return {};
    return {sx::from_hex(out[0]).value_or(Bytes{}), out[1]};
}

// The peer's hex output, kept as text and compared with our values after to_hex.
struct PeerFinish {
    std::string key, host, client;
};

PeerFinish peer_finish(const std::string& state, const pake::Message& our_message) {
    auto out = peer({"finish", state, sx::to_hex(our_message)});
    if (out.size() != 3) return {};
    return {out[0], out[1], out[2]};
}

}  // namespace

TEST(Pake, LabelsAndBlindingElements) {
    // Labels and group elements are pinned literally: changing one changes the results, and a peer
    // that still uses the old value no longer agrees.
    EXPECT_EQ(pake::kHostLabel, "strevalix-pair host");
    EXPECT_EQ(pake::kClientLabel, "strevalix-pair client");
    EXPECT_EQ(sx::to_hex(pake::kM),
              "15cfd18e385952982b6a8f8c7854963b58e34388c8e6dae891db756481a02312");
    EXPECT_EQ(sx::to_hex(pake::kN),
              "f04f2e7eb734b2a8f8b472eaf9c3c632576ac64aea650b496a8a20ff00e583c3");
}

TEST(Pake, BothSidesAgreeAndMessagesCarryTheirSide) {
    sx::PairingPake a = start_ok(true, "0427");
    sx::PairingPake b = start_ok(false, "0427");
    // The first byte names the sending side, 'A' or 'B'; the 32 bytes after it are the group
    // element.
    EXPECT_EQ(a.message()[0], 0x41);
    EXPECT_EQ(b.message()[0], 0x42);
    EXPECT_NE(a.message(), b.message());
    // A fresh secret scalar each time.
    EXPECT_NE(start_ok(true, "0427").message(), a.message());

    const auto [ca, cb] = run_local("0427", "0427", kClientFp, kHostFp, kClientFp, kHostFp);
    EXPECT_EQ(ca.host, cb.host);
    EXPECT_EQ(ca.client, cb.client);
    // Both confirmations come from the same key, and the separate labels keep them apart. Without
    // that, a side could send back the confirmation it had just received as its own.
    EXPECT_NE(ca.host, ca.client);
    EXPECT_TRUE(pake::verify(ca.client, cb.client));
}

TEST(Pake, MismatchesMakeBothConfirmationsDiffer) {
    // Side A keeps PIN 0427 and the usual fingerprints throughout; a case lists only what side B
    // uses instead, with one input changed or the two fingerprints swapped.
    struct Case {
        const char* name;
        std::string_view pin_b;
        pake::Fingerprint b_cfp, b_hfp;
    };
    const Case cases[] = {
        {"one PIN digit changed", "0428", kClientFp, kHostFp},
        {"fingerprints swapped on one side", "0427", kHostFp, kClientFp},
        {"another client certificate", "0427", fp(2), kHostFp},
        {"another host certificate", "0427", kClientFp, fp(201)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [ca, cb] = run_local("0427", c.pin_b, kClientFp, kHostFp, c.b_cfp, c.b_hfp);
        EXPECT_NE(ca.host, cb.host);
        EXPECT_NE(ca.client, cb.client);
        EXPECT_FALSE(pake::verify(ca.client, cb.client));
    }
}

TEST(Pake, RefusedPeerMessagesAreCryptoErrors) {
    sx::PairingPake a = start_ok(true, "1111");
    // Side A's message is what side B expects, so the cases below start from valid input and spoil
    // one thing at a time.
    Bytes good_for_b(a.message().begin(), a.message().end());

    auto with_element = [](std::uint8_t side, std::string_view element_hex) {
        Bytes m{side};
        const Bytes e = sx::from_hex(element_hex).value_or(Bytes{});
        m.insert(m.end(), e.begin(), e.end());
        return m;
    };
    // The element stays valid in these two copies, so the side letter alone must cause the
    // refusal.
    Bytes wrong_letter_b = good_for_b;
    wrong_letter_b[0] = 0x42;
    Bytes wrong_letter_s = good_for_b;
    wrong_letter_s[0] = 0x53;
    struct Case {
        const char* name;
        Bytes msg;
    };
    // The element cases keep the right letter and the full 33 bytes, which gets them past the
    // length and letter checks to the check of the element itself.
    const Case cases[] = {
        {"empty", {}},
        {"32 bytes", Bytes(good_for_b.begin(), good_for_b.end() - 1)},
        {"34 bytes",
         [&] {
             Bytes m = good_for_b;
             m.push_back(0);
             return m;
         }()},
        {"own side letter", wrong_letter_b},
        {"symmetric side letter", wrong_letter_s},
        {"identity element",
         with_element(0x41, "0100000000000000000000000000000000000000000000000000000000000000")},
        {"small-order element",
         with_element(0x41, "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a")},
        {"non-canonical y",
         with_element(0x41, "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
        {"not on the curve",
         with_element(0x41, "0200000000000000000000000000000000000000000000000000000000000000")},
        {"torsion component added",  // the base point plus a point of order 8
         with_element(0x41, "98519eadf35b995233b51b5cd23e9cc5a28b639b5a4af0ec903cb960d81b7819")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new side B for each case, since a used state would be refused whatever the message
        // was.
        auto r = start_ok(false, "1111").finish(c.msg);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), sx::StrevalixError::Kind::Crypto);
    }
    // Side A refuses a side-A message the same way.
    sx::PairingPake other_a = start_ok(true, "1111");
    auto r = std::move(other_a).finish(good_for_b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), sx::StrevalixError::Kind::Crypto);
}

// std::move is only a cast, so the variable can still be named after the first finish. The second
// call gets the same good message, which leaves the used state as the only reason to refuse it.
TEST(Pake, StateIsUsedOnce) {
    sx::PairingPake a = start_ok(true, "2222");
    sx::PairingPake b = start_ok(false, "2222");
    const pake::Message mb = b.message();
    EXPECT_TRUE(std::move(a).finish(mb).has_value());
    auto again = std::move(a).finish(mb);  // NOLINT(bugprone-use-after-move)
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), sx::StrevalixError::Kind::Crypto);
}

TEST(Pake, ConfirmAndVerify) {
    // A fixed key lets confirm be tested without running an exchange.
    pake::Key key{};
    key.fill(0x0b);
    // The binding is the client fingerprint followed by the host fingerprint, 32 bytes each, so
    // swapping them gives a different binding.
    const pake::Binding bind = pake::binding(kClientFp, kHostFp);
    EXPECT_EQ(Bytes(bind.begin(), bind.begin() + 32), Bytes(kClientFp.begin(), kClientFp.end()));
    EXPECT_EQ(Bytes(bind.begin() + 32, bind.end()), Bytes(kHostFp.begin(), kHostFp.end()));
    const auto c1 = pake::confirm(key, pake::kHostLabel, bind);
    EXPECT_EQ(c1, pake::confirm(key, pake::kHostLabel, bind));
    EXPECT_NE(c1, pake::confirm(key, pake::kClientLabel, bind));
    // Flips a single bit in the first, a middle and the last byte, so a comparison that stops
    // short of the full length would be noticed.
    for (std::size_t i : {0u, 17u, 31u}) {
        auto c2 = c1;
        c2[i] ^= 0x01;
        EXPECT_FALSE(pake::verify(c1, c2)) << i;
    }
    EXPECT_TRUE(pake::verify(c1, c1));
}

// --- interoperability with python3-spake2 ---

TEST(PakeInterop, GroupParametersMatch) {
    const auto params = peer({"params"});
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(params[0], sx::to_hex(pake::kM));
    EXPECT_EQ(params[1], sx::to_hex(pake::kN));
    // The scalar must match for longer passwords as well: the derivation itself sets no four-digit
    // rule.
    for (const char* pin : {"0000", "9999", "0427", "", "a much longer password"}) {
        const auto w = peer({"pwscalar", pin});
        ASSERT_EQ(w.size(), 1u);
        auto ours = pake::password_scalar(pin);
        ASSERT_TRUE(ours.has_value());
        EXPECT_EQ(w[0], sx::to_hex(*ours)) << pin;
    }
}

TEST(PakeInterop, PeerAsClientAgainstOurHost) {
    const PeerStart a = peer_start("A", "3141");
    ASSERT_EQ(a.message.size(), 33u);
    ASSERT_EQ(a.message[0], 0x41);
    sx::PairingPake host = start_ok(false, "3141");
    const pake::Message host_msg = host.message();
    const auto ours = finish_ok(std::move(host), a.message);
    const PeerFinish theirs = peer_finish(a.state, host_msg);
    // Hex is compared as text, so both sides must also use the same letter case.
    EXPECT_EQ(theirs.host, sx::to_hex(ours.host));
    EXPECT_EQ(theirs.client, sx::to_hex(ours.client));
}

TEST(PakeInterop, PeerAsHostAgainstOurClient) {
    // PINs stay strings all the way to the peer; as a number, 0007 would lose its zeros and give
    // another scalar.
    const PeerStart b = peer_start("B", "0007");
    ASSERT_EQ(b.message.size(), 33u);
    ASSERT_EQ(b.message[0], 0x42);
    sx::PairingPake client = start_ok(true, "0007");
    const pake::Message client_msg = client.message();
    const auto ours = finish_ok(std::move(client), b.message);
    const PeerFinish theirs = peer_finish(b.state, client_msg);
    EXPECT_EQ(theirs.host, sx::to_hex(ours.host));
    EXPECT_EQ(theirs.client, sx::to_hex(ours.client));
}

TEST(PakeInterop, WrongPinGivesDifferentKeysAndFailedConfirmations) {
    // The peer (client) typed 3142, our host holds 3141.
    const PeerStart a = peer_start("A", "3142");
    sx::PairingPake host = start_ok(false, "3141");
    const pake::Message host_msg = host.message();
    // finish_ok still expects success here, because a wrong PIN can't be recognised until the
    // confirmations are compared.
    const auto ours = finish_ok(std::move(host), a.message);
    const PeerFinish theirs = peer_finish(a.state, host_msg);
    // 64 hex digits are a 32-byte key. This proves that the peer really finished, as empty strings
    // would also satisfy the inequalities below.
    ASSERT_EQ(theirs.key.size(), 64u);
    EXPECT_NE(theirs.host, sx::to_hex(ours.host));
    EXPECT_NE(theirs.client, sx::to_hex(ours.client));
    // The host's check of the client's proof fails.
    auto proof = sx::from_hex(theirs.client).value_or(Bytes{});
    ASSERT_EQ(proof.size(), 32u);
    pake::Confirmation client_conf{};
    std::copy(proof.begin(), proof.end(), client_conf.begin());
    EXPECT_FALSE(pake::verify(client_conf, ours.client));

    // And the other way round: our client with the wrong PIN.
    const PeerStart b = peer_start("B", "3141");
    sx::PairingPake client = start_ok(true, "3142");
    const pake::Message client_msg = client.message();
    const auto ours_a = finish_ok(std::move(client), b.message);
    const PeerFinish theirs_b = peer_finish(b.state, client_msg);
    EXPECT_NE(theirs_b.host, sx::to_hex(ours_a.host));
    EXPECT_NE(theirs_b.client, sx::to_hex(ours_a.client));
}

TEST(PakeInterop, FullCeremonyOverTheWireMessages) {
    // The peer is the client: PairRequest -> PairChallenge -> PairProof -> PairResult.
    const PeerStart a = peer_start("A", "5555");
    auto request_body = sx::PairRequest{"test device", a.message}.encode();
    ASSERT_TRUE(request_body.has_value());

    auto request = sx::PairRequest::decode(*request_body);
    ASSERT_TRUE(request.has_value());
    sx::PairingPake host = start_ok(false, "5555");
    // The host's message has to be saved before finish consumes the state, as it is sent only
    // afterwards, together with the host confirmation.
    std::array<std::uint8_t, 33> host_msg{};
    std::copy(host.message().begin(), host.message().end(), host_msg.begin());
    auto confs = std::move(host).finish(request->spake2);
    ASSERT_TRUE(confs.has_value());
    const Bytes challenge = sx::PairChallenge::encode(host_msg, confs->host);
    // Message and confirmation take 33 + 32 = 65 bytes, which leaves 7 for the rest of the
    // encoding.
    ASSERT_EQ(challenge.size(), 72u);

    auto decoded = sx::PairChallenge::decode(challenge);
    ASSERT_TRUE(decoded.has_value());
    pake::Message peer_view{};
    std::copy(decoded->spake2.begin(), decoded->spake2.end(), peer_view.begin());
    // The peer gets the decoded message rather than the host's original, so an encoding error
    // would show up as a confirmation mismatch.
    const PeerFinish theirs = peer_finish(a.state, peer_view);
    EXPECT_EQ(theirs.host, sx::to_hex(decoded->host_confirmation));

    sx::PairProof proof;
    const Bytes client_conf = sx::from_hex(theirs.client).value_or(Bytes{});
    ASSERT_EQ(client_conf.size(), 32u);
    std::copy(client_conf.begin(), client_conf.end(), proof.client_confirmation.begin());
    auto proof_back = sx::PairProof::decode(proof.encode());
    ASSERT_TRUE(proof_back.has_value());
    // The host compares the received proof with the client confirmation it computed itself; that
    // value was never put in the challenge.
    const bool paired = pake::verify(proof_back->client_confirmation, confs->client);
    EXPECT_TRUE(paired);
    const auto result = sx::PairResult{paired}.encode();
    // The outcome is sent as byte 5 of the result, 1 for paired.
    EXPECT_EQ(result[5], 1);
}
