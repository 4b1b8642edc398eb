// The host identity: creation, reload, the certificate's fields as the
// openssl tool reads them, and the refusal to touch a damaged identity.
#include "gamestream/identity/cert.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "instance_lock.hpp"
#include "log_capture.hpp"
#include "process.hpp"
#include "state_files.hpp"
#include "strevalix/log.hpp"

namespace strevalix_host {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Runs a shell command line; returns its standard output, failing the test
// on a non-zero status.
std::string sh(const std::string& cmd) {
    auto r = sxtest::run({"/bin/sh", "-c", cmd}, sxtest::current_env());
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.err;
    return r.out;
}

unsigned mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Every entry of a directory with its bytes ("<dir>" for directories),
// except the lock file that creating an identity leaves.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename() == LOCK_FILE_NAME) continue;
        out[e.path().filename().string()] = e.is_directory() ? "<dir>" : slurp(e.path());
    }
    return out;
}

class IdentityTest : public ::testing::Test {
  protected:
    void SetUp() override { use_dir(tmp.path() / "cfg"); }
    void use_dir(const fs::path& d) {
        cfg = d;
        env.set("STREVALIX_CONFIG_DIR", d.string());
    }
    fs::path cert() const { return cfg / "cert.pem"; }
    fs::path key() const { return cfg / "key.pem"; }
    std::string fingerprint(const fs::path& cert_path) {
        return sh("openssl x509 -in '" + cert_path.string() + "' -noout -fingerprint -sha256");
    }
    ServerIdentity create() {
        auto id = ServerIdentity::load_or_create();
        EXPECT_TRUE(id) << id.error().message();
        return id ? std::move(*id) : ServerIdentity{};
    }

    sxtest::EnvGuard env;
    sxtest::TempDir tmp;
    fs::path cfg;
    sxtest::LogCapture log{strevalix::log::Level::Info};
};

