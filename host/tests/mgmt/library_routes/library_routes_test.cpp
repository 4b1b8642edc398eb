// The game library's routes over real HTTPS: the merged list with a Steam
// title and the custom entries, the custom-entry cycle, refusals, a
// damaged library.json left alone, storage failures made real on the file
// system, and concurrent creates.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "answer_check.hpp"
#include "library/custom.hpp"
#include "log_capture.hpp"
#include "server_fixture.hpp"
#include "util/atomic_file.hpp"

namespace sxtest {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Complete header line with the fixture's token. send() adds it to each request; the certificate
// test leaves it out so that the client certificate alone has to carry the request.
const std::string BEARER = std::string("Authorization: Bearer ") + TOKEN;
const std::string JSON_TYPE = "Content-Type: application/json";
const std::string LIST = "/api/v1/library";
const std::string CUSTOM = "/api/v1/library/custom";
// The path as the API document writes it, with a literal {id}. It is handed on as doc_path, while
// the request itself goes to CUSTOM + "/" + id, so answers for different ids count towards one
// documented operation.
const std::string ENTRY = "/api/v1/library/custom/{id}";
// A whole response body, compared byte for byte. Its leading brace also matters in the refusal
// table, where it selects the full comparison instead of the prefix one.
constexpr const char* NO_ENTRY = R"({"error":"no custom entry with that id"})";
constexpr const char* EMPTY_TITLE = R"({"error":"title must not be empty"})";

// Binary mode keeps the bytes as they are on disk, which the byte-identical checks rely on. A file
// that cannot be opened gives an empty string, so an absent file and an empty one look the same
// here.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes missing parent directories first, so a test can write library.json before the server has
// made its directory. The unnamed stream is destroyed at the end of the statement, so the text is
// flushed and closed before the next request can read it.
void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A server whose library reads a private HOME (one Steam title) and keeps
// its custom entries under a private XDG_CONFIG_HOME.
class LibraryRoutesTest : public MgmtServerTest {
  protected:
    // Prepares the private HOME and the environment before the base class starts up. library_dir
    // is only named here and not created, because CustomEntryCycle has to see the server make it.
    void SetUp() override {
        home = dir.path() / "home";
        library_dir = dir.path() / "state";
        library_file = library_dir / "library.json";
        // The one installed title. Tests that list the library expect it as "steam:570", so their
        // expected sizes are the number of custom entries plus one.
        write_file(home / ".local/share/Steam/steamapps/appmanifest_570.acf",
                   "\"AppState\"\n{\n\t\"appid\"\t\t\"570\"\n\t\"name\"\t\t\"Dota 2\"\n}\n");
        env.set("HOME", home.string());
        env.set("XDG_CONFIG_HOME", (dir.path() / "xdg").string());
        // With this variable unset the XDG default is .local/share under HOME, which is where the
        // manifest above lies. A value inherited from the shell that runs the tests could point
        // elsewhere.
        env.unset("XDG_DATA_HOME");
        MgmtServerTest::SetUp();
        // The host's configuration directory, not XDG_CONFIG_HOME's, holds
        // the library.
        env.set("STREVALIX_CONFIG_DIR", library_dir.string());
    }
    // Runs after each test body, also when a fatal ASSERT has left it early, and checks the
    // answers gathered through answers.call() against the API document.
    void TearDown() override { answers.expect_all_documented(dir.path()); }

    // Takes the path twice: path is what is requested, doc_path the template it is documented
    // under. The JSON content type goes out only with a body, so GET and DELETE carry just the
    // bearer token.
    Curl send(const std::string& method, const std::string& path, const std::string& doc_path,
              std::optional<std::string> body = std::nullopt) {
        std::vector<std::string> headers = {BEARER};
        if (body) headers.push_back(JSON_TYPE);
        return answers.call({.method = method, .path = path, .headers = headers, .body = body},
                            doc_path);
    }
    Curl create(const std::string& body) { return send("POST", CUSTOM, CUSTOM, body); }
    // The id goes into the path as given, with no check or escaping, so tests can pass a prefixed,
    // unknown or wrongly cased id straight to the route.
    Curl update(const std::string& id, const std::string& body) {
        return send("PUT", CUSTOM + "/" + id, ENTRY, body);
    }
    Curl remove(const std::string& id) { return send("DELETE", CUSTOM + "/" + id, ENTRY); }
    // Returns the list in the server's own order. ordered_json also keeps the members of each
    // entry in the order received, so dump() can be compared with an exact text. A wrong status is
    // recorded but does not stop the parse that follows.
    json list() {
        const Curl c = send("GET", LIST, LIST);
        EXPECT_EQ(c.status, 200u) << c.body;
        return json::parse(c.body);
    }
    // Filters on the store member and keeps the list's order. The ids still carry the "custom:"
    // prefix, which a caller must strip before comparing them with ids from a create.
    json custom_in_list() {
        json out = json::array();
        for (const auto& e : list()) {
            if (e["store"] == "custom") out.push_back(e);
        }
        return out;
    }

