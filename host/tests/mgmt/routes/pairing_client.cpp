/*
 * Plays the client's side of a PIN pairing against a host on the local machine, with libcurl for
 * the requests and OpenSSL for the cryptography. Each step sends hex in a query through request()
 * and fetch(), and keeps what it learns in members that the next step needs. The salt and PIN give
 * the AES key, the key opens the host's challenge answer, and the hash found there is checked once
 * the host reveals its secret. The steps therefore have to run in order, as pair() does; the
 * smaller calls let a test send altered or repeated steps. The host certificate received first is
 * also written to a file, which later HTTPS requests use to verify the host.
 */
#include "pairing_client.hpp"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace sxtest {

namespace {

// A file that cannot be opened reads as an empty string, which then fails where the PEM text is
// parsed.
std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// libcurl calls this once for each piece of the body it receives, so the data is appended.
// Returning anything but the number of bytes given would make it abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// The text between <name> and </name>, or none.
std::optional<std::string> element(const std::string& body, const std::string& name) {
    const auto open = body.find("<" + name + ">");
    if (open == std::string::npos) return std::nullopt;
    // The 2 stands for the angle brackets: for "paired" the text starts 6 + 2 = 8 characters after
    // the tag opens. A tag with attributes is not found.
    const auto start = open + name.size() + 2;
    const auto close = body.find("</" + name + ">", start);
    if (close == std::string::npos) return std::nullopt;
    return body.substr(start, close - start);
}

std::unique_ptr<X509, decltype(&X509_free)> x509_of_pem(const std::string& pem) {
    // The BIO reads the caller's string in place, so `pem` must outlive it, as it does here. Text
    // that holds no certificate gives a null pointer, which callers check.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                  BIO_free);
    return {PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free};
}

ByteString sign_with(const std::filesystem::path& key_file, const ByteString& message) {
    const std::string pem = read_all(key_file);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                  BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t len = 0;
    // The call without an output buffer asks for the largest signature size; the next one writes
    // the signature. A key that cannot be read ends in the exception too, since the null check
    // comes first.
    if (!key || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1)
        throw std::runtime_error("client signing failed");
    ByteString sig(len);
    EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size());
    // The first length was an upper bound, so the buffer is cut to what was written.
    sig.resize(len);
    return sig;
}

bool verify_with_cert(const std::string& cert_pem, const ByteString& message,
                      const ByteString& sig) {
    auto cert = x509_of_pem(cert_pem);
    if (!cert) return false;
    // This pointer is borrowed from the certificate: it must not be freed, and `cert` has to live
    // until the check is done.
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

ByteString bytes_of_text(const std::string& s) {
    return ByteString(s.begin(), s.end());
}

}  // namespace

std::string hex_of(const ByteString& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        // The high half goes first, so 0xa5 becomes "a5".
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

ByteString bytes_of_hex(const std::string& hex) {
    ByteString out;
    // Digits are taken in pairs and an odd last one is dropped: "abc" gives the single byte 0xab.
    // A pair that does not start with a hex digit makes std::stoi throw.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

ByteString sha256_of(std::initializer_list<ByteString> parts) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    // Feeding the parts one after another hashes them as if joined, with no separator, so their
    // order matters.
    for (const auto& p : parts) EVP_DigestUpdate(ctx.get(), p.data(), p.size());
    ByteString out(32);
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
    return out;
}

ByteString aes_ecb(const ByteString& key, const ByteString& data, bool encrypt) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    // Bytes after the last whole block are ignored: 48 stay 48, but 20 become 16.
    const std::size_t whole = data.size() / 16 * 16;
    ByteString out(whole + 16);
    int len = 0;
    EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt);
    // Without this, encrypting would add a padding block and decrypting would hold back the last
    // one. With whole blocks and no padding, the update call yields all the output and no final
    // call is needed. The key must hold 16 bytes.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EVP_CipherUpdate(ctx.get(), out.data(), &len, data.data(), int(whole));
    out.resize(std::size_t(len));
    return out;
}

