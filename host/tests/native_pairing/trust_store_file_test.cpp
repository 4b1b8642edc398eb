/*
 * Checks the trust store's file: which JSON is accepted, the exact bytes written, and what
 * survives failed, interrupted and concurrent saves. The lower tests call the reader, the
 * serializer and save directly; the others go through a pairing store, which loads the file once
 * and writes the whole list on each change. Faults are injected for the length of a scope, so what
 * follows the closing brace runs with normal reads and writes again. Memory and file are compared
 * after a change, since a store must not show a client that its file lacks.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "env_guard.hpp"
#include "log_capture.hpp"
#include "native_pairing/native_pairing.hpp"
#include "native_pairing/trust_store_file.hpp"
#include "state_files.hpp"

using namespace strevalix_host::native_pairing;
namespace fs = std::filesystem;

namespace {

const std::string kFpA(64, 'a');
const std::string kFpB(64, 'b');

}  // namespace

// Refusal covers the whole file: with one good client and one lacking its fingerprint, the result
// is empty, not the good one alone. A document or client may be an object or an array of its
// members in order, which is why a bare array of clients fails: its first element would have to be
// the client list. Unknown keys may repeat, known ones may not.
TEST(TrustStoreFile, AcceptedShapesAndRefusals) {
    const std::vector<PairedClient> two = {{"Deck", "aa"}, {"Phone", "bb"}};
    struct Case {
        const char* what;
        std::string text;
        std::vector<PairedClient> want;
    } cases[] = {
        {"object form",
         R"({"clients":[{"name":"Deck","fingerprint":"aa"},{"name":"Phone","fingerprint":"bb"}]})",
         two},
        {"white space around", " \n{\"clients\": []}\n\t ", {}},
        {"extra keys ignored",
         R"({"v":1,"clients":[{"fingerprint":"aa","x":[1,2],"name":"Deck"}],"w":{}})",
         {{"Deck", "aa"}}},
        {"positional document", R"([[{"name":"Deck","fingerprint":"aa"},["Phone","bb"]]])", two},
        {"client as pair", R"({"clients":[["Deck","aa"]]})", {{"Deck", "aa"}}},
        {"repeated ignored key", R"({"clients":[],"x":1,"x":2})", {}},
        {"repeated key inside ignored member", R"({"clients":[],"x":{"name":1,"name":2}})", {}},
        {"missing file content", "", {}},
        {"null", "null", {}},
        {"bare array of clients", R"([{"name":"Deck","fingerprint":"aa"}])", {}},
        {"missing fingerprint",
         R"({"clients":[{"name":"Deck","fingerprint":"aa"},{"name":"x"}]})",
         {}},
        {"missing clients", R"({"other":[]})", {}},
        {"repeated clients", R"({"clients":[],"clients":[]})", {}},
        {"repeated name", R"({"clients":[{"name":"a","name":"b","fingerprint":"aa"}]})", {}},
        {"repeated fingerprint",
         R"({"clients":[{"name":"a","fingerprint":"aa","fingerprint":"bb"}]})",
         {}},
        {"wrong member type", R"({"clients":[{"name":1,"fingerprint":"aa"}]})", {}},
        {"pair too long", R"({"clients":[["a","b","c"]]})", {}},
        {"positional with two elements", R"([[],[]])", {}},
        {"trailing content", R"({"clients":[]} x)", {}},
        {"two documents", R"({"clients":[]}{"clients":[]})", {}},
    };
    sxtest::TempDir dir;
    const fs::path f = dir.path() / "strevalix1-paired.json";
    for (const auto& c : cases) {
        // The same path is rewritten for each case, so no state but the text differs.
        sxtest::write_file(f, c.text);
        EXPECT_EQ(read_trust_store(f), c.want) << c.what;
    }
    EXPECT_TRUE(read_trust_store(dir.path() / "absent.json").empty());
    EXPECT_TRUE(read_trust_store(dir.path()).empty());  // a directory
}

TEST(TrustStoreFile, ExactOutputAndRoundTrip) {
    // An empty list stays on one line, and the output has no newline at its end.
    EXPECT_EQ(serialize_trust_store({}), "{\n  \"clients\": []\n}");
    const std::vector<PairedClient> clients = {{"Steam \"Deck\"", kFpA}, {"Téléphone\tx", kFpB}};
    // Quotes and tabs are escaped while é is written as it is. The comparison is byte for byte, so
    // a change of indent or member order shows up here.
    const std::string want =
        "{\n"
        "  \"clients\": [\n"
        "    {\n"
        "      \"name\": \"Steam \\\"Deck\\\"\",\n"
        "      \"fingerprint\": \"" +
        kFpA +
        "\"\n"
        "    },\n"
        "    {\n"
        "      \"name\": \"Téléphone\\tx\",\n"
        "      \"fingerprint\": \"" +
        kFpB +
        "\"\n"
        "    }\n"
        "  ]\n"
        "}";
    EXPECT_EQ(serialize_trust_store(clients), want);
    auto back = parse_trust_store(want);
    // Without a value the next line would have nothing to compare, so the parser's error is
    // printed and the test ends.
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, clients);
}

TEST(TrustStoreFile, SaveIsOwnerOnlyAndLeavesNoTemporary) {
    sxtest::TempDir dir;
    TrustStore store;
    // Neither "new" nor "cfg" exists yet; save has to create them, and the directory that holds
    // the file must come out as 0700.
    store.path = dir.path() / "new" / "cfg" / "strevalix1-paired.json";
    store.clients = {{"one", kFpA}};
    ASSERT_TRUE(save(store));
    EXPECT_EQ(read_trust_store(store.path), store.clients);
    EXPECT_EQ(sxtest::mode_of(store.path), 0600u);
    EXPECT_EQ(sxtest::mode_of(store.path.parent_path()), 0700u);
    EXPECT_TRUE(sxtest::temporaries_in(store.path.parent_path()).empty());
    // Counts every entry, so a leftover under a name the temporaries helper does not know would be
    // noticed as well.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(store.path.parent_path()), fs::directory_iterator()),
        1);
    // Extra members read from a file are not written back.
    sxtest::write_file(store.path,
                       R"({"clients":[{"name":"x","fingerprint":"aa","extra":1}],"v":2})");
    // A client holds just a name and a fingerprint, so "extra" and "v" are lost on reading and the
    // next save drops them from the file.
    store.clients = read_trust_store(store.path);
    ASSERT_TRUE(save(store));
    EXPECT_EQ(sxtest::slurp_file(store.path),
              "{\n  \"clients\": [\n    {\n      \"name\": \"x\",\n      \"fingerprint\": \"aa\"\n "
              "   }\n  ]\n}");
}

// A save writes a temporary sibling and then renames it over the target. Whichever step fails, the
// target must be as before and the sibling must be gone.
TEST(TrustStoreFile, FailedWritesKeepThePreviousFile) {
    sxtest::TempDir dir;
    TrustStore store;
    store.path = dir.path() / "strevalix1-paired.json";
    store.clients = {{"old", kFpA}};
    ASSERT_TRUE(save(store));
    // The raw bytes, so that even a rewrite with the same clients in another layout would count as
    // a change.
    const std::string before = sxtest::slurp_file(store.path);

    // The temporary sibling cannot be written in full (a full disk).
    store.clients = {{"new", kFpB}};
    {
        const sxtest::WriteFault full_disk(ENOSPC);
        auto r = save(store);
        ASSERT_FALSE(r);
        // The caller gets the system's own error text, not a general failure message.
        EXPECT_EQ(r.error().message(), std::strerror(ENOSPC));
    }
    EXPECT_EQ(sxtest::slurp_file(store.path), before);
    EXPECT_TRUE(sxtest::temporaries_in(dir.path()).empty());

    // The rename fails: the target is a directory.
    TrustStore onto_dir;
    onto_dir.path = dir.path() / "is-a-dir.json";
    fs::create_directory(onto_dir.path);
    // An entry inside makes it visible if save cleared the directory away to make room for its
    // file.
    fs::create_directory(onto_dir.path / "keep");
    ASSERT_FALSE(save(onto_dir));
    EXPECT_TRUE(fs::exists(onto_dir.path / "keep"));
    EXPECT_TRUE(sxtest::temporaries_in(dir.path()).empty());
}

TEST(TrustStoreFile, PairingStoreUsesThePathRuleAndRestoresOnFailure) {
    sxtest::TempDir dir;
    sxtest::EnvGuard env;
    env.set("STREVALIX_CONFIG_DIR", (dir.path() / "cfg").string());
    // With no path given, the store derives it from the configuration directory set above.
    auto p = NativePairing::load_with(std::nullopt, std::nullopt, false);
    EXPECT_EQ(p->trust_store_path(), dir.path() / "cfg" / "strevalix1-paired.json");
    ASSERT_TRUE(p->add("Deck", kFpA));
    EXPECT_EQ(read_trust_store(p->trust_store_path()), (std::vector<PairedClient>{{"Deck", kFpA}}));

    // A failing save leaves memory, file and pending list as they were.
    p->note_pending("Phone", kFpB, std::nullopt);
    {
        const sxtest::WriteFault full_disk(ENOSPC);
        EXPECT_FALSE(p->add("Phone", kFpB));
        // Deck must come back into the list when the removal cannot be saved, or the running store
        // and the next start would disagree.
        EXPECT_FALSE(p->remove(kFpA));
    }
    EXPECT_EQ(p->clients(), (std::vector<PairedClient>{{"Deck", kFpA}}));
    EXPECT_EQ(read_trust_store(p->trust_store_path()), p->clients());
    ASSERT_EQ(p->pending().size(), 1u);
    EXPECT_TRUE(sxtest::temporaries_in(dir.path() / "cfg").empty());

    // Removing what is not there answers false without writing.
    fs::remove(p->trust_store_path());
    auto r = p->remove(kFpB);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_FALSE(fs::exists(p->trust_store_path()));

    // A fresh store reads what was saved.
    ASSERT_TRUE(p->add("Phone", kFpB));
    auto again = NativePairing::load_with(p->trust_store_path(), std::nullopt, false);
    EXPECT_EQ(again->clients(), p->clients());
}

// Loading an unreadable file starts with an empty list and a warning. The first save then moves
// the old bytes aside before it writes, since a plain overwrite would lose the paired devices for
// good.
TEST(TrustStoreFile, CorruptFileIsKeptAsideNotSilentlyReplaced) {
    sxtest::TempDir dir;
    const fs::path f = dir.path() / "strevalix1-paired.json";
    const std::string corrupt = R"({"clients":[{"name":"Deck","fingerprint":"aa"})";  // cut short
    sxtest::write_file(f, corrupt);
    // Occupies the first name for a kept copy, so the store has to move on to ".bad.1" instead of
    // overwriting it.
    sxtest::write_file(dir.path() / "strevalix1-paired.json.bad", "an older bad file");

    sxtest::LogCapture logs;
    auto p = NativePairing::load_with(f, std::nullopt, false);
    EXPECT_TRUE(p->clients().empty());
    EXPECT_EQ(logs.count("WARN"), 1u);
    EXPECT_EQ(logs.count("native trust store could not be read"), 1u);
    EXPECT_EQ(sxtest::slurp_file(f), corrupt);  // loading alone changes nothing on disk

    ASSERT_TRUE(p->add("Phone", kFpB));
    EXPECT_EQ(sxtest::slurp_file(dir.path() / "strevalix1-paired.json.bad"), "an older bad file");
    EXPECT_EQ(sxtest::slurp_file(dir.path() / "strevalix1-paired.json.bad.1"), corrupt);
    EXPECT_EQ(read_trust_store(f), (std::vector<PairedClient>{{"Phone", kFpB}}));
    EXPECT_EQ(logs.count("kept the unreadable native trust store aside"), 1u);

    // Only the first save keeps a copy.
    ASSERT_TRUE(p->add("Deck", kFpA));
    EXPECT_FALSE(fs::exists(dir.path() / "strevalix1-paired.json.bad.2"));

    // Missing and empty files are not worth a warning or a copy.
    sxtest::LogCapture quiet;
    const fs::path empty = dir.path() / "empty.json";
    sxtest::write_file(empty, "");
    auto e = NativePairing::load_with(empty, std::nullopt, false);
    auto m = NativePairing::load_with(dir.path() / "missing.json", std::nullopt, false);
    // The save is what would make a copy; loading alone would not show the difference.
    ASSERT_TRUE(e->add("x", kFpA));
    EXPECT_FALSE(fs::exists(dir.path() / "empty.json.bad"));
    EXPECT_EQ(quiet.count("WARN"), 0u);
}

// For each kind of bad path the load has to return with an empty list. Just the oversized file is
// reported; the others give no such message.
TEST(TrustStoreFile, HostileFilesAndForeignDirectoriesGiveAnEmptyStorePromptly) {
    sxtest::TempDir dir;
    const fs::path f = dir.path() / "strevalix1-paired.json";
    // Opening or reading such a path might block rather than fail, so a watchdog spans all the
    // loads.
    const sxtest::Watchdog watchdog(60);
    for (sxtest::Hostile h : sxtest::ALL_HOSTILE) {
        make_hostile(f, h);
        sxtest::LogCapture logs;
        auto p = NativePairing::load_with(f, std::nullopt, false);
        EXPECT_TRUE(p->clients().empty()) << hostile_name(h);
        // A huge regular file is someone's data: reported and kept aside.
        EXPECT_EQ(logs.count("native trust store could not be read"),
                  h == sxtest::Hostile::Oversized ? 1u : 0u)
            << hostile_name(h);
    }
    // A read error is reported, and the file is kept aside before a save.
    sxtest::write_file(f, R"({"clients":[]})");
    {
        const sxtest::ReadFault fault(f, EIO);
        sxtest::LogCapture logs;
        auto p = NativePairing::load_with(f, std::nullopt, false);
        EXPECT_EQ(logs.count("Input/output error"), 1u);
        // Still within the read fault, so keeping the file aside must work although its content
        // cannot be read.
        ASSERT_TRUE(p->add("Deck", kFpA));
    }
    EXPECT_EQ(sxtest::slurp_file(dir.path() / "strevalix1-paired.json.bad"), R"({"clients":[]})");

    // A list in a directory another user controls is not trusted, and
    // nothing is written there.
    const fs::path foreign = dir.path() / "foreign";
    fs::create_directory(foreign);
    sxtest::write_file(foreign / "strevalix1-paired.json",
                       R"({"clients":[{"name":"planted","fingerprint":")" + kFpB + R"("}]})");
    // Giving a directory to another uid needs root rights, so the test stops here without them.
    // The file itself keeps its owner, which leaves the directory as the reason for the refusal.
    ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
    sxtest::LogCapture logs;
    auto p = NativePairing::load_with(foreign / "strevalix1-paired.json", std::nullopt, false);
    EXPECT_FALSE(p->is_paired(kFpB));
    EXPECT_EQ(logs.count("belongs to uid 4242"), 1u);
    // Refused as well: saving would put the list where another user could replace it.
    EXPECT_FALSE(p->add("Deck", kFpA));
    // The plain reader still returns the planted client, so the check of the owner lies in loading
    // the store, not in read_trust_store.
    EXPECT_EQ(read_trust_store(foreign / "strevalix1-paired.json").size(), 1u);
}

// Loading removes leftovers under both naming schemes, the hidden one with hex digits and the
// plain ".tmp" one, although the store's own file does not exist. Names that belong to another
// file are left alone.
TEST(TrustStoreFile, StaleTemporariesAreSweptAtLoad) {
    sxtest::TempDir dir;
    const fs::path f = dir.path() / "strevalix1-paired.json";
    sxtest::write_file(dir.path() / ".strevalix1-paired.json.0011223344556677.tmp",
                       "a killed writer's");
    sxtest::write_file(dir.path() / "strevalix1-paired.json.tmp", "an older writer's");
    sxtest::write_file(dir.path() / "other.json.tmp", "not ours");
    auto p = NativePairing::load_with(f, std::nullopt, false);
    EXPECT_TRUE(sxtest::temporaries_in(dir.path()).empty());
    // Checked by name, because the helper above does not report every ".tmp" file: it must come
    // back empty while other.json.tmp is still there.
    EXPECT_FALSE(fs::exists(dir.path() / "strevalix1-paired.json.tmp"));
    EXPECT_TRUE(fs::exists(dir.path() / "other.json.tmp"));
}

// A torn or missing file would read as an empty list, which equals neither of the two, so a
// partial write cannot pass unnoticed.
TEST(TrustStoreFile, KilledSavesLeaveTheOldOrTheNewList) {
    sxtest::TempDir dir;
    TrustStore store;
    store.path = dir.path() / "strevalix1-paired.json";
    const std::vector<PairedClient> one = {{"one", kFpA}};
    std::vector<PairedClient> many;
    // An entry takes about 129 bytes, so this list fills some 38 KB and gives a kill more to
    // interrupt. All entries share one fingerprint; reading and saving keep such duplicates,
    // otherwise the comparison with 300 clients would fail.
    for (int i = 0; i < 300; ++i) many.push_back({"device " + std::to_string(i), kFpB});
    store.clients = one;
    // Saved before any kill, so there is an old list to fall back on from the first round.
    ASSERT_TRUE(save(store));
    sxtest::kill_during_writes(
        [&](unsigned i) {
            // Alternates the lists so that successive saves differ in content and length.
            store.clients = i % 2 ? one : many;
            (void)save(store);
        },
        [&] {
            const auto now = read_trust_store(store.path);
            EXPECT_TRUE(now == one || now == many) << now.size() << " clients";
        });
}

TEST(TrustStoreFile, SavesDoNotHoldTheStoreLockAndKeepTheirOrder) {
    sxtest::TempDir dir;
    auto p = NativePairing::load_with(dir.path() / "strevalix1-paired.json", std::nullopt, false);
    ASSERT_TRUE(p->add("Deck", kFpA));

    // A save held on the disk: readers still answer, and the new client is
    // not seen before its file is saved.
    std::promise<void> entered, release;
    auto held = release.get_future().share();
    std::atomic<bool> once{false};
    strevalix_host::write_faults::install([&](std::string_view) {
        // Just the first write is held. It reports its arrival and then waits for the release;
        // later ones pass, as returning 0 means no error.
        if (!once.exchange(true)) {
            entered.set_value();
            held.wait();
        }
        return 0;
    });
    auto adding = std::async(std::launch::async, [&] { return p->add("Phone", kFpB); });
    // The reader must not start before the save is stuck in its write, or it would prove nothing.
    entered.get_future().wait();
    auto reader = std::async(std::launch::async, [&] {
        return std::make_tuple(p->is_paired(kFpA), p->is_paired(kFpB), p->clients().size(),
                               p->status().paired_clients);
    });
    // The answer is taken while the write is still held, and the release comes before the check on
    // it. A failed ASSERT returns from the test, and the futures from std::async wait in their
    // destructors, so without the release it would hang there.
    const auto answered = reader.wait_for(std::chrono::seconds(20));
    release.set_value();
    ASSERT_EQ(answered, std::future_status::ready) << "a reader waited for the file write";
    // Deck is paired, Phone is not yet, and both counts still say one.
    EXPECT_EQ(reader.get(), std::make_tuple(true, false, std::size_t{1}, 1u));
    EXPECT_TRUE(adding.get());
    // The hook refers to locals of this test, so it is removed once the held save has finished.
    strevalix_host::write_faults::clear();
    EXPECT_TRUE(p->is_paired(kFpB));

    // Concurrent changes: the file ends as the list in memory.
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // The thread number is copied because the loop changes t while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const std::string fp = std::string(63, 'c') + static_cast<char>('0' + t);
                // Steps 2, 5 and 8 remove and the other seven add, so each thread ends with an add
                // at step 9 and leaves its own device paired.
                if (i % 3 == 2) {
                    ASSERT_TRUE(p->remove(fp));
                } else {
                    ASSERT_TRUE(p->add("device " + std::to_string(t * 10 + i), fp));
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    // If saves could overtake one another, an older list written last would differ from memory
    // here.
    EXPECT_EQ(read_trust_store(p->trust_store_path()), p->clients());
    // Deck and Phone plus one device from each of the six threads.
    EXPECT_EQ(p->clients().size(), 2u + 6u);
}
