// A GameStream pairing client for the tests, written from the protocol as
// Moonlight speaks it (libcurl and OpenSSL, an RSA-2048 client certificate
// made by openssl): it sends the four steps in order, checks the host's
// hash and signature before revealing its own secret, and then trusts the
// host certificate it was sent, pinned for HTTPS. It shares no code with
// the host.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sxtest {

using ByteString = std::vector<std::uint8_t>;

// One reply of the host: the whole body, its `paired` value and the hex
// element of the step, decoded.
struct PairReply {
    long http_status = 0;
    std::string body;
    int paired = -1;
    ByteString payload;
};

class PairingClient {
  public:
    // `cert` and `key`: PEM files of the client's certificate and key.
    PairingClient(std::string uniqueid, const std::filesystem::path& cert,
                  const std::filesystem::path& key);

    // The certificate exchange, waiting for the operator's PIN; `pin` is
    // the one this client shows. True when the host sent its certificate.
    bool get_server_cert(const std::string& pin);
    // The client's challenge; true when the host answered.
    bool send_challenge();
    // The client's hash; true when the host answered with its secret and
    // signature, which the client then checks (host_checked()).
    bool send_challenge_response();
    // The client's secret and signature; the host's `paired` verdict.
    int send_pairing_secret();
    // The whole pairing; the final verdict, or 0 when a step failed or the
    // host's proof did not check out (the client then stops before its
    // own secret, as Moonlight does).
    int pair(const std::string& pin);

    // The host's secret matched the hash of the challenge step and its
    // signature verified with the certificate it sent.
    bool host_checked() const { return host_checked_; }

    // A query to /pair, over HTTP or (with this client's certificate, the
    // host's certificate pinned) HTTPS.
    PairReply request(const std::string& query, bool https = false);
    // Any GameStream path (with its query) the same way.
    PairReply fetch(const std::string& target, bool https);
    // Gives up on a request after this long (hangs up).
    long timeout_secs = 60;
    // The local address requests come from ("127.0.0.2"); empty: the
    // system's choice.
    std::string source_address;
    // "uniqueid=...&..." with the common parameters.
    std::string query(const std::string& rest) const;

    const std::string& host_cert_pem() const { return host_cert_pem_; }
    const std::string& last_query() const { return last_query_; }
    const ByteString& salt() const { return salt_; }
    const ByteString& challenge_response() const { return challenge_response_; }
    const ByteString& pairing_secret() const { return pairing_secret_; }
    const ByteString& sent_challenge() const { return sent_challenge_; }
    const ByteString& cert_signature() const { return cert_signature_; }
    const ByteString& server_challenge() const { return server_challenge_; }
    const ByteString& client_secret() const { return client_secret_; }

    // Attacker's moves: raw hex of the encrypted challenge or hash.
    PairReply send_raw(const std::string& name, const ByteString& bytes);
    // Sets the AES key as if derived from `pin`.
    void use_pin(const std::string& pin);
    const ByteString& key() const { return key_; }
    // Takes the host's challenge from an encrypted challenge answer.
    void learn_challenge(const ByteString& encrypted_answer);
    // The encrypted client hash for the server challenge of the last
    // challenge step, with a fresh client secret.
    ByteString fresh_client_hash();

  private:
    std::string uniqueid_;
    std::filesystem::path cert_path_, key_path_;
    std::string cert_pem_;
    ByteString cert_signature_;
    ByteString salt_, key_;
    std::string host_cert_pem_;
    std::filesystem::path host_cert_file_;
    ByteString client_challenge_, sent_challenge_, server_hash_, server_challenge_;
    ByteString client_secret_;
    ByteString challenge_response_, pairing_secret_;
    bool host_checked_ = false;
    std::string last_query_;
};

// Hex helpers of the test client.
std::string hex_of(const ByteString& bytes);
ByteString bytes_of_hex(const std::string& hex);

// SHA-256 of the parts joined, and AES-128-ECB of whole blocks.
ByteString sha256_of(std::initializer_list<ByteString> parts);
ByteString aes_ecb(const ByteString& key, const ByteString& data, bool encrypt);
ByteString random_of(std::size_t n);

// The signature value bytes and public key check of a PEM certificate.
ByteString signature_of_pem(const std::string& pem);
// `der` as one PEM "CERTIFICATE" block, whatever the bytes are.
std::string certificate_pem(const ByteString& der);

}  // namespace sxtest
