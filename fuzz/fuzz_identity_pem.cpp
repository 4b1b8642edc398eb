// The host identity's PEM files: the input is cert.pem, a NUL byte, then
// key.pem. They go through the identity loader (from a scratch configuration
// directory), the certificate helpers and both TLS set-ups that take them.
// Besides never crashing: a loaded identity holds the files exactly and the
// signature of its certificate, and the first certificate's DER written back
// as PEM reads back to the same DER.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "gamestream/identity/cert.hpp"
#include "gamestream/identity/tls.hpp"
#include "quic/tls.hpp"

namespace {

namespace fs = std::filesystem;
namespace quic = strevalix::quic::detail;

// A configuration directory of our own for the life of the process.
class ScratchDir {
  public:
    ScratchDir() {
        char tmpl[] = "/tmp/sx-fuzz-identity-XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        path_ = tmpl;
        ::setenv("STREVALIX_CONFIG_DIR", tmpl, 1);
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

const fs::path& scratch_dir() {
    static const ScratchDir dir;
    return dir.path();
}

void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string der_to_pem(const std::vector<std::uint8_t>& der) {
    std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der.data(),
                                  static_cast<int>(der.size()));
    b64.resize(static_cast<std::size_t>(n));
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
    return pem + "-----END CERTIFICATE-----\n";
}

void check_loader(std::string_view cert, std::string_view key) {
    const fs::path& dir = scratch_dir();
    ::chmod(dir.c_str(), 0700);
    write_file(dir / "cert.pem", cert);
    write_file(dir / "key.pem", key);
    auto id = strevalix_host::ServerIdentity::load_or_create();
    if (!id) return;
    if (id->cert_pem != cert || id->key_pem != key || !id->signing_key) __builtin_trap();
    auto sig = strevalix_host::cert_signature(cert);
    if (!sig || *sig != id->cert_signature) __builtin_trap();
}

void check_first_cert(std::string_view cert) {
    auto der = quic::first_cert_der(cert);
    if (!der) return;
    auto again = quic::first_cert_der(der_to_pem(*der));
    if (!again || *again != *der) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string_view cert = input.substr(0, split);
    const std::string_view key = split == std::string_view::npos ? "" : input.substr(split + 1);

    check_first_cert(cert);
    (void)strevalix_host::cert_signature(cert);
    (void)quic::credentials_with_identity(cert, key);
    (void)strevalix_host::build_server_config(cert, key, false);
    check_loader(cert, key);  // both files exist, so it never makes a new identity
    return 0;
}
