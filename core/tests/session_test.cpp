/*
 * Tests the sealing of packets, the checks made when a session is created, and the delivery of
 * frames from a host session to a client session. The delivery tests build both ends with the same
 * key, salt and shard shape over an in-process loopback pair, submit a seeded payload on the host,
 * then poll the client on the same thread and compare bytes. Loss is simulated by the pair itself,
 * which drops datagrams at a fixed interval, so a run is repeatable. Where the wire bytes matter,
 * seal_frame hands back the datagrams for the test to inspect.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "env_guard.hpp"
#include "process.hpp"
#include "random_shards.hpp"
#include "strevalix/session.hpp"

using namespace strevalix;

namespace {

using strevalix::fec_testing::bytes_of;

// Both ends of a pair must be built with matching arguments apart from the role, since key, salt
// and block shape are not exchanged in these tests. The defaults give 200 data and 30 recovery
// shards per block, which fits GF(2^8) as well as GF(2^16).
Config make_config(Role role, bool gf16, bool encrypt, std::size_t S = 1024, std::uint16_t D = 200,
                   std::uint8_t P = 15) {
    Config c;
    // Gives key bytes 1 to 16. The Python script in MatchesIndependentAesGcm spells out the same
    // key, so the two must change together; a non-zero key is also needed whenever encrypt is set.
    for (int i = 0; i < 16; ++i) c.key[i] = static_cast<std::uint8_t>(i + 1);
    c.shard_payload = S;
    c.max_frame_bytes = 64u << 20;
    // Also repeated in the Python script. In little-endian order the first byte is 0xEF, whose top
    // bit is set, so the clearing of that bit for the host (giving 0x6F) shows up in the nonce.
    c.nonce_salt = 0x89ABCDEF;
    c.max_data_per_block = D;
    c.recovery_pct = P;
    c.gf16 = gf16;
    c.role = role;
    c.stream_tag = 1;
    c.encrypt = encrypt;
    return c;
}

// Two lowercase digits per byte, so byte i of the input starts at character 2 * i; the substr
// offsets in the tests below rely on this.
std::string hex(std::span<const std::uint8_t> b) {
    std::string s;
    // Two digits and the terminating NUL that snprintf writes.
    char buf[3];
    for (auto x : b) {
        std::snprintf(buf, sizeof buf, "%02x", x);
        s += buf;
    }
    return s;
}

}  // namespace

// The top bit of the first prefix byte carries the direction: clear for packets from the host, set
// for packets from the client. It keeps the two directions from sharing a nonce under one key and
// salt.
TEST(SessionCryptoTest, SealOpenAndTamper) {
    const std::uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // With an all-ones salt the prefix would start with 0xFF on both sides, so the 0x7F expected
    // below can come from nothing but the role bit.
    SessionCrypto host(key, 0xFFFFFFFF, Role::Host), client(key, 0xFFFFFFFF, Role::Client);
    EXPECT_EQ(host.seal_prefix()[0], 0x7F);
    EXPECT_EQ(client.seal_prefix()[0], 0xFF);
    EXPECT_EQ(std::memcmp(host.seal_prefix(), client.open_prefix(), 4), 0);

    const auto packet = bytes_of(1064, 1);
    std::vector<std::uint8_t> sealed, opened;
    ASSERT_TRUE(host.seal(0x0102030405060708ull, packet, sealed));
    // 1064 bytes of packet, 8 of counter in front and 16 of tag behind.
    ASSERT_EQ(sealed.size(), 1088u);
    EXPECT_EQ(hex(std::span(sealed).first(8)), "0102030405060708");
    // The receiver passes the counter separately, so open takes what follows it: ciphertext and
    // then the tag.
    const auto body = std::span<const std::uint8_t>(sealed).subspan(8);
    ASSERT_TRUE(client.open(0x0102030405060708ull, body, opened));
    EXPECT_EQ(opened, packet);
    ASSERT_TRUE(client.open(0x0102030405060708ull, body, opened));  // again: no replay rule
    EXPECT_FALSE(host.open(0x0102030405060708ull, body, opened));   // own prefix is not the peer's
    EXPECT_FALSE(client.open(0x0102030405060709ull, body, opened));
    // Flips one bit in the first ciphertext byte, one in byte 500, and one in the last byte of the
    // 1080-byte body, which belongs to the tag.
    for (std::size_t bit : {std::size_t{0}, std::size_t{8 * 500}, 8 * (body.size() - 1)}) {
        auto t = std::vector<std::uint8_t>(body.begin(), body.end());
        t[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(client.open(0x0102030405060708ull, t, opened)) << bit;
    }
    // 15 bytes is one short of a tag, so there is nothing to authenticate; this and the empty body
    // must be refused without reading past the end.
    EXPECT_FALSE(client.open(1, std::span(sealed).subspan(8, 15), opened));
    EXPECT_FALSE(client.open(1, {}, opened));
}

// Sealing and opening run on different AES-GCM implementations: every
// packet length around the cipher's 16-byte blocks, and counters that use
// every byte of the nonce, must come back whole and be refused when the tag
// is cut.
TEST(SessionCryptoTest, SealedByOneOpenedByTheOtherAcrossLengths) {
    const std::uint8_t key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    SessionCrypto host(key, 0x01020304, Role::Host), client(key, 0x01020304, Role::Client);
    // Around the block edge, and around the edges of the widest code's
    // 4-, 16- and 48-block strides.
    const std::size_t lengths[] = {0,   1,   15,  16,  17,  40,  41,   63,        64,   65,
                                   255, 256, 257, 767, 768, 769, 1492, 1984 + 40, 4096, 16385};
    const std::uint64_t counters[] = {0, 1, 0xFFFFFFFFull, 0x0102030405060708ull, ~0ull};
    std::vector<std::uint8_t> sealed, opened;
    // Advances for every length and counter pair, so each of the packets gets its own seed and a
    // leftover result from the previous round is not mistaken for this one.
    std::uint32_t seed = 1;
    for (std::size_t n : lengths) {
        for (std::uint64_t c : counters) {
            const auto packet = bytes_of(n, seed++);
            ASSERT_TRUE(host.seal(c, packet, sealed)) << n;
            ASSERT_EQ(sealed.size(), n + SEAL_OVERHEAD) << n;
            std::uint64_t read = 0;
            // Rebuilds the counter with the first byte as the most significant, independently of
            // how seal wrote it.
            for (std::size_t k = 0; k < SEAL_COUNTER_LEN; ++k) read = read << 8 | sealed[k];
            EXPECT_EQ(read, c);
            const auto body = std::span<const std::uint8_t>(sealed).subspan(SEAL_COUNTER_LEN);
            ASSERT_TRUE(client.open(c, body, opened)) << n << " counter " << c;
            EXPECT_EQ(opened, packet) << n;
            // For n = 0 the body is the tag alone, so this also covers an input of 15 bytes.
            EXPECT_FALSE(client.open(c, body.first(body.size() - 1), opened)) << n;
        }
    }
}

// The datagram layout checked by an AES-GCM implementation we did not write.
TEST(SessionCryptoTest, MatchesIndependentAesGcm) {
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    auto probe =
        sxtest::run({"/usr/bin/python3", "-c", "import cryptography"}, sxtest::current_env());
    if (probe.status != 0) GTEST_SKIP() << "python3-cryptography not installed";
    // Small shards and no recovery keep the datagram short enough to pass as a command-line
    // argument. The 10-byte frame fits in one 64-byte shard.
    Config cfg = make_config(Role::Host, false, true, 64, 4, 0);
    cfg.max_frame_bytes = 4096;
    auto session = Session::create(std::move(cfg), loopback_pair(0, 0).first);
    ASSERT_TRUE(session);
    auto d1 = (*session)->seal_frame(bytes_of(10, 3), 7, 1);
    ASSERT_TRUE(d1);
    const std::string first = hex((*d1)[0]);
    // The nonce is the 4-byte prefix followed by the 8 counter bytes as sent, and the same counter
    // bytes are the associated data. decrypt raises when the tag does not match, so a wrong layout
    // shows up as a non-zero exit status.
    const std::string script = R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
d = bytes.fromhex(sys.argv[1])
key = bytes(range(1, 17))
salt = (0x89ABCDEF).to_bytes(4, 'little')
prefix = bytes([salt[0] & 0x7F]) + salt[1:]
pt = AESGCM(key).decrypt(prefix + d[:8], d[8:], d[:8])
print(pt.hex())
)";
    auto r = sxtest::run({"/usr/bin/python3", "-c", script, first}, sxtest::current_env());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(first.substr(0, 16), "0000000000000000");  // first datagram, counter 0
    // Drops the newline that print adds.
    const std::string pt = r.out.substr(0, r.out.size() - 1);
    // The plaintext is a 40-byte header and a full 64-byte shard, although the frame has 10 bytes:
    // the shard is sent at its full size.
    ASSERT_EQ(pt.size(), 2u * (40 + 64));
    EXPECT_EQ(pt.substr(72, 2), "c9");  // packet magic at byte 36
    // Character 80 is byte 40, right after the header; 20 characters are the 10 frame bytes.
    EXPECT_EQ(pt.substr(80, 20), hex(bytes_of(10, 3)));
}

// The table holds values on both sides of several limits. A shard of 1984 bytes plus 40 of header
// and 24 of sealing is exactly 2048, while 1986 goes over. With 2-byte shards and one shard per
// block, a 1 MiB frame would need 524,288 blocks, more than a u16 can count.
TEST(SessionCreate, RefusalsInOrder) {
    struct Case {
        std::size_t S;
        std::uint16_t D;
        std::uint8_t P;
        bool gf16;
        std::size_t max_frame;
        bool zero_key;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {1984, 200, 15, false, 1 << 20, false, nullptr},
        {0, 200, 15, false, 1 << 20, false, "shard_payload must be even and > 0"},
        {1983, 200, 15, false, 1 << 20, false, "shard_payload must be even and > 0"},
        {1986, 200, 15, false, 1 << 20, false,
         "shard_payload too large to fit a datagram (header + crypto overhead)"},
        {1024, 0, 15, false, 1 << 20, false, "max_data_per_block must be > 0"},
        {1024, 232, 10, false, 1 << 20, false,
         "max_data_per_block + recovery exceeds the FEC scheme's shard ceiling"},
        {1024, 231, 10, false, 1 << 20, false, nullptr},
        {1024, 4096, 10, true, 1 << 20, false, nullptr},
        {1024, 200, 15, false, 0, false, "max_frame_bytes must be > 0"},
        {2, 1, 0, false, std::size_t{1} << 20, false,
         "max_frame_bytes too large for this shard/block configuration (block count overflows "
         "u16)"},
        // A length near the top of the range must not wrap the block count to 0.
        {1024, 200, 15, false, SIZE_MAX, false,
         "max_frame_bytes too large for this shard/block configuration (block count overflows "
         "u16)"},
        {1024, 200, 15, false, SIZE_MAX - 1023, false,
         "max_frame_bytes too large for this shard/block configuration (block count overflows "
         "u16)"},
        {1024, 200, 15, false, 1 << 20, true,
         "encrypt requires a non-zero session key (see crypto nonce-uniqueness contract)"},
    };
    for (const auto& c : cases) {
        // Encryption is on in every row, so that the zero-key row reaches the key check.
        Config cfg = make_config(Role::Host, c.gf16, true, c.S, c.D, c.P);
        cfg.max_frame_bytes = c.max_frame;
        if (c.zero_key) std::memset(cfg.key, 0, 16);
        auto s = Session::create(std::move(cfg), loopback_pair(0, 0).first);
        if (c.error == nullptr) {
            EXPECT_TRUE(s) << c.S << "/" << c.D;
        } else {
            // Stops the test here if the session was accepted, because error() below needs a
            // failed result.
            ASSERT_FALSE(s) << c.error;
            EXPECT_EQ(s.error().kind(), StrevalixError::Kind::InvalidArg);
            EXPECT_STREQ(s.error().message(), c.error);
        }
    }
    // Without encryption the key is not used for sealing, and a zero key is accepted.
    Config plain = make_config(Role::Host, false, false);
    std::memset(plain.key, 0, 16);
    EXPECT_TRUE(Session::create(std::move(plain), loopback_pair(0, 0).first));
}

TEST(SessionRoles, MisuseIsAnError) {
    auto [a, b] = loopback_pair(0, 0);
    auto host = Session::create(make_config(Role::Host, false, false), std::move(a));
    auto client = Session::create(make_config(Role::Client, false, false), std::move(b));
    const std::uint8_t one[] = {1};
    EXPECT_STREQ((*host)->poll_frame().error().message(), "poll_frame called on a host session");
    EXPECT_STREQ((*client)->seal_frame(one, 0, 1).error().message(),
                 "seal_frame called on a client session");
    // submit_frame reports the same text as seal_frame, so the message names seal_frame here too.
    EXPECT_STREQ((*client)->submit_frame(one, 0, 1).error().message(),
                 "seal_frame called on a client session");
}

TEST(SessionLoopback, FramesRoundTripAndBadDatagramsAreSkipped) {
    for (bool gf16 : {false, true}) {
        for (bool encrypt : {false, true}) {
            auto [a, b] = loopback_pair(0, 0);
            auto* raw_client_tx = b.get();
            auto host = Session::create(make_config(Role::Host, gf16, encrypt), std::move(a));
            auto client = Session::create(make_config(Role::Client, gf16, encrypt), std::move(b));
            ASSERT_TRUE(host && client);
            // Nothing, a single byte, exactly one full block (200 shards of 1024), and 2 MiB,
            // which takes 11 blocks with the last one partly filled.
            for (std::size_t size :
                 {std::size_t{0}, std::size_t{1}, std::size_t{1024 * 200}, std::size_t{2 << 20}}) {
                const auto frame = bytes_of(size, static_cast<std::uint32_t>(size));
                ASSERT_TRUE((*host)->submit_frame(frame, size + 1, 5));
                // Submitting an empty frame succeeds, but the client has no frame to report for
                // it.
                if (size == 0) {
                    EXPECT_EQ((*client)->poll_frame().error().kind(),
                              StrevalixError::Kind::NoFrame);
                    continue;
                }
                auto f = (*client)->poll_frame();
                ASSERT_TRUE(f) << f.error().to_string();
                EXPECT_EQ(f->data, frame);
                EXPECT_EQ(f->timestamp, size + 1);
                EXPECT_EQ(f->frame_flags, 5u);
            }
            EXPECT_EQ((*client)->poll_frame().error().kind(), StrevalixError::Kind::NoFrame);
            // Oversized and too-short datagrams touch no counter.
            const auto before = (*client)->stats().datagrams_received.load();
            auto [x, y] = loopback_pair(0, 0);
            (void)raw_client_tx;
            auto client2 = Session::create(make_config(Role::Client, gf16, encrypt), std::move(y));
            // 2049 is one byte over the largest datagram that the shard_payload check allows for;
            // 7 is one byte less than the counter of a sealed datagram.
            std::vector<std::uint8_t> huge(2049, 0), tiny(7, 0);
            ASSERT_TRUE(x->send(huge));
            ASSERT_TRUE(x->send(tiny));
            EXPECT_EQ((*client2)->poll_frame().error().kind(), StrevalixError::Kind::NoFrame);
            // With encryption neither datagram is counted; without it one of the two is.
            EXPECT_EQ((*client2)->stats().datagrams_received.load(), encrypt ? 0u : 1u);
            EXPECT_EQ((*client)->stats().datagrams_received.load(), before);
        }
    }
}

TEST(SessionLoopback, LossBelowRecoveryIsRepairedAboveIsCountedNeverCorrupt) {
    // Every 12th datagram lost: below 15 % recovery per block.
    auto [a, b] = loopback_pair(12, 0);
    // A block is 100 data and 15 recovery shards. Of 115 consecutive datagrams at most 10 are lost
    // at this rate, so every block can be rebuilt.
    auto host = Session::create(make_config(Role::Host, true, true, 1024, 100, 15), std::move(a));
    auto client =
        Session::create(make_config(Role::Client, true, true, 1024, 100, 15), std::move(b));
    for (int i = 0; i < 10; ++i) {
        const auto frame = bytes_of(1024 * 100 * 2, i);
        ASSERT_TRUE((*host)->submit_frame(frame, i, 1));
        auto f = (*client)->poll_frame();
        ASSERT_TRUE(f) << i;
        EXPECT_EQ(f->data, frame);
    }
    // Shows that shards really were lost and rebuilt; the comparisons above would also pass on a
    // pair that dropped nothing.
    EXPECT_GT((*client)->stats().shards_repaired.load(), 0u);

    // Every 2nd datagram lost: frames cannot complete; nothing wrong comes out.
    auto [c, d] = loopback_pair(2, 0);
    // Here a block is 20 data and 3 recovery shards. Losing every second datagram takes 11 or 12
    // of 23, far more than 3 can replace.
    auto host2 = Session::create(make_config(Role::Host, false, false, 1024, 20, 15), std::move(c));
    auto client2 =
        Session::create(make_config(Role::Client, false, false, 1024, 20, 15), std::move(d));
    // All frames are queued before the first poll, so newer frames arrive while older ones are
    // still incomplete and push them out, which the eviction count below checks.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE((*host2)->submit_frame(bytes_of(1024 * 40, i), i, 1));
    int completed = 0;
    while (true) {
        auto f = (*client2)->poll_frame();
        if (!f) break;
        ++completed;
    }
    EXPECT_EQ(completed, 0);
    EXPECT_GT((*client2)->stats().frames_evicted.load(), 0u);
}

TEST(LoopbackTransportTest, DropEveryNth) {
    auto [a, b] = loopback_pair(3, 0);
    for (std::uint8_t i = 1; i <= 6; ++i) {
        const std::uint8_t d[] = {i};
        // A dropped datagram still reports success to the sender, as a loss on a network would.
        EXPECT_EQ(a->send(d), true);
        EXPECT_EQ(b->send(d), true);
    }
    std::vector<std::uint8_t> got_b, got_a;
    while (auto d = *b->recv()) got_b.push_back((*d)[0]);
    while (auto d = *a->recv()) got_a.push_back((*d)[0]);
    // 1 and 4 are missing: the first datagram of each group of three is the one dropped. The drop
    // rate applies to the first end's sends; the second end was given 0 and loses nothing.
    EXPECT_EQ(got_b, (std::vector<std::uint8_t>{2, 3, 5, 6}));
    EXPECT_EQ(got_a, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
    std::vector<std::vector<std::uint8_t>> none;
    std::vector<std::size_t> lens;
    // With the queue drained and no buffers supplied, the call succeeds with a count of zero
    // instead of failing.
    EXPECT_EQ(*a->recv_batch(none, lens), 0u);
}

// A client sizes its per-block shard limit from the configured percentage;
// a host that raises its percentage later must still send blocks within it.
TEST(SessionAdaptiveRecovery, RaisedPercentageKeepsEveryBlockWithinTheConfiguredLimit) {
    struct Case {
        bool gf16;
        std::size_t S;
        std::uint16_t D;
        std::size_t frame_shards;
        std::size_t max_frame_bytes;  // 0: 64 MiB
        std::uint8_t pct;
        // The largest data count whose total with recovery stays within the configured one. At 50
        // %, 146 + 73 = 219 fits in 220, but 147 would need 74 more and reach 221.
        std::uint16_t want_data_per_block;
    };
    const Case cases[] = {
        // 4,096 + 410 = 4,506 shards per block; at 50 %: 3,004 + 1,502.
        {true, 64, 4096, 4200, 0, 50, 3004},
        {true, 64, 4096, 4200, 0, 11, 4059},
        // Not raised: the configured shape.
        {true, 64, 4096, 4200, 0, 10, 4096},
        {true, 64, 4096, 4200, 0, 3, 4096},
        // GF(2^8): 200 + 20 = 220 per block; at 50 %: 146 + 73.
        {false, 256, 200, 450, 0, 50, 146},
        // A frame that would need more blocks than the peer accepts goes
        // out with the configured shape and percentage.
        {true, 64, 4096, 4096, 4096 * 64, 50, 3004},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "gf16=" << c.gf16 << " pct=" << int{c.pct} << " shards=" << c.frame_shards);
        // Unsealed, so that the test can read the packet headers.
        auto host_cfg = make_config(Role::Host, c.gf16, false, c.S, c.D, 10);
        // The client stays at 10 % throughout; its limits come from this configuration, and it is
        // not told of the host's change.
        auto client_cfg = make_config(Role::Client, c.gf16, false, c.S, c.D, 10);
        if (c.max_frame_bytes != 0) {
            host_cfg.max_frame_bytes = c.max_frame_bytes;
            client_cfg.max_frame_bytes = c.max_frame_bytes;
        }
        auto [a, b] = loopback_pair(0, 0);
        auto host = Session::create(std::move(host_cfg), std::move(a));
        auto client = Session::create(std::move(client_cfg), std::move(b));
        ASSERT_TRUE(host && client);
        (*host)->set_recovery_pct(c.pct);
        EXPECT_EQ((*host)->recovery_pct(), c.pct);
        EXPECT_EQ((*host)->data_per_block(), c.want_data_per_block);
        // Seven bytes short of whole shards, so the last shard is partly filled and the client
        // must restore the exact length.
        const auto frame = bytes_of(c.S * c.frame_shards - 7, c.frame_shards);
        auto sealed = (*host)->seal_frame(frame, 1, 5);
        ASSERT_TRUE(sealed);
        // The limit is read from the client, since that is the side that has to accept the blocks.
        const std::size_t limit = (*client)->limits().max_total_shards;
        for (const auto& d : *sealed) {
            // The header starts at the first byte because the sessions are unsealed; with
            // encryption a counter would come first and the rest would be ciphertext.
            const auto h = PacketHeader::read(d.data());
            ASSERT_LE(std::size_t{h.data_shards} + h.recovery_shards, limit);
            ASSERT_LE(h.block_count, (*client)->limits().max_blocks);
        }
        // seal_frame returned its datagrams without sending them, so the same payload is submitted
        // again to travel through the pair.
        ASSERT_TRUE((*host)->submit_frame(frame, 2, 5));
        auto f = (*client)->poll_frame();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->data, frame);
        EXPECT_EQ((*client)->stats().packets_dropped.load(), 0u);
    }
}