TEST_F(IdentityTest, CreatesThenReloadsTheSameIdentity) {
    const ServerIdentity id = create();
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(
        log.lines()[0].find(" INFO strevalix_host::gamestream::cert: generated strevalix host "
                            "certificate (RSA-2048, key 0600) path=" +
                            cert().string() + "\n"),
        std::string::npos)
        << log.lines()[0];
    EXPECT_EQ(mode(cfg), 0700u);
    EXPECT_EQ(mode(cert()), 0600u);
    EXPECT_EQ(mode(key()), 0600u);
    EXPECT_EQ(id.cert_pem, slurp(cert()));
    EXPECT_EQ(id.key_pem, slurp(key()));
    EXPECT_TRUE(id.key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_TRUE(id.cert_pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
    // Nothing but the pair is left in the directory.
    EXPECT_EQ(snapshot(cfg).size(), 2u);

    const std::string fp = fingerprint(cert());
    log.clear();
    const ServerIdentity again = create();
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(again.cert_pem, id.cert_pem);
    EXPECT_EQ(again.key_pem, id.key_pem);
    EXPECT_EQ(again.cert_signature, id.cert_signature);
    EXPECT_EQ(fingerprint(cert()), fp);
}

TEST_F(IdentityTest, CertificateFieldsAsOpensslSeesThem) {
    const ServerIdentity id = create();
    const std::string c = "'" + cert().string() + "'";
    EXPECT_EQ(sh("openssl x509 -in " + c + " -noout -subject -issuer -nameopt RFC2253"),
              "subject=CN=strevalix\nissuer=CN=strevalix\n");
    EXPECT_EQ(sh("openssl x509 -in " + c + " -noout -startdate -enddate"),
              "notBefore=Jan  1 00:00:00 2020 GMT\nnotAfter=Jan  1 00:00:00 2040 GMT\n");
    const std::string text = sh("openssl x509 -in " + c + " -noout -text");
    EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
    EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos);
    EXPECT_EQ(text.find("Subject Alternative Name"), std::string::npos);
    EXPECT_NE(sh("openssl asn1parse -in " + c).find("UTF8STRING        :strevalix"),
              std::string::npos);
    EXPECT_NE(sh("openssl verify -CAfile " + c + " " + c).find(": OK"), std::string::npos);
    // The key is an unencrypted PKCS#8 RSA key belonging to the certificate.
    const std::string k = "'" + key().string() + "'";
    EXPECT_EQ(sh("openssl pkey -in " + k + " -pubout"),
              sh("openssl x509 -in " + c + " -noout -pubkey"));
    EXPECT_NE(sh("openssl rsa -in " + k + " -check -noout").find("RSA key ok"), std::string::npos);
    // The signature value is the certificate's last 256 DER bytes.
    const std::string der = sh("openssl x509 -in " + c + " -outform DER");
    ASSERT_EQ(id.cert_signature.size(), 256u);
    EXPECT_EQ(std::string(id.cert_signature.begin(), id.cert_signature.end()),
              der.substr(der.size() - 256));
}

TEST_F(IdentityTest, SignerMakesPkcs1Sha256Signatures) {
    const ServerIdentity id = create();
    const std::string msg = "pairing challenge bytes";
    auto sig = id.signing_key.sign(
        std::span(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()));
    ASSERT_TRUE(sig) << sig.error().message();
    ASSERT_EQ(sig->size(), 256u);
    put(tmp.path() / "msg", msg);
    put(tmp.path() / "sig", std::string(sig->begin(), sig->end()));
    const std::string t = tmp.path().string();
    sh("openssl x509 -in '" + cert().string() + "' -noout -pubkey > '" + t + "/pub.pem'");
    EXPECT_EQ(sh("openssl dgst -sha256 -verify '" + t + "/pub.pem' -signature '" + t + "/sig' '" +
                 t + "/msg'"),
              "Verified OK\n");
    // PKCS#1 v1.5 is deterministic.
    auto again = id.signing_key.sign(
        std::span(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()));
    EXPECT_EQ(*again, *sig);
}

TEST_F(IdentityTest, DamagedIdentityIsAnErrorAndIsLeftAlone) {
    create();
    const std::string good_cert = slurp(cert());
    const std::string good_key = slurp(key());
    // Material for the cases, made by the openssl tool.
    const std::string t = tmp.path().string();
    const std::string pkcs1 = sh("openssl pkey -in '" + key().string() + "' -traditional");
    ASSERT_TRUE(pkcs1.starts_with("-----BEGIN RSA PRIVATE KEY-----"));
    const std::string ec_key = sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    const sxtest::TempDir other_dir;
    env.set("STREVALIX_CONFIG_DIR", other_dir.path().string());
    create();
    const std::string other_key = slurp(other_dir.path() / "key.pem");
    env.set("STREVALIX_CONFIG_DIR", cfg.string());

    struct Case {
        const char* name;
        std::function<void()> damage;
        std::string first;  // the outermost context
        std::string last;   // a text found in the innermost cause
    };
    const std::string cp = cert().string();
    const std::string kp = key().string();
    const std::vector<Case> cases = {
        {"key missing", [&] { fs::remove(key()); }, kp + " is missing but " + cp + " exists",
         "restore the missing file"},
        {"cert missing", [&] { fs::remove(cert()); }, cp + " is missing but " + kp + " exists",
         "remove both"},
        {"key blank", [&] { put(key(), " \n\n\t\n"); }, kp + " is empty", "empty"},
        {"cert blank", [&] { put(cert(), ""); }, cp + " is empty", "empty"},
        {"key not UTF-8", [&] { put(key(), "\xff\xfe-----BEGIN"); }, kp + " is not UTF-8 text",
         "UTF-8"},
        {"cert unreadable",
         [&] {
             fs::remove(cert());
             fs::create_directory(cert());
         },
         cp + " is not a regular file", "regular"},
        {"key PKCS#1", [&] { put(key(), pkcs1); }, kp, "found \"RSA PRIVATE KEY\""},
        {"key EC", [&] { put(key(), ec_key); }, kp, "not an RSA key"},
        {"key garbage", [&] { put(key(), "not a key\n"); }, kp, "no start line"},
        {"cert not PEM", [&] { put(cert(), "hello\n"); }, cp, "parse cert pem: no start line"},
        {"cert bad DER",
         [&] { put(cert(), "-----BEGIN CERTIFICATE-----\nYWJjZA==\n-----END CERTIFICATE-----\n"); },
         cp, ""},
        {"key of another identity", [&] { put(key(), other_key); },
         kp + " does not belong to the certificate in " + cp, "mismatched"},
    };
    for (const Case& c : cases) {
        fs::remove_all(cert());
        put(cert(), good_cert);
        put(key(), good_key);
        c.damage();
        const auto before = snapshot(cfg);
        log.clear();
        auto id = ServerIdentity::load_or_create();
        ASSERT_FALSE(id) << c.name;
        const auto& chain = id.error().chain();
        EXPECT_EQ(chain.front().substr(0, c.first.size()), c.first)
            << c.name << ": " << id.error().message();
        EXPECT_NE(chain.back().find(c.last), std::string::npos)
            << c.name << ": " << id.error().message();
        EXPECT_EQ(snapshot(cfg), before) << c.name;
        EXPECT_TRUE(log.lines().empty()) << c.name;
    }
    // The key's decoder errors sit under "parse host private key", the
    // certificate's DER errors under "parse x509".
    put(cert(), good_cert);
    put(key(), pkcs1);
    auto id = ServerIdentity::load_or_create();
    ASSERT_FALSE(id);
    ASSERT_EQ(id.error().chain().size(), 3u);
    EXPECT_EQ(id.error().chain()[1], "parse host private key");
    put(key(), good_key);
    put(cert(), "-----BEGIN CERTIFICATE-----\nYWJjZA==\n-----END CERTIFICATE-----\n");
    id = ServerIdentity::load_or_create();
    ASSERT_FALSE(id);
    ASSERT_EQ(id.error().chain().size(), 3u);
    EXPECT_EQ(id.error().chain()[1], "parse x509");
}

TEST_F(IdentityTest, InterruptedCreationIsCompletedOrRefused) {
    const ServerIdentity id = create();
    const std::string fp = fingerprint(cert());
    const fs::path staged = cfg / "cert.pem.new";

    // Stopped after the key was written, before the certificate's rename.
    fs::rename(cert(), staged);
    log.clear();
    const ServerIdentity done = create();
    EXPECT_EQ(done.cert_pem, id.cert_pem);
    EXPECT_EQ(fingerprint(cert()), fp);
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_EQ(mode(cert()), 0600u);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("completed an interrupted host certificate creation"),
              std::string::npos);

    // A staged certificate that does not belong to the key is not used.
    const sxtest::TempDir other_dir;
    env.set("STREVALIX_CONFIG_DIR", other_dir.path().string());
    create();
    env.set("STREVALIX_CONFIG_DIR", cfg.string());
    fs::remove(cert());
    fs::copy_file(other_dir.path() / "cert.pem", staged);
    const auto before = snapshot(cfg);
    auto refused = ServerIdentity::load_or_create();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find(cert().string() + " is missing"), std::string::npos);
    EXPECT_EQ(snapshot(cfg), before);

    // Stopped before the key was written: a new identity replaces the staged file.
    fs::remove(key());
    log.clear();
    const ServerIdentity fresh = create();
    EXPECT_EQ(snapshot(cfg).size(), 2u);
    EXPECT_NE(fingerprint(cert()), fp);
    EXPECT_EQ(fresh.cert_pem, slurp(cert()));
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(IdentityTest, CertSignatureParsesTheFirstPemBlock) {
    const ServerIdentity id = create();
    auto sig = cert_signature("leading text\n" + id.cert_pem + "trailing");
    ASSERT_TRUE(sig);
    EXPECT_EQ(*sig, id.cert_signature);
    auto bad = cert_signature("no pem here");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("parse cert pem: ")) << bad.error().message();
}