    fs::path home, library_dir, library_file;
    // Collects the answers of one test. GoogleTest builds a new fixture object for each test, so
    // nothing carries over from one to the next.
    AnswerLog answers;
};

// Follows one entry from create through list, update and delete. Each step uses the id from the
// create answer, so the statuses it depends on are ASSERTs.
TEST_F(LibraryRoutesTest, CustomEntryCycle) {
    // Shows that the directory is made by the create below and not by the fixture. Writing any
    // file under library_dir before this point would break the premise.
    ASSERT_FALSE(fs::exists(library_dir));
    // The first create makes the directory and the file; the title keeps
    // its blanks.
    const Curl made =
        create(R"({"title": "  Doom  II ", "art": {"hero": "https://h/x.png"}, "launch": )"
               R"({"kind": "command", "value": "doom"}})");
    ASSERT_EQ(made.status, 201u) << made.body;
    EXPECT_EQ(made.headers.at("content-type"), "application/json");
    const json entry = json::parse(made.body);
    const std::string id = entry["id"];
    // regex_match has to match the whole string, so the id is exactly twelve lowercase hex digits,
    // with no prefix.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}"))) << id;
    // Comparing the whole body also fixes the member order and shows that art fields which were
    // not given are left out instead of being written as null.
    EXPECT_EQ(made.body, R"({"id":")" + id +
                             R"(","title":"  Doom  II ","art":{"hero":"https://h/x.png"},)"
                             R"("launch":{"kind":"command","value":"doom"}})");
    EXPECT_TRUE(fs::is_regular_file(library_file));

    // Listed beside the Steam title, under the prefixed id, sorted by title.
    const json all = list();
    ASSERT_EQ(all.size(), 2u) << all;
    // The custom entry comes first whether or not its leading blanks count in the sort: a blank
    // sorts before "D", and without the blanks "Doo" still sorts before "Dot".
    EXPECT_EQ(all[0]["id"], "custom:" + id);
    EXPECT_EQ(all[0].dump(), R"({"id":"custom:)" + id +
                                 R"(","store":"custom","title":"  Doom  II ","art":)"
                                 R"({"hero":"https://h/x.png"},"launch":{"kind":"command",)"
                                 R"("value":"doom"}})");
    EXPECT_EQ(all[1]["id"], "steam:570");
    EXPECT_EQ(all[1]["title"], "Dota 2");

    // The prefixed id names nothing.
    for (const auto& c : {update("custom:" + id, R"({"title": "x"})"), remove("custom:" + id)}) {
        EXPECT_EQ(c.status, 404u);
        EXPECT_EQ(c.body, NO_ENTRY);
    }

    // A PUT with only a title drops art and launch; the id stays.
    const Curl changed = update(id, R"({"title": "Doom"})");
    ASSERT_EQ(changed.status, 200u) << changed.body;
    // The two dropped members look different in the answer: art stays as an empty object, while
    // launch disappears altogether.
    EXPECT_EQ(changed.body, R"({"id":")" + id + R"(","title":"Doom","art":{}})");
    EXPECT_EQ(custom_in_list()[0].dump(),
              R"({"id":"custom:)" + id + R"(","store":"custom","title":"Doom","art":{}})");

    // Deleting the last entry leaves an empty array; a second delete is 404.
    const Curl gone = remove(id);
    EXPECT_EQ(gone.status, 204u);
    EXPECT_EQ(gone.body, "");
    EXPECT_EQ(gone.headers.count("content-type"), 0u);
    // The file is kept with an empty array in it and is not removed, so a later read finds valid
    // JSON.
    EXPECT_EQ(read_file(library_file), "[]");
    const Curl again = remove(id);
    EXPECT_EQ(again.status, 404u);
    EXPECT_EQ(again.body, NO_ENTRY);
    EXPECT_TRUE(custom_in_list().empty());
}

