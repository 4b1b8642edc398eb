// Devices waiting for the operator's decision: list, approve, deny, with a
// device's connection waiting in wait_for_decision as the native host waits.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "native_pairing/trust_store_file.hpp"
#include "process.hpp"
#include "routes_fixture.hpp"
#include "util/runtime.hpp"

namespace sxtest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace np = strevalix_host::native_pairing;
using namespace std::chrono_literals;

constexpr const char* PENDING = "/api/v1/native/pending";
// The raw string needs its own delimiter because the text contains a parenthesis followed by a
// quote, which would end a plain one.
const std::string GONE =
    R"x({"error":"no pending request with that id (it may have expired — have the device retry)"})x";

// The id is taken as text so that tests can also send ones that are not numbers.
std::string approve_path(const std::string& id) {
    return std::string(PENDING) + "/" + id + "/approve";
}
std::string deny_path(const std::string& id) {
    return std::string(PENDING) + "/" + id + "/deny";
}

// Adds a separate runtime on which the waiting devices run, so that a test can hold several
// connections open while its own thread sends the operator's requests.
class PendingTest : public RoutesTest {
  protected:
    // A device's connection waiting for the decision, as the native host
    // parks it; returns once the wait is registered.
    std::future<np::PairingDecision> wait_for(const std::string& fingerprint) {
        // The count is taken before the coroutine starts, so that the new wait can be told from
        // those already there. Nothing else may start or end a wait meanwhile.
        const auto before = native->decisions().waiting();
        auto f =
            boost::asio::co_spawn(devices.executor(), native->wait_for_decision(fingerprint, 60s),
                                  boost::asio::use_future);
        // co_spawn only schedules the coroutine on the other thread, so the test polls until it
        // has registered, for about 10 seconds at most. Deciding earlier could miss the device.
        for (int i = 0; i < 2000 && native->decisions().waiting() == before; ++i) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(native->decisions().waiting(), before + 1) << "the device is not waiting";
        return f;
    }
    static np::PairingDecision decided(std::future<np::PairingDecision>& f) {
        // The limit is half the 60 seconds the device is given, so a missed wake-up is reported as
        // a failure rather than mistaken for the device's own timeout.
        if (f.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "the waiting device was not woken";
            return np::PairingDecision::TimedOut;
        }
        // This consumes the future, so a device's decision can be fetched once.
        return f.get();
    }
    json listed() { return json::parse(get(PENDING).body); }
    strevalix_host::Runtime devices{strevalix_host::Runtime::Options{.workers = 1}};
};

// Requests are listed by id with their age, and one that reaches 600 seconds is gone.
TEST_F(PendingTest, ListsKnocksInArrivalOrderUntilTheyAre600SecondsOld) {
    start();
    // The tab in the name is shown as a space. The empty name of the second device is replaced by
    // "device " and the first 8 characters of its fingerprint.
    native->note_pending("Alice's\tThinkPad", fingerprint_of('a'), std::nullopt);
    clock.advance(100s);
    native->note_pending("", fingerprint_of('b'), std::nullopt);
    EXPECT_EQ(get(PENDING).body,
              R"([{"id":0,"name":"Alice's ThinkPad","fingerprint":")" + fingerprint_of('a') +
                  R"(","age_secs":100},{"id":1,"name":"device bbbbbbbb","fingerprint":")" +
                  fingerprint_of('b') + R"(","age_secs":0}])");
    // The ages become 100 + 499 = 599 and 0 + 499 = 499, so both requests are still just within
    // the limit.
    clock.advance(499s);
    json l = listed();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0]["age_secs"], 599);
    EXPECT_EQ(l[1]["age_secs"], 499);
    // A new knock keeps its id and place and restarts its age.
    native->note_pending("Alice again", fingerprint_of('a'), std::nullopt);
    // The second device reaches 499 + 101 = 600 and drops out. The first knocked again a moment
    // ago, so it is 101 seconds old instead of 700.
    clock.advance(101s);
    l = listed();
    ASSERT_EQ(l.size(), 1u) << "the 600 s old request is gone";
    EXPECT_EQ(l[0]["id"], 0);
    EXPECT_EQ(l[0]["name"], "Alice again");
    EXPECT_EQ(l[0]["age_secs"], 101);
}

