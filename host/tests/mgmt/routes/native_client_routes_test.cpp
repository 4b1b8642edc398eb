// The native trust store over the management API: list and unpair.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "native_pairing/trust_store_file.hpp"
#include "routes_fixture.hpp"

namespace sxtest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace np = strevalix_host::native_pairing;

// Lists and unpairs native clients over HTTP and compares three views of the same data: the
// route's answer, the trust store file and the native store object. Tests that need entries write
// the file before start(), so the host comes up with them. Requests then go out with the token, or
// with the fixture's trusted certificate where its own pairing is being tested.
constexpr const char* NATIVE_CLIENTS = "/api/v1/native/clients";

class NativeClientsTest : public RoutesTest {
  protected:
    // A trust store file holding `clients` and `trusted` as "console".
    void store_file(std::vector<np::PairedClient> clients) {
        // Added last, so the store has one more entry than the caller passed, and the trusted
        // certificate counts as paired in these tests.
        clients.push_back({"console", trusted.fingerprint});
        std::ofstream(trust_store, std::ios::binary) << np::serialize_trust_store(clients);
        // The stream above closed at the end of its statement, so the file is complete when its
        // access is narrowed to the owner.
        fs::permissions(trust_store, fs::perms::owner_read | fs::perms::owner_write);
    }
    std::vector<np::PairedClient> on_disk() {
        auto parsed = np::parse_trust_store(file_text(trust_store));
        EXPECT_TRUE(parsed.has_value());
        // A file that does not parse is reported and gives an empty list, which avoids
        // dereferencing a missing value.
        return parsed ? *parsed : std::vector<np::PairedClient>{};
    }
    json listed() { return json::parse(get(NATIVE_CLIENTS).body); }
};

TEST_F(NativeClientsTest, ListsTheTrustStoreInItsOrder) {
    store_file({{"Laptop", fingerprint_of('a')}, {"Phone", fingerprint_of('b')}});
    start();
    EXPECT_EQ(get(NATIVE_CLIENTS).body,
              R"([{"name":"Laptop","fingerprint":")" + fingerprint_of('a') +
                  R"("},{"name":"Phone","fingerprint":")" + fingerprint_of('b') +
                  R"("},{"name":"console","fingerprint":")" + trusted.fingerprint + R"("}])");
    // A re-paired client moves to the end under its new name.
    ASSERT_TRUE(native->add("Laptop 2", fingerprint_of('a')).has_value());
    // The size stays 3: adding a known fingerprint replaces its entry instead of making a second
    // one.
    const json l = listed();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[2], (json{{"name", "Laptop 2"}, {"fingerprint", fingerprint_of('a')}}));
}

TEST_F(NativeClientsTest, UnpairIgnoresLetterCaseAndRemovesEveryMatch) {
    std::string mixed = fingerprint_of('c');
    // One capital and 63 lower-case letters match neither stored spelling exactly, so both entries
    // go only if letter case is ignored.
    mixed[0] = 'C';
    store_file({{"Laptop", fingerprint_of('a')},
                {"lower", fingerprint_of('c')},
                {"upper", "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC"}});
    start();
    ASSERT_EQ(listed().size(), 4u);
    LogCapture log;
    const std::string sent = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    const Curl one = del(std::string(NATIVE_CLIENTS) + "/" + sent);
    EXPECT_EQ(one.status, 204u);
    EXPECT_EQ(one.body, "");
    // The log shows the fingerprint as sent, in capitals, not as stored.
    EXPECT_EQ(log.count("strevalix_host::mgmt: management API: native client unpaired "
                        "fingerprint=\"" +
                        sent + "\""),
              1u);
    // Both case variants of one fingerprint go with one request.
    EXPECT_EQ(del(std::string(NATIVE_CLIENTS) + "/" + mixed).status, 204u);
    // The file and the list must agree, so the removal is both saved and visible.
    const std::vector<np::PairedClient> left = {{"console", trusted.fingerprint}};
    EXPECT_EQ(on_disk(), left);
    EXPECT_EQ(listed(),
              (json::array({{{"name", "console"}, {"fingerprint", trusted.fingerprint}}})));
    // Unpairing takes effect at the next certificate check.
    EXPECT_EQ(call({.path = NATIVE_CLIENTS, .cert = &trusted}).status, 200u);
    // The 200 just above shows that the certificate worked until this request. Afterwards the same
    // certificate gets 401 without a restart.
    EXPECT_EQ(del(std::string(NATIVE_CLIENTS) + "/" + trusted.fingerprint).status, 204u);
    EXPECT_EQ(call({.path = NATIVE_CLIENTS, .cert = &trusted}).status, 401u);
    EXPECT_EQ(listed(), json::array());
}