ByteString random_of(std::size_t n) {
    ByteString out(n);
    RAND_bytes(out.data(), int(n));
    return out;
}

ByteString signature_of_pem(const std::string& pem) {
    auto cert = x509_of_pem(pem);
    if (!cert) return {};
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, cert.get());
    // The signature belongs to the certificate, so its bytes are copied before `cert` is released.
    return ByteString(sig->data, sig->data + sig->length);
}

std::string certificate_pem(const ByteString& der) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio(bio.get(), "CERTIFICATE", "", der.data(), long(der.size()));
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    // `data` points into the BIO's own buffer, so the text is copied before the BIO goes away.
    return std::string(data, std::size_t(n));
}

PairingClient::PairingClient(std::string uniqueid, const std::filesystem::path& cert,
                             const std::filesystem::path& key)
    : uniqueid_(std::move(uniqueid)), cert_path_(cert), key_path_(key) {
    cert_pem_ = read_all(cert);
    // Computed once here because each client hash includes it; it stays empty when the certificate
    // cannot be parsed.
    cert_signature_ = signature_of_pem(cert_pem_);
    // The file sits beside the client certificate: client.pem gives client-pinned-host.pem.
    // Clients built from the same certificate path share it.
    host_cert_file_ = cert.parent_path() / (cert.stem().string() + "-pinned-host.pem");
}

std::string PairingClient::query(const std::string& rest) const {
    return "uniqueid=" + uniqueid_ + "&" + rest;
}

PairReply PairingClient::request(const std::string& q, bool https) {
    // Recorded before sending, so a test can repeat the query even when the request got no answer.
    last_query_ = q;
    return fetch("/pair?" + q, https);
}

PairReply PairingClient::fetch(const std::string& target, bool https) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    const std::string url =
        std::string(https ? "https://127.0.0.1:47984" : "http://127.0.0.1:47989") + target;
    // A failed transfer returns this with http_status 0 and paired -1, which no step takes for
    // success.
    PairReply reply;
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    // Keeps proxy settings in the environment from diverting requests meant for this machine.
    curl_easy_setopt(h.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, timeout_secs);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &reply.body);
    // The "host!" prefix makes libcurl take the rest as an address or host name, not as the name
    // of a network interface.
    const std::string local = "host!" + source_address;
    if (!source_address.empty()) curl_easy_setopt(h.get(), CURLOPT_INTERFACE, local.c_str());
    const std::string cert = cert_path_.string(), key = key_path_.string(),
                      pinned = host_cert_file_.string();
    // HTTPS needs the file written by get_server_cert, so that step has to succeed first. The host
    // name check is off, but the certificate itself is still verified.
    if (https) {
        curl_easy_setopt(h.get(), CURLOPT_SSLCERT, cert.c_str());
        curl_easy_setopt(h.get(), CURLOPT_SSLKEY, key.c_str());
        // The host is known by the certificate it sent while pairing.
        curl_easy_setopt(h.get(), CURLOPT_CAINFO, pinned.c_str());
        curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (curl_easy_perform(h.get()) != CURLE_OK) return reply;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &reply.http_status);
    // A reply without this element leaves paired at -1, which sets it apart from a 0 sent by the
    // host.
    if (auto p = element(reply.body, "paired")) reply.paired = std::stoi(*p);
    // The steps use different element names for their hex data. Should a reply hold several, the
    // last one in this list wins.
    for (const char* name : {"plaincert", "challengeresponse", "pairingsecret"}) {
        if (auto hex = element(reply.body, name)) reply.payload = bytes_of_hex(*hex);
    }
    return reply;
}

void PairingClient::use_pin(const std::string& pin) {
    // The PIN is hashed as its text after the salt, so "0042" adds four bytes. The salt must
    // already be set, which is why get_server_cert draws it first.
    key_ = sha256_of({salt_, bytes_of_text(pin)});
    // AES-128 takes 16 bytes, so the first half of the 32-byte hash becomes the key.
    key_.resize(16);
}