// Art the host will never fetch for the clients (it is on the local
// network) is accepted, and the operator is warned when it is saved, once
// per image, naming the entry, the image and its host.
TEST_F(LibraryRoutesTest, LocalNetworkArtIsWarnedOfWhenSaved) {
    // Has to exist before the first create, since its counts cover the lines logged during its
    // life. They add up over the test: two after the create, three after the update, still three
    // after the public entry.
    LogCapture log{strevalix::log::Level::Warn};
    // The fixed head of the log line. Counting it alone gives the total of warnings; adding id,
    // art and host picks out the line for one image.
    const std::string warning =
        "WARN strevalix_host::mgmt: management API: custom entry art on the local network is "
        "never fetched for clients (only public addresses are); give a public URL or a data: "
        "URL";
    const Curl made =
        create(R"({"title": "Home movies", "art": {"portrait": "http://192.168.1.20/cover.png", )"
               R"("hero": "https://cdn.example.com/h.png", "logo": "http://nas.local/l.png"}})");
    ASSERT_EQ(made.status, 201u) << made.body;
    const std::string id = json::parse(made.body)["id"];
    // Three images are given but two warnings are due: the private IPv4 address and the .local
    // name count as local, the hero on a public host name does not.
    EXPECT_EQ(log.count(warning), 2u);
    EXPECT_EQ(log.count(warning + " id=" + id + " art=portrait host=192.168.1.20"), 1u);
    EXPECT_EQ(log.count(warning + " id=" + id + " art=logo host=nas.local"), 1u);

    // A replacement is warned of the same way; public art and data: URLs
    // are not.
    const Curl changed = update(id, R"({"title": "Home movies", "art": {"header": )"
                                    R"("http://[fd00::7]/x.png", "hero": "data:,x"}})");
    ASSERT_EQ(changed.status, 200u) << changed.body;
    EXPECT_EQ(log.count(warning), 3u);
    // The IPv6 address comes from the unique local range, and the log shows it without the
    // brackets it has in the URL. The data: URL beside it adds no line.
    EXPECT_EQ(log.count(warning + " id=" + id + " art=header host=fd00::7"), 1u);
    ASSERT_EQ(
        create(R"({"title": "Public", "art": {"hero": "https://cdn.example.com/p.png"}})").status,
        201u);
    EXPECT_EQ(log.count(warning), 3u);
}

// The stored entry gives the table a known id, so that a refusal for a known id can be told from
// one for an unknown id. A blank title on an unknown id answers 400 and not 404, which shows the
// title is checked first.
TEST_F(LibraryRoutesTest, RefusalsComeBeforeAnyLookup) {
    write_file(library_file, R"([{"id": "aaaaaaaaaaaa", "title": "Kept"}])");
    const std::string before = read_file(library_file);
    struct Row {
        const char* what;
        std::string method, path, body;
        unsigned status;
        // Holds one of two things: a text starting with "{" is the complete body, anything else is
        // the start of the "error" text, so the parser may add details after it.
        std::string error_start;  // of the "error" text
    };
    // The first row mixes a space and a tab with U+3000 and U+00A0, so blanks beyond ASCII count
    // as blank too. The id in capitals differs from the stored one only in case and is still
    // unknown, so ids are matched with regard to case.
    const std::vector<Row> rows = {
        {"blank create", "POST", CUSTOM, R"({"title": " \t\u3000\u00a0"})", 400, EMPTY_TITLE},
        {"blank update, unknown id", "PUT", CUSTOM + "/nothing", R"({"title": "\n "})", 400,
         EMPTY_TITLE},
        {"blank update, known id", "PUT", CUSTOM + "/aaaaaaaaaaaa", R"({"title": ""})", 400,
         EMPTY_TITLE},
        {"update of an unknown id", "PUT", CUSTOM + "/AAAAAAAAAAAA", R"({"title": "t"})", 404,
         NO_ENTRY},
        {"launch without kind", "POST", CUSTOM, R"({"title": "t", "launch": {"value": "v"}})", 422,
         "Failed to deserialize the JSON body into the target type: launch: missing field `kind`"},
        {"art member twice", "POST", CUSTOM, R"({"title": "t", "art": {"hero": "a", "hero": "b"}})",
         422,
         "Failed to deserialize the JSON body into the target type: art: duplicate field `hero`"},
        {"no title", "PUT", CUSTOM + "/aaaaaaaaaaaa", R"({"art": {}})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `title`"},
    };
    for (const auto& row : rows) {
        // In this table POST goes to the collection and the other method, PUT, to a single entry,
        // so the method is enough to choose the documented path.
        const Curl c = send(row.method, row.path, row.method == "POST" ? CUSTOM : ENTRY, row.body);
        EXPECT_EQ(c.status, row.status) << row.what << ": " << c.body;
        if (row.error_start.starts_with("{")) {
            EXPECT_EQ(c.body, row.error_start) << row.what;
        } else {
            EXPECT_TRUE(
                json::parse(c.body)["error"].get<std::string>().starts_with(row.error_start))
                << row.what << ": " << c.body;
        }
    }
    // One comparison after the loop covers all rows: had any of them saved something, the bytes
    // would differ from the hand-written text.
    EXPECT_EQ(read_file(library_file), before);
}

// The host assigns ids itself, so a repeated one has to be written into the file by hand. Update
// and delete treat it differently: the first changes one entry, the second removes each match.
TEST_F(LibraryRoutesTest, RepeatedIdUpdatesTheFirstAndDeletesAll) {
    write_file(library_file, R"([
        {"id": "aaaaaaaaaaaa", "title": "First", "launch": {"kind": "command", "value": "a"}},
        {"id": "bbbbbbbbbbbb", "title": "Other"},
        {"id": "aaaaaaaaaaaa", "title": "Second"}
    ])");
    // Here art is an array instead of an object. The fields are taken by position and nulls are
    // left out: "p" in the first place becomes portrait and "l" in the third becomes logo. The
    // first entry's launch is gone because the request has none.
    const Curl changed =
        update("aaaaaaaaaaaa", R"({"title": "Changed", "art": ["p", null, "l", null]})");
    ASSERT_EQ(changed.status, 200u) << changed.body;
    EXPECT_EQ(changed.body,
              R"({"id":"aaaaaaaaaaaa","title":"Changed","art":{"portrait":"p","logo":"l"}})");
    json titles = json::array();
    for (const auto& e : custom_in_list()) titles.push_back(e["title"]);
    // "Second" keeps its title although it shares the id, so the update stopped at the first
    // match. The three titles are in alphabetical order as well as in file order, so this check
    // does not tell the two apart.
    EXPECT_EQ(titles, (json{"Changed", "Other", "Second"}));

    // One request removes both entries with this id; only the one with the other id is left in the
    // file.
    EXPECT_EQ(remove("aaaaaaaaaaaa").status, 204u);
    const json left = json::parse(read_file(library_file));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["id"], "bbbbbbbbbbbb");
}

// A library.json that cannot be parsed is never replaced: a create
// refuses with the file and the fault, update and delete find nothing.
TEST_F(LibraryRoutesTest, DamagedLibraryFileStaysByteIdentical) {
    // Three kinds of damage: an array cut off after a comma, valid JSON whose entry lacks the
    // title, and a byte that is not valid UTF-8. The second shows that correct syntax is not
    // enough for the file to be accepted.
    const std::vector<std::string> damaged = {
        R"([{"id": "aaaaaaaaaaaa", "title": "Mine"},)",
        R"([{"id": "aaaaaaaaaaaa"}])",
        "[\"\xff\"]",
    };
    for (const auto& text : damaged) {
        write_file(library_file, text);
        const Curl c = create(R"({"title": "New"})");
        EXPECT_EQ(c.status, 500u) << text;
        const std::string error = json::parse(c.body)["error"];
        // The message has to name the full path, so that the operator can find the file to repair.
        EXPECT_NE(error.find(library_file.string()), std::string::npos) << error;
        EXPECT_EQ(update("aaaaaaaaaaaa", R"({"title": "x"})").body, NO_ENTRY);
        EXPECT_EQ(remove("aaaaaaaaaaaa").body, NO_ENTRY);
        // Compared after a create, an update and a delete, so none of the three has rewritten the
        // file.
        EXPECT_EQ(read_file(library_file), text);
        // The list still serves the installed titles.
        const json all = list();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0]["id"], "steam:570");
    }
    // Back to the text that is cut short, since the loop ended on another kind of damage and the
    // word checked below belongs to a syntax error.
    write_file(library_file, damaged[0]);
    const std::string error = json::parse(create(R"({"title": "New"})").body)["error"];
    EXPECT_NE(error.find("malformed"), std::string::npos) << error;
}