// Malformed values get the same 404 as unknown ones: 63 and 65 characters, an encoded space and a
// non-ASCII letter.
TEST_F(NativeClientsTest, UnknownFingerprintsAnswer404AndLeaveTheFileAlone) {
    store_file({{"Laptop", fingerprint_of('a')}});
    start();
    const std::string before = file_text(trust_store);
    // The time is compared as well as the content, as rewriting identical bytes would otherwise go
    // unnoticed.
    const auto mtime = fs::last_write_time(trust_store);
    for (const std::string& fp :
         {fingerprint_of('a').substr(1), fingerprint_of('a') + "a", fingerprint_of('d'),
          std::string("not%20hex"), std::string("%C3%A9")}) {
        const Curl c = del(std::string(NATIVE_CLIENTS) + "/" + fp);
        EXPECT_EQ(c.status, 404u) << fp;
        EXPECT_EQ(c.body, R"({"error":"no paired native client with that fingerprint"})") << fp;
    }
    EXPECT_EQ(file_text(trust_store), before);
    EXPECT_EQ(fs::last_write_time(trust_store), mtime);
    EXPECT_EQ(listed().size(), 2u);
}

// The client must stay paired in memory when the file cannot be written, or memory and disk would
// disagree after a restart.
TEST_F(NativeClientsTest, AFailedSaveAnswers500AndKeepsTheClient) {
    store_file({{"Laptop", fingerprint_of('a')}});
    start();
    // A directory stands where the file must be written.
    fs::remove(trust_store);
    fs::create_directory(trust_store);
    const Curl c = del(std::string(NATIVE_CLIENTS) + "/" + fingerprint_of('a'));
    EXPECT_EQ(c.status, 500u);
    const std::string error = json::parse(c.body)["error"];
    // The rest of the text depends on the system's error, so the test just requires that something
    // follows the prefix.
    EXPECT_TRUE(error.starts_with("could not persist trust store: ")) << error;
    EXPECT_GT(error.size(), std::string("could not persist trust store: ").size());
    EXPECT_EQ(listed().size(), 2u);
    EXPECT_TRUE(native->is_paired(fingerprint_of('a')));
    // Once the file can be written again, the same request goes through.
    fs::remove(trust_store);
    // The file was gone, so finding the console entry in it shows that the store is written out
    // whole from memory.
    EXPECT_EQ(del(std::string(NATIVE_CLIENTS) + "/" + fingerprint_of('a')).status, 204u);
    EXPECT_EQ(on_disk(), (std::vector<np::PairedClient>{{"console", trusted.fingerprint}}));
}

// Reading degrades to an empty list, while unpairing answers 503 rather than 404, as there is no
// store to search.
TEST_F(NativeClientsTest, WithoutANativeStoreTheListIsEmptyAndUnpairUnavailable) {
    start(false);
    EXPECT_EQ(get(NATIVE_CLIENTS).body, "[]");
    const Curl c = del(std::string(NATIVE_CLIENTS) + "/" + fingerprint_of('a'));
    EXPECT_EQ(c.status, 503u);
    EXPECT_EQ(c.body, R"({"error":"native host not enabled"})");
}

}  // namespace
}  // namespace sxtest