TEST_F(IdentityTest, UnwritableDirectoryFailsWithTheFileContext) {
    put(tmp.path() / "plain", "x");
    use_dir(tmp.path() / "plain" / "cfg");
    auto id = ServerIdentity::load_or_create();
    ASSERT_FALSE(id);
    EXPECT_TRUE(id.error().chain().front().starts_with("write " + (cfg / "cert.pem.new").string()))
        << id.error().message();
}

TEST_F(IdentityTest, HostileFilesAndReadErrorsFailPromptlyAndChangeNothing) {
    create();
    const std::string good_cert = slurp(cert());
    const std::string good_key = slurp(key());
    const sxtest::Watchdog watchdog(60);
    for (const fs::path& victim : {cert(), key()}) {
        for (sxtest::Hostile h : sxtest::ALL_HOSTILE) {
            make_hostile(victim, h);
            log.clear();
            auto id = ServerIdentity::load_or_create();
            ASSERT_FALSE(id) << hostile_name(h);
            EXPECT_TRUE(id.error().message().starts_with(victim.string())) << id.error().message();
            EXPECT_TRUE(log.lines().empty());
            fs::remove_all(victim);
            put(victim, victim == cert() ? good_cert : good_key);
        }
        const sxtest::ReadFault fault(victim, EIO);
        auto id = ServerIdentity::load_or_create();
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error().message(), "read " + victim.string() + ": Input/output error");
    }
    EXPECT_EQ(slurp(cert()), good_cert);
    EXPECT_EQ(slurp(key()), good_key);
}