// Each step of saving made to fail on the real file system; the answer is
// the step's own message, without its cause.
TEST_F(LibraryRoutesTest, SaveFailuresAnswerTheStepThatFailed) {
    // A file where the directory must be.
    write_file(library_dir, "not a directory");
    // library_dir is a regular file at this point, so saving fails at its first step, making the
    // directory.
    Curl c = create(R"({"title": "A"})");
    EXPECT_EQ(c.status, 500u);
    // The expected body is built as JSON and not pasted together, so any character in the
    // temporary path that needs escaping is escaped as it should be.
    EXPECT_EQ(c.body, json({{"error", "create " + library_dir.string()}}).dump());
    // The plain file has to go before the next write_file(), which needs a directory of that name.
    fs::remove(library_dir);

    const std::string kept = R"([{"id": "aaaaaaaaaaaa", "title": "Kept"}])";
    write_file(library_file, kept);
    // The temporary file cannot be written (a full disk).
    strevalix_host::write_faults::install([](std::string_view) { return ENOSPC; });
    // The installed fault stays in force until clear(), so all three kinds of edit meet it. Their
    // answers are kept and checked after it is lifted.
    const Curl full_create = create(R"({"title": "B"})");
    const Curl full_update = update("aaaaaaaaaaaa", R"({"title": "B"})");
    const Curl full_delete = remove("aaaaaaaaaaaa");
    strevalix_host::write_faults::clear();
    for (const auto& f : {full_create, full_update, full_delete}) {
        EXPECT_EQ(f.status, 500u);
        const std::string error = json::parse(f.body)["error"];
        // Only the start of the temporary file's name is compared. It lies in the same directory
        // as library.json, with a leading dot and a further ending that is left open here.
        EXPECT_TRUE(error.starts_with("write " + (library_dir / ".library.json.").string()))
            << error;
        // "No space" is how the system's text for ENOSPC begins. Its absence shows that the cause
        // stays out of the answer.
        EXPECT_EQ(error.find("No space"), std::string::npos) << error;
    }
    // The failure came while writing the temporary file, so library.json itself still has its old
    // bytes.
    EXPECT_EQ(read_file(library_file), kept);

    // The move into place fails: library.json became a directory meanwhile.
    const fs::path target = library_file;
    // The hook runs in the middle of the save and swaps the file for a directory. Returning 0
    // instead of an error number lets the write itself succeed, so the save gets as far as the
    // rename, which cannot put a file over a directory. The path is captured by value, so the hook
    // holds its own copy.
    strevalix_host::write_faults::install([target](std::string_view) {
        fs::remove(target);
        fs::create_directories(target / "inside");
        return 0;
    });
    c = create(R"({"title": "C"})");
    strevalix_host::write_faults::clear();
    EXPECT_EQ(c.status, 500u);
    EXPECT_EQ(c.body, R"({"error":"rename library.json"})");
    EXPECT_TRUE(fs::is_directory(target / "inside"));
}