// The name is followed through the answer, the client list, the file on disk and the log, which do
// not all show it in the same form.
TEST_F(PendingTest, ApproveKeepsOrReplacesTheNameAndWakesTheDevice) {
    start();
    struct Row {
        std::string body;
        std::string answered;  // the name in the answer
        std::string stored;    // the name in the trust store
    };
    // A missing or null name keeps the one from the knock. A given name is answered as sent but
    // stored trimmed, with each run of white space made one space. An empty name is not the same
    // as null: it replaces the knocked one and is stored as the "device" default.
    const std::vector<Row> rows = {
        {"{}", "Knocked Name", "Knocked Name"},
        {R"({"name": null})", "Knocked Name", "Knocked Name"},
        {R"([null])", "Knocked Name", "Knocked Name"},
        {R"({"name": "  Living   Room\tTV "})", "  Living   Room\tTV ", "Living Room TV"},
        {R"({"name": ""})", "", "device "},
        {R"({"name": "Den", "label": "ignored"})", "Den", "Den"},
    };
    char digit = 'a';
    for (const auto& row : rows) {
        const std::string fp = fingerprint_of(digit++);
        native->note_pending("Knocked  Name", fp, std::nullopt);
        // The request just added is the last in the list, so its id is read from there instead of
        // being assumed.
        const auto id = json::parse(get(PENDING).body).back()["id"].get<unsigned>();
        // The device has to be waiting before the approval, or there would be nobody to wake.
        auto device = wait_for(fp);
        LogCapture log;
        const Curl c = post_json(approve_path(std::to_string(id)), row.body);
        ASSERT_EQ(c.status, 200u) << row.body << " " << c.body;
        EXPECT_EQ(json::parse(c.body), (json{{"name", row.answered}, {"fingerprint", fp}}));
        // The comparison above ignores the order of the fields. This one checks the exact bytes,
        // and needs ordered_json because nlohmann::json sorts its keys and would put the
        // fingerprint first.
        EXPECT_EQ(c.body,
                  (nlohmann::ordered_json{{"name", row.answered}, {"fingerprint", fp}}.dump()));
        EXPECT_EQ(decided(device), np::PairingDecision::Approved) << row.body;
        // "device " in a row is a marker; it is completed here because the fingerprint differs for
        // each row.
        const std::string stored =
            row.stored == "device " ? "device " + fp.substr(0, 8) : row.stored;
        EXPECT_EQ(json::parse(get("/api/v1/native/clients").body).back(),
                  (json{{"name", stored}, {"fingerprint", fp}}));
        // The file is parsed again to show that the approval reached the disk, not just the
        // running host.
        const auto file = np::parse_trust_store(file_text(trust_store));
        ASSERT_TRUE(file.has_value());
        EXPECT_EQ(file->back(), (np::PairedClient{stored, fp}));
        // The log writes the name's control characters escaped.
        std::string logged_name;
        // The log uses the name as answered, not as stored, so its spaces stay and a tab appears
        // as a backslash and a t.
        for (const char ch : row.answered)
            logged_name += ch == '\t' ? std::string("\\t") : std::string(1, ch);
        EXPECT_EQ(log.count("strevalix_host::mgmt: management API: pending device approved "
                            "(delegated pairing) name=" +
                            logged_name + " fingerprint=" + fp),
                  1u)
            << row.body;
        // Approval removed the request; a second approval finds nothing.
        const Curl again = post_json(approve_path(std::to_string(id)), "{}");
        EXPECT_EQ(again.status, 404u);
        EXPECT_EQ(again.body, GONE);
    }
    EXPECT_EQ(listed(), json::array());
}