TEST_F(IdentityTest, ADirectoryOfAnotherUserIsNotTrusted) {
    create();
    ASSERT_EQ(::chown(cfg.c_str(), 4242, 4242), 0);
    auto id = ServerIdentity::load_or_create();
    ASSERT_FALSE(id);
    EXPECT_NE(id.error().message().find(cfg.string() + " belongs to uid 4242"), std::string::npos)
        << id.error().message();
}

// Processes that start together on an empty directory end with one identity
// that every one of them reports, and that the next start loads.
TEST_F(IdentityTest, ConcurrentFirstStartsMakeOneIdentity) {
    constexpr int kRounds = 4;
    constexpr int kProcesses = 3;
    for (int round = 0; round < kRounds; ++round) {
        use_dir(tmp.path() / ("race" + std::to_string(round)));
        int gate[2];
        ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
        std::vector<std::pair<pid_t, int>> children;
        for (int c = 0; c < kProcesses; ++c) {
            int out[2];
            ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(gate[1]);
                char b;
                (void)!::read(gate[0], &b, 1);  // all start at once
                auto id = ServerIdentity::load_or_create();
                const std::string report = id ? id->cert_pem : "error: " + id.error().message();
                (void)!::write(out[1], report.data(), report.size());
                ::_exit(0);
            }
            ::close(out[1]);
            children.emplace_back(pid, out[0]);
        }
        ::close(gate[0]);
        ::close(gate[1]);
        std::vector<std::string> reports;
        for (auto [pid, fd] : children) {
            std::string report;
            char buf[4096];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) report.append(buf, n);
            ::close(fd);
            int status = 0;
            ::waitpid(pid, &status, 0);
            reports.push_back(report);
        }
        const std::string on_disk = slurp(cert());
        for (const auto& r : reports) EXPECT_EQ(r, on_disk) << "round " << round;
        auto loaded = ServerIdentity::load_or_create();
        ASSERT_TRUE(loaded) << loaded.error().message();
        EXPECT_EQ(loaded->cert_pem, on_disk);
        EXPECT_EQ(snapshot(cfg).size(), 2u);
    }
}

}  // namespace
}  // namespace strevalix_host