bool PairingClient::get_server_cert(const std::string& pin) {
    salt_ = random_of(16);
    use_pin(pin);
    // The certificate travels as its PEM text turned into hex, and the host's comes back the same
    // way.
    const PairReply r = request(query("phrase=getservercert&salt=" + hex_of(salt_) +
                                      "&clientcert=" + hex_of(bytes_of_text(cert_pem_))));
    if (r.paired != 1 || r.payload.empty()) return false;
    host_cert_pem_.assign(r.payload.begin(), r.payload.end());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a later HTTPS request reads it.
    std::ofstream(host_cert_file_, std::ios::binary) << host_cert_pem_;
    return true;
}

PairReply PairingClient::send_raw(const std::string& name, const ByteString& bytes) {
    return request(query(name + "=" + hex_of(bytes)));
}

bool PairingClient::send_challenge() {
    client_challenge_ = random_of(16);
    sent_challenge_ = aes_ecb(key_, client_challenge_, true);
    const PairReply r = send_raw("clientchallenge", sent_challenge_);
    // The answer must be 32 bytes of hash plus a 16-byte challenge, 48 in all, or the splits below
    // would not fit.
    if (r.paired != 1 || r.payload.size() != 48) return false;
    challenge_response_ = r.payload;
    const ByteString plain = aes_ecb(key_, r.payload, false);
    server_hash_.assign(plain.begin(), plain.begin() + 32);
    server_challenge_.assign(plain.begin() + 32, plain.end());
    return true;
}

void PairingClient::learn_challenge(const ByteString& encrypted_answer) {
    const ByteString plain = aes_ecb(key_, encrypted_answer, false);
    // The answer must decrypt to at least 32 bytes; the ones before that are the hash, which is
    // left untouched in server_hash_.
    server_challenge_.assign(plain.begin() + 32, plain.end());
}

ByteString PairingClient::fresh_client_hash() {
    // Each call replaces the secret, and send_pairing_secret reveals the latest one. The hash sent
    // to the host must therefore come from the last call, or the two will not match.
    client_secret_ = random_of(16);
    return aes_ecb(key_, sha256_of({server_challenge_, cert_signature_, client_secret_}), true);
}

bool PairingClient::send_challenge_response() {
    const PairReply r = send_raw("serverchallengeresp", fresh_client_hash());
    // The first 16 bytes are the secret, so there must be more for a signature to follow.
    if (r.paired != 1 || r.payload.size() <= 16) return false;
    pairing_secret_ = r.payload;
    const ByteString server_secret(r.payload.begin(), r.payload.begin() + 16);
    const ByteString signature(r.payload.begin() + 16, r.payload.end());
    const ByteString host_signature = signature_of_pem(host_cert_pem_);
    // The host passes when its secret reproduces the hash from the challenge step and the
    // signature over that secret fits its certificate. A failed check does not change the return
    // value, so callers have to look at host_checked_.
    host_checked_ = sha256_of({client_challenge_, host_signature, server_secret}) == server_hash_ &&
                    verify_with_cert(host_cert_pem_, server_secret, signature);
    return true;
}

int PairingClient::send_pairing_secret() {
    ByteString secret = client_secret_;
    const ByteString sig = sign_with(key_path_, client_secret_);
    // The signature follows the secret directly: with an RSA-2048 key that is 16 + 256 = 272
    // bytes.
    secret.insert(secret.end(), sig.begin(), sig.end());
    return send_raw("clientpairingsecret", secret).paired;
}

int PairingClient::pair(const std::string& pin) {
    // The conditions stop at the first failure, so later steps are not sent, and the client's
    // secret stays unsent unless the host was checked.
    if (!get_server_cert(pin) || !send_challenge() || !send_challenge_response() || !host_checked_)
        return 0;
    return send_pairing_secret();
}

}  // namespace sxtest