// A denial ends the wait of the device it names and leaves the other request, and the device
// behind it, waiting.
TEST_F(PendingTest, DenyDropsTheRequestAndRefusesTheWaitingDevice) {
    start();
    native->note_pending("one", fingerprint_of('a'), std::nullopt);
    native->note_pending("two", fingerprint_of('b'), std::nullopt);
    auto device = wait_for(fingerprint_of('b'));
    auto bystander = wait_for(fingerprint_of('a'));
    LogCapture log;
    // Denying reads no body, so this junk without a JSON content type does no harm, whereas
    // approving would refuse it.
    const Curl c =
        call({.method = "POST", .path = deny_path("1"), .headers = {BEARER}, .body = "junk"});
    EXPECT_EQ(c.status, 204u);
    EXPECT_EQ(c.body, "");
    EXPECT_EQ(decided(device), np::PairingDecision::Denied);
    EXPECT_EQ(log.count("strevalix_host::mgmt: management API: pending device denied id=1"), 1u);
    // The other device went back to waiting, registering its wait again in
    // its own time.
    EXPECT_TRUE(sxtest::wait_until([&] { return native->decisions().waiting() == 1; }, 5s, 5ms));
    // A zero wait just asks whether the future is ready; a timeout means the bystander has
    // received no decision.
    EXPECT_EQ(bystander.wait_for(0s), std::future_status::timeout);
    const Curl again = call({.method = "POST", .path = deny_path("1"), .headers = {BEARER}});
    EXPECT_EQ(again.status, 404u);
    EXPECT_EQ(again.body, R"({"error":"no pending request with that id"})");
    EXPECT_EQ(listed().size(), 1u);
    // Denial is no block list: the device knocks again under a new id.
    native->note_pending("two", fingerprint_of('b'), std::nullopt);
    // Ids are not used again: 0 and 1 were given out, so the new knock gets 2 although 1 is free.
    EXPECT_EQ(listed().back()["id"], 2);
    ASSERT_EQ(call({.method = "POST", .path = deny_path("0"), .headers = {BEARER}}).status, 204u);
    // This also ends the bystander's wait, so no device is left waiting when the test finishes.
    EXPECT_EQ(decided(bystander), np::PairingDecision::Denied);
}

TEST_F(PendingTest, TheIdSegmentIsAnUnsigned32BitNumber) {
    start();
    // The four knocks get the ids 0 to 3, which the requests below rely on.
    for (char d : {'a', 'b', 'c', 'd'}) native->note_pending("x", fingerprint_of(d), std::nullopt);
    // Read before the handler runs, after authentication.
    EXPECT_EQ(call({.method = "POST", .path = deny_path("abc")}).status, 401u);
    // Each of these fails to parse: a sign, letters, a fraction, 2^32 as one past the range, a
    // space on either side, and a hex prefix. Both routes must refuse them alike.
    for (const std::string id : {"-1", "abc", "3.0", "4294967296", "%203", "0x3", "3%20"}) {
        for (const auto& path : {deny_path(id), approve_path(id)}) {
            const Curl c = post_json(path, "{}");
            EXPECT_EQ(c.status, 400u) << path;
            EXPECT_EQ(c.headers.at("content-type"), "application/json") << path;
            // The message quotes the segment after percent-decoding, so %203 appears as a space
            // and a 3.
            const std::string decoded = id == "%203" ? " 3" : id == "3%20" ? "3 " : id;
            EXPECT_EQ(c.body, nlohmann::json({{"error", "Invalid URL: Cannot parse `" + decoded +
                                                            "` to a `u32`"}})
                                  .dump())
                << path;
        }
    }
    // A bad id wins over a bad body.
    const Curl both = call({.method = "POST",
                            .path = approve_path("x"),
                            .headers = {BEARER, "Content-Type: text/plain"},
                            .body = "?"});
    EXPECT_EQ(both.status, 400u);
    EXPECT_EQ(listed().size(), 4u);
    // The one client was there from the start, so none of the refused approvals paired a device.
    EXPECT_EQ(native->clients().size(), 1u);
    // "+3" names request 3; the largest id parses and names nothing.
    EXPECT_EQ(call({.method = "POST", .path = deny_path("+3"), .headers = {BEARER}}).status, 204u);
    // %2B decodes to a plus sign, so this names request 2 just as "+3" named request 3.
    EXPECT_EQ(call({.method = "POST", .path = deny_path("%2B2"), .headers = {BEARER}}).status,
              204u);
    // 4294967295 is 2^32 - 1 and fits, so the answer is 404 for an unknown request and not 400 for
    // a bad id.
    EXPECT_EQ(post_json(approve_path("4294967295"), "{}").status, 404u);
    // Leading zeros do not count against the range: the value is the same as above, though the
    // text is longer.
    EXPECT_EQ(
        call({.method = "POST", .path = deny_path("0004294967295"), .headers = {BEARER}}).status,
        404u);
    const json l = listed();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0]["id"], 0);
    EXPECT_EQ(l[1]["id"], 1);
}

