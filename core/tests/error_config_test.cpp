/*
 * Pins the exact wording of the library's errors and the memory behaviour of the Config record.
 * The error tests build values through factory functions and compare whole strings, so a reworded
 * message fails here. The record tests fill fields by hand, destroy or move the object and then
 * read its bytes: key and salt have to be zero, the other checked fields as they were. The last
 * test fixes field offsets, the size of Role and the comparison of Mode.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "strevalix/config.hpp"
#include "strevalix/error.hpp"

using namespace strevalix;

TEST(Errors, DisplayTexts) {
    struct Case {
        StrevalixError e;
        const char* text;
    } cases[] = {
        {StrevalixError::invalid_arg("bad Hello"), "invalid argument: bad Hello"},
        {FecError::too_few_shards(3, 5),
         "fec error: too few shards to reconstruct (have 3, need 5)"},
        {FecError::config("no data shards"),
         "fec error: invalid shard configuration: no data shards"},
        {FecError::backend("gf8 encode"), "fec error: backend error: gf8 encode"},
        {StrevalixError::crypto(), "crypto seal/open failed"},
        {StrevalixError::bad_packet(), "malformed packet"},
        {StrevalixError::no_frame(), "no complete frame available yet"},
        {StrevalixError::unsupported("frame too large"), "unsupported: frame too large"},
        {StrevalixError::io(IoError::custom("gone")), "io error: gone"},
        {StrevalixError::timeout(), "timed out"},
        {StrevalixError::closed(), "session closed"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
    EXPECT_EQ(StrevalixError::io(IoError::from_errno(ECONNREFUSED)).to_string(),
              std::string("io error: ") + std::strerror(ECONNREFUSED) + " (os error 111)");
}

TEST(Errors, SourcesAndDebugForms) {
    // A FecError turns into a StrevalixError without a cast and stays reachable, both as source
    // text and through fec().
    StrevalixError fec = FecError::too_few_shards(3, 5);
    ASSERT_TRUE(fec.has_source());
    EXPECT_EQ(fec.source_string(), "too few shards to reconstruct (have 3, need 5)");
    EXPECT_EQ(*fec.fec(), FecError::too_few_shards(3, 5));
    EXPECT_FALSE(StrevalixError::crypto().has_source());
    EXPECT_FALSE(StrevalixError::invalid_arg("x").has_source());
    EXPECT_TRUE(StrevalixError::io(IoError::from_errno(EIO)).has_source());

    EXPECT_EQ(StrevalixError::crypto().debug_string(), "Crypto");
    EXPECT_EQ(StrevalixError::invalid_arg("bad Start").debug_string(), "InvalidArg(\"bad Start\")");
    EXPECT_EQ(fec.debug_string(), "Fec(TooFewShards { have: 3, need: 5 })");
}

TEST(ConfigRecord, DestructionWipesOnlyKeyAndSalt) {
    // The object is built inside a local array so that its destructor can be run by hand while the
    // array lives on; placement new needs the storage aligned for Config.
    alignas(Config) unsigned char storage[sizeof(Config)];
    Config* c = new (storage) Config();
    // The key becomes 0xA0 to 0xAF, with no zero byte in it, so a byte the destructor missed
    // cannot pass for a wiped one.
    for (int i = 0; i < 16; ++i) c->key[i] = static_cast<std::uint8_t>(0xA0 + i);
    c->shard_payload = 1452;
    c->max_frame_bytes = 64u << 20;
    c->nonce_salt = 0xDEADBEEF;
    c->reserved = 7;
    c->max_data_per_block = 4096;
    c->recovery_pct = 10;
    c->gf16 = 1;
    c->role = Role::Client;
    c->stream_tag = 1;
    c->encrypt = 1;
    c->~Config();
    // The storage still holds the record's bytes after destruction.
    const Config* after = reinterpret_cast<const Config*>(storage);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(after->key[i], 0) << i;
    EXPECT_EQ(after->nonce_salt, 0u);
    EXPECT_EQ(after->shard_payload, 1452u);
    EXPECT_EQ(after->max_frame_bytes, 64u << 20);
    EXPECT_EQ(after->reserved, 7u);
    EXPECT_EQ(after->max_data_per_block, 4096);
    EXPECT_EQ(after->recovery_pct, 10);
    EXPECT_EQ(after->gf16, 1);
    EXPECT_EQ(after->role, Role::Client);
    EXPECT_EQ(after->stream_tag, 1u);
    EXPECT_EQ(after->encrypt, 1);
}

TEST(ConfigRecord, MoveWipesTheSource) {
    Config a;
    a.key[0] = 9;
    a.nonce_salt = 5;
    a.shard_payload = 1024;
    // The move has to clear the secrets in its source, or the key would stay in memory twice; an
    // ordinary field such as the 1024 is left there.
    Config b(std::move(a));
    EXPECT_EQ(b.key[0], 9);
    EXPECT_EQ(b.nonce_salt, 5u);
    EXPECT_EQ(a.key[0], 0);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(a.nonce_salt, 0u);
    EXPECT_EQ(a.shard_payload, 1024u);
}

TEST(ConfigRecord, LayoutIsFixed) {
    // offsetof is only guaranteed for standard-layout types, so the offset checks below depend on
    // this.
    static_assert(std::is_standard_layout_v<Config>);
    EXPECT_EQ(offsetof(Config, shard_payload), 16u);
    EXPECT_EQ(offsetof(Config, nonce_salt), 32u);
    EXPECT_EQ(sizeof(Role), 4u);
    EXPECT_EQ((Mode{1920, 1080, 60}), (Mode{1920, 1080, 60}));
    EXPECT_NE((Mode{1920, 1080, 60}), (Mode{1920, 1080, 120}));
}