// The custom entries never grow past what the host reads back: the edit
// that would is refused with 409 and nothing written; a file found too
// large is reported, not taken as an empty list.
TEST_F(LibraryRoutesTest, LibraryNeverOutgrowsItsReader) {
    namespace library = strevalix_host::library;
    // A small limit stands in for the real one.
    const std::size_t limit = 256 * 1024;
    // The limit is 262144 bytes. It is set on the library module and not on this fixture, so it
    // would outlast the test if nothing cleared it.
    library::custom_limit::set(limit);
    // Clears the limit in a destructor, so it happens on every way out of the test, including the
    // early return of a failed ASSERT.
    struct Restore {
        ~Restore() { library::custom_limit::clear(); }
    } restore;
    // The first title takes 258048 bytes, which leaves a little under 4096 for the rest of the
    // file. It is readable as it stands but has no room for a title of 8192 bytes.
    write_file(library_file,
               json::array({json{{"id", "aaaaaaaaaaaa"}, {"title", std::string(limit - 4096, 't')}},
                            json{{"id", "bbbbbbbbbbbb"}, {"title", "Small"}}})
                   .dump());
    const std::string kept = read_file(library_file);
    const std::string grown = json({{"title", std::string(8192, 'u')}}).dump();
    // Both ways to grow are tried: a new entry, and a longer title for the small one. Either would
    // bring the titles alone to at least 266240 bytes, over the limit of 262144.
    for (const Curl& c : {create(grown), update("bbbbbbbbbbbb", grown)}) {
        EXPECT_EQ(c.status, 409u) << c.body;
        EXPECT_NE(json::parse(c.body)["error"].get<std::string>().find("nothing was changed"),
                  std::string::npos)
            << c.body;
    }
    EXPECT_EQ(read_file(library_file), kept);
    // Listing both entries shows that the file is still within what the host reads.
    EXPECT_EQ(custom_in_list().size(), 2u);
    // Asked while the file is still good, to show that the error member is absent then and not
    // merely empty.
    const Curl clean_status = send("GET", "/api/v1/status", "/api/v1/status");
    EXPECT_FALSE(json::parse(clean_status.body).contains("custom_library_error"));

    // A file made too large by hand.
    fs::resize_file(library_file, limit + 1);
    // The resize just above made the file 262145 bytes long, one more than allowed, by adding zero
    // bytes at its end. Capturing starts here, so the count below covers only what the list call
    // logs.
    LogCapture log{strevalix::log::Level::Warn};
    EXPECT_TRUE(custom_in_list().empty());
    EXPECT_EQ(log.count("library.json too large — ignoring custom entries"), 1u);
    const Curl status = send("GET", "/api/v1/status", "/api/v1/status");
    ASSERT_EQ(status.status, 200u);
    // An absent member gives an empty string instead of an exception, so the two searches below
    // fail with the status body in their message.
    const std::string why = json::parse(status.body).value("custom_library_error", "");
    EXPECT_NE(why.find(library_file.string()), std::string::npos) << status.body;
    EXPECT_NE(why.find(std::to_string(limit + 1)), std::string::npos) << status.body;
    const Curl refused = create(R"({"title": "New"})");
    // 500 and not 409: here the file on disk cannot be taken in at all, while 409 stands for an
    // edit that would make a good file too large.
    EXPECT_EQ(refused.status, 500u);
    EXPECT_NE(refused.body.find("larger than the limit"), std::string::npos) << refused.body;
    EXPECT_EQ(fs::file_size(library_file), limit + 1);
}