TEST_F(PendingTest, ApproveChecksTheBodyBeforeTheStore) {
    start();
    native->note_pending("x", fingerprint_of('a'), std::nullopt);
    struct Row {
        std::vector<std::string> headers;
        std::optional<std::string> body;
        unsigned status;
    };
    // The empty array is refused because the name's position is missing, while [null] is accepted.
    // An empty body counts as broken JSON once the JSON content type is announced.
    const std::vector<Row> rows = {
        {{BEARER}, std::string("{}"), 415},
        {{BEARER, JSON_TYPE}, std::string(""), 400},
        {{BEARER, JSON_TYPE}, std::string(R"({"name": 7})"), 422},
        {{BEARER, JSON_TYPE}, std::string(R"({"name": "a", "name": "b"})"), 422},
        {{BEARER, JSON_TYPE}, std::string("[]"), 422},
    };
    for (const auto& row : rows) {
        const Curl c = call({.method = "POST",
                             .path = approve_path("0"),
                             .headers = row.headers,
                             .body = row.body});
        EXPECT_EQ(c.status, row.status) << row.body.value_or("<none>");
    }
    // The request is still listed and no client was added, so a refused body has no effect and the
    // operator can try again.
    EXPECT_EQ(listed().size(), 1u);
    EXPECT_EQ(native->clients().size(), 1u);
}

// Saving comes before any lasting effect: when it fails, the request stays, the device keeps
// waiting and is not paired.
TEST_F(PendingTest, AFailedApprovalKeepsTheRequestAndWakesNobody) {
    start();
    native->note_pending("Tablet", fingerprint_of('a'), std::nullopt);
    auto device = wait_for(fingerprint_of('a'));
    const std::string before = file_text(trust_store);
    fs::remove(trust_store);
    // A directory under the file's name makes saving fail, whatever rights the user running the
    // test has.
    fs::create_directory(trust_store);
    const Curl c = post_json(approve_path("0"), "{}");
    EXPECT_EQ(c.status, 500u);
    const std::string error = json::parse(c.body)["error"];
    EXPECT_TRUE(error.starts_with("could not persist trust store: ")) << error;
    EXPECT_EQ(native->decisions().waiting(), 1u) << "nobody was woken";
    // Both checks are needed: the count shows that the wait is still registered, and the future
    // that no decision was handed out.
    EXPECT_EQ(device.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(listed().size(), 1u);
    EXPECT_FALSE(native->is_paired(fingerprint_of('a')));
    // With the file writable again the same approval goes through.
    fs::remove(trust_store);
    // The id is still 0, since the failed attempt neither removed nor renumbered the request.
    EXPECT_EQ(post_json(approve_path("0"), "{}").status, 200u);
    EXPECT_EQ(decided(device), np::PairingDecision::Approved);
    EXPECT_NE(file_text(trust_store), before);
}

// The order of the calls matters: denying works on an expired request that is still stored, but
// approving first removes the expired ones.
TEST_F(PendingTest, AnExpiredRequestIsStillDeniedUntilSweptButNotApproved) {
    start();
    native->note_pending("a", fingerprint_of('a'), std::nullopt);
    native->note_pending("b", fingerprint_of('b'), std::nullopt);
    // At exactly 600 seconds both requests count as expired; one second earlier they would still
    // be listed.
    clock.advance(600s);
    EXPECT_EQ(call({.method = "POST", .path = deny_path("0"), .headers = {BEARER}}).status, 204u);
    const Curl approve = post_json(approve_path("1"), "{}");
    EXPECT_EQ(approve.status, 404u);
    EXPECT_EQ(approve.body, GONE);
    EXPECT_FALSE(native->is_paired(fingerprint_of('b')));
    // The same kind of denial succeeded for id 0 above; here it finds nothing, because the failed
    // approval in between removed request 1.
    EXPECT_EQ(call({.method = "POST", .path = deny_path("1"), .headers = {BEARER}}).status, 404u)
        << "the approval swept it";
}

// Without a store the list reads as empty, while both decisions are refused with the same error
// text.
TEST_F(PendingTest, WithoutANativeStoreTheListIsEmptyAndDecisionsUnavailable) {
    start(false);
    EXPECT_EQ(get(PENDING).body, "[]");
    const std::string unavailable = R"({"error":"native host not enabled"})";
    EXPECT_EQ(post_json(approve_path("0"), "{}").body, unavailable);
    const Curl deny = call({.method = "POST", .path = deny_path("0"), .headers = {BEARER}});
    EXPECT_EQ(deny.status, 503u);
    EXPECT_EQ(deny.body, unavailable);
    // The path is read first, then the body, then the store.
    EXPECT_EQ(post_json(approve_path("x"), "{}").status, 400u);
    EXPECT_EQ(call({.method = "POST", .path = approve_path("0"), .headers = {BEARER}}).status, 503u)
        << "no body reads as {}";
}

}  // namespace
}  // namespace sxtest
