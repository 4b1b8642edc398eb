/*
 * Runs the management server inside the test process and talks to it through outside programs. The
 * MgmtServer constructor spawns the server's coroutine on its own runtime and returns at once, so
 * a test calls wait_listening() before its first request; when the coroutine ends, its result is
 * stored under `mu_`, where wait_listening() and result() look for it. The Test table adds small
 * probe routes to the real ones. curl() and make_client_cert() start the command-line tools and
 * turn their files and output into plain structs.
 */
#include "server_fixture.hpp"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "https/https_support.hpp"

namespace sxtest {

namespace asio = boost::asio;
namespace mgmt = strevalix_host::mgmt;
namespace http = strevalix_host::http;
using strevalix_host::mgmt::Json;

namespace {

asio::awaitable<http::Response> answer_probe(const mgmt::MgmtState& state, http::Request) {
    Json body;
    body["mgmt_port"] = state.mgmt_port;
    // Only the token's length is reported, and 0 stands for no token, so a test can see what
    // reached the handler's state without the token appearing in an answer.
    body["token_len"] = state.token ? state.token->size() : 0;
    co_return mgmt::json_response(200, body);
}

mgmt::Operation operation(http::Method m, std::string id, std::vector<mgmt::ResponseDoc> responses,
                          mgmt::StateHandler handler) {
    return mgmt::Operation{m, std::move(handler),
                           mgmt::OperationDoc{.operation_id = std::move(id),
                                              .tag = "host",
                                              .text = "Test operation",
                                              .responses = std::move(responses)}};
}

mgmt::NamedSchema probe_schema() {
    const mgmt::FieldDoc fields[] = {{.name = "mgmt_port", .kind = mgmt::FieldKind::U32},
                                     {.name = "token_len", .kind = mgmt::FieldKind::U32}};
    return {"Probe", mgmt::object_schema("What the handler saw.", fields)};
}

// The response refers to the schema by the name "Probe", so the registration brings probe_schema()
// along under that same name, together with the error schema.
mgmt::Registration get_probe(std::string path, std::string id) {
    return {std::move(path),
            {operation(http::Method::Get, std::move(id),
                       {{200, "Probe", mgmt::schema_ref("Probe")}, mgmt::unauthorized_response()},
                       answer_probe)},
            {probe_schema(), mgmt::api_error_schema()}};
}

// GET /probe/{id}, open to paired reads.
mgmt::Registration paired_probe() {
    mgmt::Registration reg = get_probe("/probe/{id}", "getProbeById");
    mgmt::Operation& get = reg.operations.front();
    get.access = mgmt::Access::TokenOrPairedRead;
    get.doc.parameters.push_back({"id", "Any id.", Json{{"type", "string"}}});
    return reg;
}

// Paths are compared as text, so "/probe" and "/probe/{id}" are different entries. A single method
// in common on the same path is enough to count as served.
bool served(const std::vector<mgmt::Registration>& table, const mgmt::Registration& reg) {
    for (const auto& r : table) {
        if (r.path != reg.path) continue;
        for (const auto& op : r.operations) {
            for (const auto& mine : reg.operations) {
                if (op.method == mine.method) return true;
            }
        }
    }
    return false;
}

}  // namespace

std::vector<mgmt::Registration> test_registrations() {
    std::vector<mgmt::Registration> regs = mgmt::api_registrations();
    std::vector<mgmt::Registration> probes;
    probes.push_back(get_probe("/probe", "getProbe"));
    probes.push_back(paired_probe());
    // Stand-ins on protected paths until their routes are built.
    probes.push_back(get_probe("/pair", "getPairingStatus"));
    for (auto& p : probes) {
        if (!served(regs, p)) regs.push_back(std::move(p));
    }
    return regs;
}

MgmtServer::MgmtServer(std::optional<std::string> token,
                       std::shared_ptr<strevalix_host::native_pairing::NativePairing> native,
                       unsigned short port, Table table)
    : port_(port) {
    // STREVALIX_CONFIG_DIR must be set before a server is made: getenv gives null otherwise, and a
    // path cannot be built from that.
    auto stats = strevalix_host::stats_recorder::StatsRecorder::create(
        std::filesystem::path(::getenv("STREVALIX_CONFIG_DIR")) / "captures");
    app_ = std::make_shared<strevalix_host::AppState>();
    app_->host.hostname = "test-host";
    app_->host.uniqueid = "0123";
    app_->stats = stats;
    stats_ = stats;
    auto app = app_;
    const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    // Both branches move `token`, but only the chosen one is evaluated, so it is moved once. The
    // completion handler runs on the runtime and not in the test's code, so it takes the lock
    // before it stores the result.
    asio::co_spawn(runtime_.executor(),
                   table == Table::Test ? mgmt::run_with(test_registrations(), std::move(token), ep,
                                                         app, stats, native)
                                        : mgmt::run(std::move(token), ep, app, stats, native),
                   [this](std::exception_ptr, strevalix_host::Result<void> r) {
                       std::lock_guard lock(mu_);
                       result_ = std::move(r);
                   });
}

MgmtServer::~MgmtServer() {
    // The completion handler writes `mu_` and `result_` through `this`, so the runtime is stopped
    // while these members still exist.
    runtime_.stop();
}

bool MgmtServer::wait_listening() {
    // Before it binds, the server may first make its identity (an RSA key):
    // on a loaded machine that alone can take many seconds, so the wait is
    // generous. It ends at once when the server ends instead.
    bool ended = false;
    const bool up = wait_until(
        [&] {
            {
                std::lock_guard lock(mu_);
                // A result at this point means that the server has ended and will not listen.
                // Returning true ends the wait at once, and `ended` then turns the answer into
                // false, so a port held by some other program is not taken for this server.
                if (result_) {
                    ADD_FAILURE() << "the management server ended before it listened: "
                                  << (*result_ ? std::string("without an error")
                                               : result_->error().message());
                    ended = true;
                    return true;
                }
            }
            // A connection that succeeds is the proof of listening; it is closed again without
            // sending anything.
            const int fd = connect_loopback(port_);
            if (fd < 0) return false;
            ::close(fd);
            return true;
        },
        std::chrono::seconds(120), std::chrono::milliseconds(25));
    return up && !ended;
}

// Polls until the server has ended or the time is up; an empty optional means that it was still
// running. The result is looked at before the first sleep, so a server that has already ended is
// reported without delay.
std::optional<strevalix_host::Result<void>> MgmtServer::result(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (true) {
        {
            std::lock_guard lock(mu_);
            if (result_ || std::chrono::steady_clock::now() > until) return result_;
        }
        // Sleeps outside the lock, or the completion handler could not store its result meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

ClientCert make_client_cert(const std::filesystem::path& dir, const std::string& name) {
    ClientCert c{dir / (name + ".pem"), dir / (name + ".key"), {}};
    // -nodes leaves the key unencrypted, so curl can use it without asking for a passphrase. The
    // certificate is self-signed and valid for two days, enough for a test run.
    const auto r = run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=" + name,
                        "-keyout", c.key.string(), "-out", c.cert.string()},
                       current_env());
    EXPECT_EQ(r.status, 0) << r.err;
    c.fingerprint = openssl_fingerprint(c.cert);
    return c;
}

// Sends one request with the curl program. Body and head go to files and only the status and HTTP
// version to stdout, so binary bodies stay intact. A failed request gives status 0, with curl's
// message in `err`.
Curl curl(const CurlOptions& o) {
    // A directory of its own for every call: test processes in PID
    // namespaces of their own share their process ids.
    std::string tmpl = (std::filesystem::temp_directory_path() / "sx-curl.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so `tmpl` holds the real directory name
    // afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) {
        Curl failed;
        failed.err = "mkdtemp failed";
        return failed;
    }
    const std::filesystem::path dir = tmpl;
    const auto body_file = dir / "body";
    const auto head_file = dir / "head";
    const auto send_file = dir / "send";
    std::vector<std::string> argv = {"/usr/bin/curl",
                                     "-sS",
                                     "-k",
                                     "--max-time",
                                     "20",
                                     "-o",
                                     body_file.string(),
                                     "-D",
                                     head_file.string(),
                                     "-w",
                                     "%{http_code} %{http_version}",
                                     "-X",
                                     o.method};
    argv.push_back(o.http2 ? "--http2-prior-knowledge" : "--http1.1");
    if (o.method == "HEAD") argv.push_back("-I");
    // Without this option curl resolves "/../" and "/./" itself, and the server would not see the
    // path as written.
    if (o.path_as_is) argv.push_back("--path-as-is");
    for (const auto& h : o.headers) {
        argv.push_back("-H");
        argv.push_back(h);
    }
    // The body travels through a file because a large one, such as the 2 MiB body of the document
    // test, does not fit in a single argument; --data-binary keeps its line breaks. An empty
    // string is still sent as a body, unlike nullopt. Without a Content-Type header from the
    // caller, curl adds its form type.
    if (o.body) {
        std::ofstream(send_file, std::ios::binary) << *o.body;
        argv.push_back("--data-binary");
        argv.push_back("@" + send_file.string());
    }
    if (o.cert) {
        argv.push_back("--cert");
        argv.push_back(o.cert->cert.string());
        argv.push_back("--key");
        argv.push_back(o.cert->key.string());
    }
    argv.push_back("https://127.0.0.1:" + std::to_string(o.port) + o.path);
    auto env = current_env();
    env.erase("http_proxy");
    env.erase("https_proxy");
    env.erase("HTTPS_PROXY");
    // Longer than curl's own limit of 20 seconds, so on a slow answer curl can still report the
    // timeout itself.
    const auto r = run(argv, env, std::chrono::seconds(30));
    Curl c;
    c.err = r.err;
    std::istringstream out(r.out);
    // Output such as "204 2" gives status 204 and version 2; without an answer curl prints 000,
    // which reads as 0.
    out >> c.status >> c.http_version;
    std::ifstream bf(body_file, std::ios::binary);
    c.body.assign(std::istreambuf_iterator<char>(bf), std::istreambuf_iterator<char>());
    std::ifstream hf(head_file, std::ios::binary);
    std::string line;
    while (std::getline(hf, line)) {
        // The head's lines end in "\r\n" and getline removes only the '\n'.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        // Skips the status line, e.g. "HTTP/1.1 200 OK", and the blank line at the end.
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // Names are lowered so that lookups like "content-type" work however the server writes
        // them. The cast to unsigned char is needed because tolower is undefined for negative
        // values.
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // A header sent twice keeps its last value.
        c.headers[name] = value;
    }
    // With -I curl writes the head where the body goes; nothing follows it.
    if (o.method == "HEAD") {
        // The four characters of the blank line are skipped too, so a correct HEAD answer leaves
        // an empty body and anything extra stays visible to the test.
        const auto end = c.body.find("\r\n\r\n");
        c.body = end == std::string::npos ? c.body : c.body.substr(end + 4);
    }
    std::error_code ec;
    // The error_code form does not throw, so a failed cleanup does not cost the test its answer.
    std::filesystem::remove_all(dir, ec);
    return c;
}

}  // namespace sxtest
