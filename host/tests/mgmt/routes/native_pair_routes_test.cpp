// The native pairing window over the management API: read, arm, disarm.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "routes_fixture.hpp"

namespace sxtest {
namespace {

using nlohmann::json;
namespace np = strevalix_host::native_pairing;

constexpr const char* ARM = "/api/v1/native/pair/arm";
constexpr const char* PAIR = "/api/v1/native/pair";
// Everything after this text counts as the fields in armed_fields, so the expected strings there
// begin with a space.
constexpr const char* ARMED_LINE = "strevalix_host::mgmt: management API: native pairing armed";

// The fields of the one "armed" line of `log`, or "" when there is not
// exactly one.
std::string armed_fields(LogCapture& log) {
    // A second matching line overwrites the first here, but the count then makes the result "", so
    // a missing line and a doubled line both fail the comparison in the tests.
    std::string found;
    int n = 0;
    for (const auto& l : log.lines()) {
        const auto at = l.find(ARMED_LINE);
        if (at == std::string::npos) continue;
        ++n;
        found = l.substr(at + std::string(ARMED_LINE).size());
        while (!found.empty() && found.back() == '\n') found.pop_back();
    }
    return n == 1 ? found : "";
}

// The type is checked first because get<std::string>() throws on null, which is what a closed
// window shows as its PIN. A PIN stays text, so one like "0042" keeps its leading zeros.
bool four_digits(const json& pin) {
    if (!pin.is_string()) return false;
    const auto s = pin.get<std::string>();
    return s.size() == 4 && s.find_first_not_of("0123456789") == std::string::npos;
}

struct ArmRow {
    std::optional<std::string> body;  // nothing: a request without a body
    unsigned ttl;                     // the effective window length
};

// The requested time is clamped to 15 to 600 seconds, and a missing or null time means 120. For
// example, 5 opens a window of 15 seconds and the answer already shows 14.
TEST_F(RoutesTest, ArmClampsTheWindowAndAnswersTheStatusAfterIt) {
    start();
    // The rows stand on both sides of each limit: 14 and 15 both give 15, 600 and 601 both give
    // 600. 4294967295 is the largest unsigned 32-bit value, so it is still read and then clamped.
    // Unknown keys are ignored, and an array gives the fields by position, so [45, null] sets 45
    // seconds.
    const std::vector<ArmRow> rows = {
        {"{}", 120},
        {std::nullopt, 120},
        {R"({"ttl_secs": null})", 120},
        {R"({"ttl_secs": 0})", 15},
        {R"({"ttl_secs": 5})", 15},
        {R"({"ttl_secs": 14})", 15},
        {R"({"ttl_secs": 15})", 15},
        {R"({"ttl_secs": 600})", 600},
        {R"({"ttl_secs": 601})", 600},
        {R"({"ttl_secs": 100000})", 600},
        {R"({"ttl_secs": 4294967295})", 600},
        {R"({"ttl_secs": 30, "pin": "1234", "other": [1]})", 30},
        {R"([45, null])", 45},
    };
    // The rows run against one host without disarming in between, so each arm after the first also
    // replaces an open window.
    for (const auto& row : rows) {
        // A new capture for each row is needed because armed_fields accepts exactly one armed
        // line.
        LogCapture log;
        const std::string label = row.body.value_or("(no body)");
        // The row without a body sends just the bearer header and must still be accepted with the
        // defaults.
        const Curl c = row.body ? post_json(ARM, *row.body)
                                : call({.method = "POST", .path = ARM, .headers = {BEARER}});
        ASSERT_EQ(c.status, 200u) << label << " " << c.body;
        const json st = json::parse(c.body);
        // The clock moved on since the window opened: one second less.
        EXPECT_EQ(st["expires_in_secs"], row.ttl - 1) << label;
        EXPECT_EQ(st["enabled"], true);
        EXPECT_EQ(st["armed"], true);
        EXPECT_TRUE(four_digits(st["pin"])) << c.body;
        // Arming pairs nobody: this is the one client the fixture's store starts with.
        EXPECT_EQ(st["paired_clients"], 1);
        // Exactly these fields: the PIN is shown in the answer, never logged.
        EXPECT_EQ(armed_fields(log),
                  " ttl_secs=" + std::to_string(row.ttl) + " bound_to_device=false")
            << label;
        // The answer is what a later read shows.
        const json again = json::parse(get(PAIR).body);
        // Reading the status must not draw a new PIN, or the operator would see one that no longer
        // works.
        EXPECT_EQ(again["pin"], st["pin"]);
        // A window without a fingerprint gives its PIN to a device nobody named.
        EXPECT_EQ(np::PinAttemptKind::Pin, native->pin_for_attempt(untrusted.fingerprint).kind);
    }
}

// A refused body must leave the window closed and write no management log line, whichever stage
// refuses it.
TEST_F(RoutesTest, ArmRefusesBodiesThatDoNotFitAndChangesNothing) {
    start();
    struct Bad {
        std::vector<std::string> headers;
        std::string body;
        unsigned status;
        std::string error_start;
    };
    const std::string data = "Failed to deserialize the JSON body into the target type: ";
    // The status tells the stage: 415 for a missing or different content type, 400 for text that
    // is not JSON, 422 for JSON that does not fit. 4294967296 is one past the unsigned 32-bit
    // range, so it is refused where 4294967295 is clamped. A repeated key is refused even when
    // both values are equal.
    const std::vector<Bad> rows = {
        {{BEARER, JSON_TYPE}, R"({"ttl_secs": -1})", 422, data + "ttl_secs: invalid value"},
        {{BEARER, JSON_TYPE}, R"({"ttl_secs": 2.5})", 422, data + "ttl_secs: invalid type"},
        {{BEARER, JSON_TYPE}, R"({"ttl_secs": "60"})", 422, data + "ttl_secs: invalid type"},
        {{BEARER, JSON_TYPE}, R"({"ttl_secs": 4294967296})", 422, data + "ttl_secs: invalid value"},
        {{BEARER, JSON_TYPE},
         R"({"ttl_secs": 30, "ttl_secs": 30})",
         422,
         data + "duplicate field `ttl_secs`"},
        {{BEARER, JSON_TYPE},
         R"({"fingerprint": "a", "fingerprint": "b"})",
         422,
         data + "duplicate field `fingerprint`"},
        {{BEARER, JSON_TYPE},
         R"("arm")",
         422,
         data + "invalid type: string \"arm\", expected struct ArmNativePairing"},
        {{BEARER, JSON_TYPE}, "{", 400, "Failed to parse the request body as JSON: "},
        {{BEARER, JSON_TYPE}, "", 400, "Failed to parse the request body as JSON: "},
        {{BEARER}, "{}", 415, "Expected request with `Content-Type: application/json`"},
        {{BEARER, "Content-Type: text/plain"},
         "{}",
         415,
         "Expected request with `Content-Type: application/json`"},
    };
    // One capture spans all the rows, so the check after the loop covers each refusal.
    LogCapture log;
    for (const auto& row : rows) {
        CurlOptions o{.method = "POST", .path = ARM, .headers = row.headers};
        // An empty body stays unset, so that row announces JSON and sends nothing; it gets 400,
        // unlike a request that announces no type at all.
        if (!row.body.empty()) o.body = row.body;
        const Curl c = call(o);
        EXPECT_EQ(c.status, row.status) << row.body;
        const std::string error = json::parse(c.body)["error"];
        // Just the start is compared, since the rest of the message is the parser's own detail.
        EXPECT_TRUE(error.starts_with(row.error_start)) << row.body << ": " << error;
    }
    // Comparing the whole text also fixes the field order and that the closed window's PIN and
    // expiry are null rather than left out.
    EXPECT_EQ(get(PAIR).body, R"({"enabled":true,"armed":false,"pin":null,"expires_in_secs":null,)"
                              R"("paired_clients":1})");
    EXPECT_FALSE(log.saw("management API"));
}

// Binding makes the PIN available to one device; a fingerprint that is blank after trimming, or
// null, binds nothing.
TEST_F(RoutesTest, ArmBindsTheWindowToTheTrimmedLowerCaseFingerprint) {
    start();
    struct Row {
        std::string body;
        bool bound;
    };
    // The \t is a JSON escape, so the host receives a real tab after ABCD and has to trim it along
    // with the leading space.
    const std::vector<Row> rows = {
        {R"({"fingerprint": " ABCD\t"})", true},
        {R"({"fingerprint": "  "})", false},
        {R"({"fingerprint": ""})", false},
        {R"({"fingerprint": null, "ttl_secs": 60})", false},
    };
    for (const auto& row : rows) {
        LogCapture log;
        const Curl c = post_json(ARM, row.body);
        ASSERT_EQ(c.status, 200u) << row.body;
        EXPECT_TRUE(armed_fields(log).ends_with(row.bound ? " bound_to_device=true"
                                                          : " bound_to_device=false"))
            << row.body;
        const auto other = native->pin_for_attempt(untrusted.fingerprint);
        // The lookup uses upper case on purpose: the stored form is lower case, so a match shows
        // that attempts are compared without regard to case.
        const auto named = native->pin_for_attempt("ABCD");
        if (row.bound) {
            EXPECT_EQ(other.kind, np::PinAttemptKind::OtherDevice) << row.body;
            EXPECT_EQ(named.kind, np::PinAttemptKind::Pin) << row.body;
            EXPECT_EQ(json(named.pin), json::parse(c.body)["pin"]);
            EXPECT_EQ(native->pin_for_attempt("abcd").kind, np::PinAttemptKind::Pin);
            // Attempts are not trimmed, only the fingerprint given when arming is, so a leading
            // space makes this another device.
            EXPECT_EQ(native->pin_for_attempt(" abcd").kind, np::PinAttemptKind::OtherDevice);
        } else {
            EXPECT_EQ(other.kind, np::PinAttemptKind::Pin) << row.body;
        }
    }
}

// The test moves the fixture's clock by hand, so expiry is checked to the second without sleeping.
TEST_F(RoutesTest, AWindowClosesAtItsExpiryAndARearmRestartsIt) {
    start();
    ASSERT_EQ(post_json(ARM, R"({"ttl_secs": 15})").status, 200u);
    clock.advance(std::chrono::seconds(10));
    // Arming again replaces the window: its time starts anew.
    const json second = json::parse(post_json(ARM, R"({"ttl_secs": 15})").body);
    EXPECT_EQ(second["expires_in_secs"], 14);
    // This brings the clock to 24 seconds, past the first window's end at 15. The window is still
    // armed because the second arm restarted it: 14 seconds left minus 14 shows 0, and one more
    // second closes it.
    clock.advance(std::chrono::seconds(14));
    const json nearly = json::parse(get(PAIR).body);
    EXPECT_EQ(nearly["armed"], true);
    EXPECT_EQ(nearly["expires_in_secs"], 0);
    EXPECT_EQ(nearly["pin"], second["pin"]);
    clock.advance(std::chrono::seconds(1));
    const std::string closed = R"({"enabled":true,"armed":false,"pin":null,"expires_in_secs":null,)"
                               R"("paired_clients":1})";
    EXPECT_EQ(get(PAIR).body, closed);
    // A second read guards against the first one changing the state while it noticed the expiry.
    EXPECT_EQ(get(PAIR).body, closed) << "a closed window stays closed";
    EXPECT_EQ(native->pin_for_attempt(untrusted.fingerprint).kind, np::PinAttemptKind::NotArmed);
}

TEST_F(RoutesTest, DisarmClosesTheWindowSilently) {
    start();
    ASSERT_EQ(post_json(ARM, "{}").status, 200u);
    // The capture starts after arming, because the armed line would otherwise fail the last check.
    LogCapture log;
    // The second round finds no window to close and must answer the same, so disarming can be
    // repeated freely.
    for (int i = 0; i < 2; ++i) {
        const Curl c = del(PAIR);
        EXPECT_EQ(c.status, 204u);
        EXPECT_EQ(c.body, "");
        EXPECT_EQ(c.headers.count("content-type"), 0u);
    }
    EXPECT_EQ(native->pin_for_attempt(untrusted.fingerprint).kind, np::PinAttemptKind::NotArmed);
    EXPECT_EQ(json::parse(get(PAIR).body)["armed"], false);
    EXPECT_FALSE(log.saw("management API"));
}

TEST_F(RoutesTest, AWindowOpenedAtStartUpHasNoExpiry) {
    // The store is replaced before start() so that the host runs with this one. It gets a fixed
    // PIN and the fixture's clock, which lets the test move a whole day ahead.
    native = np::NativePairing::load_with(trust_store, std::string("0042"), true,
                                          [this] { return clock.now(); });
    start();
    clock.advance(std::chrono::hours(24));
    // Armed with a null expiry means no time limit; a closed window has a null PIN as well. A day
    // is far beyond the 600 seconds that arming over the API allows.
    EXPECT_EQ(get(PAIR).body, R"({"enabled":true,"armed":true,"pin":"0042","expires_in_secs":null,)"
                              R"("paired_clients":1})");
}

// Without a store, reading still answers with a disabled status, while arming and disarming are
// refused with 503.
TEST_F(RoutesTest, WithoutANativeStoreTheWindowRoutesAnswerDefaultsOrUnavailable) {
    start(false);
    EXPECT_EQ(get(PAIR).body, R"({"enabled":false,"armed":false,"pin":null,"expires_in_secs":null,)"
                              R"("paired_clients":0})");
    const Curl arm = post_json(ARM, "{}");
    EXPECT_EQ(arm.status, 503u);
    EXPECT_EQ(arm.body, R"({"error":"native host not available in this process"})");
    // The body is read first.
    const Curl plain = call({.method = "POST",
                             .path = ARM,
                             .headers = {BEARER, "Content-Type: text/plain"},
                             .body = "{}"});
    // The wrong content type wins over the missing store, so this is 415 and not 503.
    EXPECT_EQ(plain.status, 415u);
    const Curl disarm = del(PAIR);
    EXPECT_EQ(disarm.status, 503u);
    // Disarming has its own error text, different from the one for arming, and both are compared
    // in full.
    EXPECT_EQ(disarm.body, R"({"error":"native host not enabled"})");
}

}  // namespace
}  // namespace sxtest