// Each create has to read, extend and replace the same file. If two of them overlapped, the later
// save would drop the earlier entry, which the last check would show as fewer than eight.
TEST_F(LibraryRoutesTest, ConcurrentCreatesAreAllKept) {
    constexpr int N = 8;
    std::vector<Curl> got(N);
    std::vector<std::thread> threads;
    for (int i = 0; i < N; ++i) {
        // i is captured by value because the loop goes on changing it while the threads run. Each
        // thread writes its own element of got, which has its full size from the start, so no lock
        // is needed.
        threads.emplace_back([&, i] {
            // Calls curl() directly instead of going through answers, which is a single object the
            // threads would have to share.
            got[i] = curl({.method = "POST",
                           .path = CUSTOM,
                           .headers = {BEARER, JSON_TYPE},
                           .body = json({{"title", "Game " + std::to_string(i)}}).dump()});
        });
    }
    // Joins before any check: got may not be read earlier, and an ASSERT that returned with a
    // thread still joinable would end the program through std::terminate.
    for (auto& t : threads) t.join();
    std::set<std::string> ids;
    for (const auto& c : got) {
        ASSERT_EQ(c.status, 201u) << c.body << c.err;
        ids.insert(json::parse(c.body)["id"].get<std::string>());
    }
    // A set drops repeats, so eight elements mean that eight different ids were given out.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(N));
    std::set<std::string> listed;
    // Skips the seven characters of "custom:", so the listed ids can be compared with the bare
    // ones from the create answers.
    for (const auto& e : custom_in_list()) listed.insert(e["id"].get<std::string>().substr(7));
    EXPECT_EQ(listed, ids);
    EXPECT_EQ(json::parse(read_file(library_file)).size(), static_cast<std::size_t>(N));
}

// A paired certificate without a token is enough to read the list but not to change it. The same
// POST with a bearer token would be accepted, so the 401 comes from the credentials and not from
// the body.
TEST_F(LibraryRoutesTest, PairedNativeCertificateReadsTheListOnly) {
    const Curl read = answers.call({.path = LIST, .cert = &trusted}, LIST);
    EXPECT_EQ(read.status, 200u);
    EXPECT_EQ(json::parse(read.body).size(), 1u);
    const Curl write = answers.call({.method = "POST",
                                     .path = CUSTOM,
                                     .headers = {JSON_TYPE},
                                     .body = R"({"title": "t"})",
                                     .cert = &trusted},
                                    CUSTOM);
    EXPECT_EQ(write.status, 401u);
    // Without a token, a certificate that is not paired does not even get the list.
    EXPECT_EQ(answers.call({.path = LIST, .cert = &untrusted}, LIST).status, 401u);
    // The refused POST left nothing behind, not even an empty file.
    EXPECT_FALSE(fs::exists(library_file));
}

}  // namespace
}  // namespace sxtest
