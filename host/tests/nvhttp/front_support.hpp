// The GameStream front on its fixed ports in this test's network namespace:
// a real host identity and paired store in a private configuration
// directory, client certificates made by openssl, requests made by curl.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "gamestream/http_front/nvhttp.hpp"
#include "gamestream/state/app_state.hpp"
#include "https_support.hpp"
#include "process.hpp"
#include "util/runtime.hpp"

namespace sxtest {

// A client certificate and key made by the openssl tool.
struct ClientCert {
    std::string cert, key;
    std::string fingerprint;  // lower-case hex SHA-256 of the DER
    strevalix_host::CertDer der;
};

inline ClientCert openssl_client(const std::filesystem::path& dir, const std::string& name,
                                 bool rsa) {
    ClientCert c{(dir / (name + ".crt")).string(), (dir / (name + ".key")).string(), {}, {}};
    std::vector<std::string> argv = {
        "/usr/bin/openssl", "req",     "-x509", "-nodes", "-days", "2", "-subj",
        "/CN=" + name,      "-keyout", c.key,   "-out",   c.cert};
    if (rsa) {
        argv.insert(argv.end(), {"-newkey", "rsa:2048"});
    } else {
        argv.insert(argv.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
    }
    auto made = run(argv, current_env());
    EXPECT_EQ(made.status, 0) << made.err;
    const auto der_path = dir / (name + ".der");
    auto der = run(
        {"/usr/bin/openssl", "x509", "-in", c.cert, "-outform", "DER", "-out", der_path.string()},
        current_env());
    EXPECT_EQ(der.status, 0) << der.err;
    std::ifstream in(der_path, std::ios::binary);
    c.der = strevalix_host::CertDer(std::istreambuf_iterator<char>(in), {});
    c.fingerprint = openssl_fingerprint(c.cert);
    return c;
}

struct Reply {
    int curl_status = -1;
    std::string code;  // HTTP status
    std::string content_type;
    std::string version;  // "1.1" or "2"
    std::string body;
};

enum class Proto { Http11, Http2 };

// One request with curl: plain HTTP to 47989, or HTTPS to 47984 with
// `cert` (HTTP/2 over TLS goes through a socat bridge that presents it,
// since the listener offers no ALPN and curl needs prior knowledge).
inline Reply curl(const std::string& target, Proto proto, const ClientCert* cert, bool https,
                  const std::filesystem::path& scratch, const std::string& method = "GET") {
    std::string url;
    std::optional<Child> bridge;
    std::vector<std::string> argv = {"/usr/bin/curl",
                                     "-sS",
                                     "--noproxy",
                                     "*",
                                     "--max-time",
                                     "20",
                                     "-X",
                                     method,
                                     "-o",
                                     (scratch / "body").string(),
                                     "-w",
                                     "%{http_code}\n%{content_type}\n%{http_version}"};
    if (https && proto == Proto::Http2) {
        const unsigned short port = free_port();
        std::string to = "OPENSSL:127.0.0.1:47984,verify=0";
        if (cert) to += ",cert=" + cert->cert + ",key=" + cert->key;
        bridge.emplace(std::vector<std::string>{
            "/usr/bin/socat",
            "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", to});
        EXPECT_TRUE(wait_listening(port));
        url = "http://127.0.0.1:" + std::to_string(port) + target;
    } else if (https) {
        argv.insert(argv.end(), {"-k", "--http1.1"});
        if (cert) argv.insert(argv.end(), {"--cert", cert->cert, "--key", cert->key});
        url = "https://127.0.0.1:47984" + target;
    } else {
        url = "http://127.0.0.1:47989" + target;
    }
    if (proto == Proto::Http2) argv.push_back("--http2-prior-knowledge");
    if (proto == Proto::Http11 && !https) argv.push_back("--http1.1");
    std::filesystem::remove(scratch / "body");
    argv.push_back(url);
    auto r = run(argv, current_env());
    Reply out;
    out.curl_status = r.status;
    const auto lines = sxtest::lines(r.out);
    if (lines.size() >= 3) {
        out.code = lines[0];
        out.content_type = lines[1];
        out.version = lines[2];
    }
    std::ifstream in(scratch / "body", std::ios::binary);
    out.body = std::string(std::istreambuf_iterator<char>(in), {});
    return out;
}

// The text xmllint finds at `xpath` in `body` (which must parse).
inline std::string xpath(const std::string& body, const std::string& expr,
                         const std::filesystem::path& scratch) {
    const auto file = scratch / "reply.xml";
    std::ofstream(file, std::ios::binary) << body;
    auto r = run({"/usr/bin/xmllint", "--nonet", "--xpath", expr, file.string()}, current_env());
    EXPECT_EQ(r.status, 0) << body << r.err;
    // xmllint ends what it prints with a line feed of its own.
    if (r.out.ends_with('\n')) r.out.pop_back();
    return r.out;
}

// True in a network namespace that holds only a loopback interface.
inline bool private_namespace() {
    std::ifstream dev("/proc/self/net/dev");
    std::string line;
    std::getline(dev, line);  // two header lines
    std::getline(dev, line);
    while (std::getline(dev, line)) {
        const auto colon = line.find(':');
        const auto name = line.substr(0, colon).substr(line.find_first_not_of(' '));
        if (name != "lo") return false;
    }
    return true;
}

inline bool xml_parses(const std::string& body, const std::filesystem::path& scratch) {
    const auto file = scratch / "reply.xml";
    std::ofstream(file, std::ios::binary) << body;
    return run({"/usr/bin/xmllint", "--nonet", "--noout", file.string()}, current_env()).status ==
           0;
}

}  // namespace sxtest
