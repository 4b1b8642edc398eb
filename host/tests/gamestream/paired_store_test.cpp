// The live list of paired GameStream certificates and its file: what a
// change writes, how a failed save leaves list and file, and that an
// unusable file is kept before anything replaces it.
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "gamestream/state/paired.hpp"
#include "log_capture.hpp"
#include "state_files.hpp"
#include "strevalix/hex.hpp"

namespace {

namespace fs = std::filesystem;
using strevalix_host::CertDer;
using strevalix_host::load_paired;
using strevalix_host::PairedCerts;
using strevalix_host::PairedStore;

// SetUp points STREVALIX_CONFIG_DIR at cfg() but does not create it. A test that needs a file in
// place makes the directory first; one that does not covers a first start.
class PairedStoreTest : public ::testing::Test {
  protected:
    void SetUp() override { env.set("STREVALIX_CONFIG_DIR", cfg().string()); }
    fs::path cfg() const { return tmp.path() / "cfg"; }
    fs::path file() const { return cfg() / "paired.json"; }
    // A store loaded from the configuration directory, as at start-up.
    void start() { store.reset(load_paired(cfg())); }

    // Members are destroyed in reverse order: the store first, then the environment guard, and the
    // directory last, so the directory outlives both.
    sxtest::TempDir tmp;
    sxtest::EnvGuard env;
    PairedStore store;
};

// SHA-256 over the whole DER, as 64 lower-case hex digits; this is the text that contains and
// remove are given.
std::string fp(const CertDer& der) {
    return strevalix::sha256_hex(der);
}

TEST_F(PairedStoreTest, ChangesWriteTheCompactFileOwnerOnly) {
    start();  // no directory yet
    // The bytes are not a real certificate, so the store has to take them unparsed. 0 and 255 are
    // the ends of the byte range and must come out as plain decimal numbers.
    const CertDer a{48, 130, 0, 255}, b{7};
    ASSERT_TRUE(store.add(a));
    EXPECT_EQ(sxtest::slurp_file(file()), "[[48,130,0,255]]");
    EXPECT_EQ(sxtest::mode_of(cfg()), 0700u);
    EXPECT_EQ(sxtest::mode_of(file()), 0600u);
    ASSERT_TRUE(store.add(b));
    ASSERT_TRUE(store.add(a));  // paired again: listed twice
    EXPECT_EQ(sxtest::slurp_file(file()), "[[48,130,0,255],[7],[48,130,0,255]]");
    EXPECT_EQ(store.count(), 3u);
    // Reads the file back apart from the live store: order and duplicates must survive the round
    // trip.
    EXPECT_EQ(load_paired(cfg()).certs, (PairedCerts{a, b, a}));
    EXPECT_TRUE(sxtest::temporaries_in(cfg()).empty());

    // Removal ignores the case of the text and drops every copy.
    std::string upper = fp(a);
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto removed = store.remove(upper);
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(*removed, 2u);
    EXPECT_EQ(sxtest::slurp_file(file()), "[[7]]");
    EXPECT_EQ(store.snapshot(), PairedCerts{b});

    // Removing nothing writes nothing, even when writes would fail.
    sxtest::WriteFault full;
    // The fault stays active until the end of the test. Removing a fingerprint that is no longer
    // listed still succeeds with 0, while removing b has to save and so fails, and b must then
    // still be in the list.
    removed = store.remove(fp(a));
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, 0u);
    EXPECT_FALSE(store.remove(fp(b)));  // this one needs the disk
    EXPECT_EQ(store.snapshot(), PairedCerts{b});
}

TEST_F(PairedStoreTest, ContainsComparesTheLowerCaseFingerprintExactly) {
    // Fills the list directly, without a file, since contains is asked only about the list in
    // memory.
    store.reset({{CertDer{1, 2, 3}, CertDer{4, 5}}, false});
    const std::string second = fp(CertDer{4, 5});
    std::string upper = second;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Makes sure the fingerprint has a letter in it; with digits alone the upper-case text would
    // be the same and would rightly be found.
    ASSERT_NE(upper, second);
    EXPECT_TRUE(store.contains(second));
    EXPECT_TRUE(store.contains(fp(CertDer{1, 2, 3})));
    EXPECT_FALSE(store.contains(upper));
    EXPECT_FALSE(store.contains(second + " "));
    // 63 of the 64 digits: a matching prefix is not enough.
    EXPECT_FALSE(store.contains(second.substr(0, 63)));
    EXPECT_FALSE(store.contains(""));
    EXPECT_FALSE(store.contains(fp(CertDer{4})));
}

