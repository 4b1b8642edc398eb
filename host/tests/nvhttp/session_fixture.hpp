// The GameStream front on its fixed ports with two paired clients and a
// stranger (certificates made by openssl), requests made by curl from a
// chosen loopback address, the catalogue and the game library read from a
// private configuration directory and HOME.
#pragma once

#include <boost/asio/co_spawn.hpp>

#include "front_support.hpp"
#include "gamestream/state/launch_session.hpp"

namespace sxtest {

// Each test gets a front running on two worker threads in this process, and curl as a separate
// client process talks to it over loopback. SetUp prepares the environment, the identity and the
// certificates before it starts the front, and returns once both ports accept connections. A
// request writes its body to one fixed file and its status to curl's output, and finish() joins
// the two into a Reply. As that file is shared, requests of one fixture must not overlap.
class Session : public ::testing::Test {
  protected:
    void SetUp() override {
        // The environment comes first, so that the identity and the front started below already
        // see the private directories.
        env.set("STREVALIX_CONFIG_DIR", cfg.string());
        env.set("HOME", (tmp.path() / "home").string());
        env.unset("XDG_CONFIG_HOME");
        env.unset("XDG_DATA_HOME");
        env.set("PATH", (tmp.path() / "bin").string());
        auto identity = strevalix_host::ServerIdentity::load_or_create();
        ASSERT_TRUE(identity) << identity.error().message();
        app->identity = std::move(*identity);
        app->host.hostname = "box";
        app->host.local_ip = strevalix_host::IpAddress::v4(10, 1, 2, 3);
        paired = openssl_client(tmp.path(), "paired", false);
        second = openssl_client(tmp.path(), "second", false);
        stranger = openssl_client(tmp.path(), "stranger", false);
        // Only these two certificates are added; the stranger has a valid key pair that the host
        // does not know.
        ASSERT_TRUE(app->paired_certs.add(paired.der));
        ASSERT_TRUE(app->paired_certs.add(second.der));
        runtime = std::make_unique<strevalix_host::Runtime>(
            strevalix_host::Runtime::Options{.workers = 2});
        strevalix_host::nvhttp::FrontOptions options;
        // Fixed probe answers keep the codec mask independent of the machine's hardware.
        options.codec_mask =
            std::make_shared<strevalix_host::nvhttp::CodecMask>(strevalix_host::nvhttp::CodecProbes{
                [] { return true; }, [] { return strevalix_host::CodecSupport{}; },
                [] { return strevalix_host::CodecSupport{}; }});
        // The handler drops the front's result, so a front that fails to start shows up only as
        // the failed wait below.
        boost::asio::co_spawn(runtime->executor(),
                              strevalix_host::nvhttp::run(app, std::move(options)),
                              [](std::exception_ptr, strevalix_host::Result<void>) {});
        ASSERT_TRUE(wait_listening(47989) && wait_listening(47984));
    }

    // GET over HTTPS with `cert`, from `source` (a loopback address).
    Reply get(const std::string& target, const ClientCert* cert,
              const std::string& source = "127.0.0.1") {
        // The path is absolute because PATH now names a directory under tmp. The -k option accepts
        // the host's own certificate, and -w prints three lines that finish() reads back in the
        // same order.
        std::vector<std::string> argv = {"/usr/bin/curl",
                                         "-sS",
                                         "--noproxy",
                                         "*",
                                         "-k",
                                         "--http1.1",
                                         "--interface",
                                         source,
                                         "-o",
                                         body_file(),
                                         "-w",
                                         "%{http_code}\n%{content_type}\n%{http_version}"};
        if (cert) argv.insert(argv.end(), {"--cert", cert->cert, "--key", cert->key});
        argv.push_back("https://127.0.0.1:47984" + target);
        return finish(run(argv, current_env()));
    }
    Reply get_plain(const std::string& target) {
        return curl(target, Proto::Http11, nullptr, false, tmp.path());
    }
    std::string body_file() { return (tmp.path() / "body").string(); }
    Reply finish(const ProcessResult& r) {
        Reply out;
        out.curl_status = r.status;
        const auto out_lines = lines(r.out);
        // With fewer lines, the three fields keep their defaults and curl_status tells of the
        // failure.
        if (out_lines.size() >= 3) {
            out.code = out_lines[0];
            out.content_type = out_lines[1];
            out.version = out_lines[2];
        }
        std::ifstream in(body_file(), std::ios::binary);
        out.body = std::string(std::istreambuf_iterator<char>(in), {});
        // Removed so that a later request without a body cannot pick up this one; a missing file
        // gives an empty body.
        std::filesystem::remove(body_file());
        return out;
    }
    // Returns a copy made under the lock, as the front's workers may change the slot meanwhile.
    std::optional<strevalix_host::LaunchSession> slot() {
        std::lock_guard lock(app->launch_session.mutex);
        return app->launch_session.value;
    }

    TempDir tmp;
    EnvGuard env;
    // Built from tmp, so it must stay declared after it.
    std::filesystem::path cfg = tmp.path() / "cfg";
    std::shared_ptr<strevalix_host::AppState> app = std::make_shared<strevalix_host::AppState>();
    ClientCert paired, second, stranger;
    // Declared last and so destroyed first, while app, env and tmp still exist.
    std::unique_ptr<strevalix_host::Runtime> runtime;
};

}  // namespace sxtest