TEST_F(PairedStoreTest, AFailedSaveIsReportedAndUndone) {
    fs::create_directories(cfg());
    sxtest::write_file(file(), "[[1]]");
    start();
    // The two cases fail at different steps of a save: writing the temporary file, and renaming it
    // over paired.json, which fails because a regular file cannot replace a directory.
    struct Case {
        const char* name;
        bool full_disk;  // else a directory in the file's place
        const char* warning;
    };
    for (const Case c :
         {Case{"full disk", true, "persisting pairings failed (temp write) error="},
          Case{"directory in place", false, "persisting pairings failed (rename) error="}}) {
        SCOPED_TRACE(c.name);
        // Lives for one turn of the loop, so the fault is gone before the second case, which needs
        // its temporary write to work.
        std::optional<sxtest::WriteFault> full;
        if (c.full_disk) {
            full.emplace(ENOSPC);
        } else {
            fs::remove(file());
            fs::create_directory(file());
        }
        sxtest::LogCapture logs;
        auto added = store.add(CertDer{9, 9});
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error().chain().front(), "save paired.json");
        EXPECT_EQ(logs.count(c.warning), 1u);
        auto removed = store.remove(fp(CertDer{1}));
        ASSERT_FALSE(removed);
        // The capture spans both calls, so the count goes from 1 after the failed add to 2 after
        // the failed remove.
        EXPECT_EQ(logs.count(c.warning), 2u);
        // Both changes were rolled back: {9,9} is not in the list and {1} still is.
        EXPECT_EQ(store.snapshot(), PairedCerts{CertDer{1}});
        EXPECT_TRUE(store.contains(fp(CertDer{1})));
        EXPECT_TRUE(sxtest::temporaries_in(cfg()).empty());
    }
    // The directory is still there, untouched; once it goes, saves work.
    EXPECT_TRUE(fs::is_directory(file()));
    fs::remove(file());
    ASSERT_TRUE(store.add(CertDer{9, 9}));
    // A save writes the whole list, so [1] is back on disk although the loop deleted the file that
    // held it.
    EXPECT_EQ(sxtest::slurp_file(file()), "[[1],[9,9]]");
}

TEST_F(PairedStoreTest, AnUnusableFileIsKeptAsideByteForByte) {
    fs::create_directories(cfg());
    // 256 does not fit in a byte, and that one number makes the whole file unusable: the good
    // entry [1,2,3] is not loaded either. The second text is a valid list followed by something
    // else.
    const std::string first = "[[1,2,3],[4,256]]", second = "[[5]] trailing";
    sxtest::write_file(file(), first);
    start();
    EXPECT_EQ(store.count(), 0u);
    EXPECT_EQ(sxtest::slurp_file(file()), first);  // loading leaves it
    {
        sxtest::LogCapture logs;
        ASSERT_TRUE(store.add(CertDer{7}));
        EXPECT_EQ(logs.count("kept the unreadable paired.json aside before replacing it path=" +
                             file().string() + " kept_as=" + file().string() + ".bad"),
                  1u);
        ASSERT_TRUE(store.add(CertDer{8}));  // only the first save keeps it
    }
    EXPECT_EQ(sxtest::slurp_file(cfg() / "paired.json.bad"), first);
    EXPECT_EQ(sxtest::slurp_file(file()), "[[7],[8]]");
    EXPECT_FALSE(fs::exists(cfg() / "paired.json.bad.1"));

    // Damaged again before the next start: kept under the next name.
    sxtest::write_file(file(), second);
    // A new load arms the step again, so the next save keeps the file aside once more. The list
    // starts empty because the damaged text replaced [[7],[8]], which is why only [[9]] is written
    // below.
    start();
    ASSERT_TRUE(store.add(CertDer{9}));
    EXPECT_EQ(sxtest::slurp_file(cfg() / "paired.json.bad"), first);
    EXPECT_EQ(sxtest::slurp_file(cfg() / "paired.json.bad.1"), second);
    EXPECT_EQ(sxtest::slurp_file(file()), "[[9]]");
    EXPECT_EQ(sxtest::mode_of(file()), 0600u);
}

TEST_F(PairedStoreTest, NoPlaceToKeepTheFileMeansNoSave) {
    fs::create_directories(cfg());
    sxtest::write_file(file(), "not json");
    sxtest::write_file(cfg() / "paired.json.bad", "x");
    // Together with paired.json.bad this takes 100 names, up to paired.json.bad.99, after which
    // the store gives up looking for a free one.
    for (int n = 1; n < 100; ++n)
        sxtest::write_file(cfg() / ("paired.json.bad." + std::to_string(n)), "x");
    start();
    sxtest::LogCapture logs;
    auto added = store.add(CertDer{1});
    ASSERT_FALSE(added);
    EXPECT_EQ(logs.count("persisting pairings failed (temp write) error=keep the unreadable "
                         "paired.json aside: "),
              1u);
    EXPECT_EQ(store.count(), 0u);
    // Losing the new pairing is preferred to overwriting a file that could not be kept.
    EXPECT_EQ(sxtest::slurp_file(file()), "not json");
    // Once a name is free the next save keeps it there first.
    fs::remove(cfg() / "paired.json.bad.42");
    // The same store without a reload: the failed attempt left the step pending, so this save
    // tries again and finds the one free name.
    ASSERT_TRUE(store.add(CertDer{1}));
    EXPECT_EQ(sxtest::slurp_file(cfg() / "paired.json.bad.42"), "not json");
    EXPECT_EQ(sxtest::slurp_file(file()), "[[1]]");
}

TEST_F(PairedStoreTest, ConcurrentChangesAreAllSaved) {
    start();
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([this, i] {
            EXPECT_TRUE(store.add(CertDer{static_cast<std::uint8_t>(i)}));
            EXPECT_TRUE(store.contains(fp(CertDer{static_cast<std::uint8_t>(i)})));
        });
    }
    for (auto& t : threads) t.join();
    auto saved = load_paired(cfg()).certs;
    // Compared before sorting, so the order must match too. If list and file were not changed
    // together, an older list could be written last and the file would lack a certificate.
    EXPECT_EQ(saved, store.snapshot());
    // The threads finish in no fixed order, while want is built in ascending order.
    std::sort(saved.begin(), saved.end());
    PairedCerts want;
    for (int i = 0; i < kThreads; ++i) want.push_back(CertDer{static_cast<std::uint8_t>(i)});
    EXPECT_EQ(saved, want);
    EXPECT_TRUE(sxtest::temporaries_in(cfg()).empty());
}

}  // namespace
