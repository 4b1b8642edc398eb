/*
 * Keeps the host's RSA key and self-signed certificate as a pair of PEM files and loads them into
 * a ServerIdentity. load_or_create reads both files; when both are missing it takes the lock,
 * reads again and generates a pair if they are still missing, and when just the certificate is
 * missing it tries the staged one. Every route then goes through the same parsing and key match
 * before the signer and the signature bytes are filled in. The OpenSSL calls share the thread's
 * error queue, which is cleared ahead of an operation so that openssl_reason reports that
 * operation's failure.
 */
#include "gamestream/identity/cert.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <variant>

#include "instance_lock.hpp"
#include "strevalix/log.hpp"
#include "util/atomic_file.hpp"
#include "util/config_files.hpp"
#include "util/file_read.hpp"
#include "util/free_with.hpp"
#include "util/text.hpp"

namespace strevalix_host {

namespace fs = std::filesystem;

namespace {

constexpr const char* TARGET = "strevalix_host::gamestream::cert";
// The certificate of a creation in progress: written before key.pem and
// renamed to cert.pem last, so the pair appears complete or not at all.
constexpr std::string_view STAGED_CERT_NAME = "cert.pem.new";
// How long creating the identity waits for another process that creates it.
constexpr auto CREATION_LOCK_WAIT = std::chrono::seconds(30);
// Far above any PEM key or certificate the host writes.
constexpr std::size_t MAX_PEM_BYTES = 1 << 20;
// 2020-01-01T00:00:00Z and 2040-01-01T00:00:00Z.
constexpr time_t NOT_BEFORE = 1577836800;
constexpr time_t NOT_AFTER = 2208988800;

using BioPtr = std::unique_ptr<BIO, FreeWith<BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, FreeWith<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, FreeWith<PKCS8_PRIV_KEY_INFO_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, FreeWith<EVP_MD_CTX_free>>;
using NamePtr = std::unique_ptr<X509_NAME, FreeWith<X509_NAME_free>>;
using TimePtr = std::unique_ptr<ASN1_TIME, FreeWith<ASN1_TIME_free>>;
using BnPtr = std::unique_ptr<BIGNUM, FreeWith<BN_free>>;

Result<X509Ptr> parse_cert(std::string_view cert_pem) {
    auto block = first_pem_block(cert_pem);
    // One element: callers see "parse cert pem: ..." as the innermost cause.
    if (!block) return errf("parse cert pem: {}", block.error().message());
    // d2i_X509 moves p past what it read, so p short of the end means extra bytes follow the
    // certificate. No OpenSSL error is queued in that case, and the fallback text is used.
    const unsigned char* p = block->der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block->der.size())));
    if (!cert || p != block->der.data() + block->der.size()) {
        return err(
            Error(openssl_reason("trailing bytes after the certificate")).context("parse x509"));
    }
    return cert;
}

// A PKCS#8 "PRIVATE KEY" block holding an RSA key.
Result<PkeyPtr> parse_private_key(std::string_view key_pem) {
    auto inner = [&]() -> Result<PkeyPtr> {
        auto block = first_pem_block(key_pem);
        if (!block) return std::unexpected(block.error());
        if (block->label != "PRIVATE KEY") {
            return errf("expected a PKCS#8 \"PRIVATE KEY\" PEM block, found \"{}\"", block->label);
        }
        const unsigned char* p = block->der.data();
        P8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(block->der.size())));
        if (!p8 || p != block->der.data() + block->der.size()) {
            return err(openssl_reason("bad PKCS#8 structure"));
        }
        PkeyPtr key(EVP_PKCS82PKEY(p8.get()));
        if (!key) return err(openssl_reason("bad PKCS#8 private key"));
        // PKCS#8 can hold other key types, such as EC; the signer sets RSA padding, so those are
        // refused here.
        if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
            return err("the PKCS#8 key is not an RSA key");
        }
        return key;
    };
    auto key = inner();
    if (!key) key.error().context("parse host private key");
    return key;
}

// Result of reading one identity file.
struct Missing {};
using ReadOutcome = std::variant<std::string, Missing>;

// Tells an absent file apart from one that is present but unusable. Only absence yields Missing,
// which can lead to a new identity; an unreadable, non-UTF-8 or blank file is an error, so a
// damaged key is not replaced.
Result<ReadOutcome> read_identity_file(int dir_fd, const fs::path& path) {
    auto read = read_file_at(dir_fd, path.filename().string(), path, MAX_PEM_BYTES);
    if (!read) {
        if (read.error().missing()) return ReadOutcome(Missing{});
        return err(read.error().message);
    }
    std::string text = std::move(*read);
    if (!text::is_valid_utf8(text)) {
        // The text may be the private key, so it is wiped before the string is freed.
        OPENSSL_cleanse(text.data(), text.size());
        return errf("{} is not UTF-8 text", path.string());
    }
    if (text::trim(text).empty()) return errf("{} is empty", path.string());
    return ReadOutcome(std::move(text));
}

// `write` gets a memory BIO and must return 1 on success, as the PEM writers do. An empty string
// stands for failure, which generate_identity checks once for both texts.
std::string to_pem(auto write) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) return {};
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    std::string out(data, static_cast<std::size_t>(len));
    // The BIO's own buffer may hold the private key; it is wiped after the copy and before the BIO
    // frees it.
    OPENSSL_cleanse(data, static_cast<std::size_t>(len));
    return out;
}

// Both PEM texts of a new pair. The declared destructor also rules out implicit moves, so handing
// one on copies it, and each copy wipes its own full key text.
struct NewIdentity {
    std::string cert_pem;
    std::string key_pem;
    ~NewIdentity() { OPENSSL_cleanse(key_pem.data(), key_pem.size()); }
};

Result<NewIdentity> generate_identity() {
    ERR_clear_error();
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048)));
    if (!key)
        return err(Error(openssl_reason("key generation failed")).context("generate RSA-2048 key"));

    X509Ptr cert(X509_new());
    NamePtr name(X509_NAME_new());
    TimePtr not_before(ASN1_TIME_set(nullptr, NOT_BEFORE));
    TimePtr not_after(ASN1_TIME_set(nullptr, NOT_AFTER));
    BnPtr serial(BN_new());
    static constexpr unsigned char CN[] = "strevalix";
    // One chain of && so that the null checks at its head guard the calls after them. The serial
    // is below 2^127, so its DER form is not negative and takes at most 16 bytes, under the 20
    // that X.509 allows.
    const bool params_ok =
        cert && name && not_before && not_after && serial &&
        X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
        BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
        X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_UTF8STRING, CN,
                                   static_cast<int>(sizeof CN - 1), -1, 0) == 1 &&
        X509_set_subject_name(cert.get(), name.get()) == 1 &&
        X509_set_issuer_name(cert.get(), name.get()) == 1 &&
        X509_set1_notBefore(cert.get(), not_before.get()) == 1 &&
        X509_set1_notAfter(cert.get(), not_after.get()) == 1 &&
        X509_set_pubkey(cert.get(), key.get()) == 1;
    if (!params_ok)
        return err(Error(openssl_reason("certificate set-up failed")).context("cert params"));
    // Signed after all fields are set, because the signature covers them. X509_sign returns the
    // signature's size, 256 for this key, so success is anything above 0.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
        return err(Error(openssl_reason("signing failed")).context("self-sign cert"));
    }
    NewIdentity id;
    id.cert_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
    // Written unencrypted as PKCS#8, which gives the "PRIVATE KEY" label that parse_private_key
    // demands when the file is read back.
    id.key_pem = to_pem([&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    if (id.cert_pem.empty() || id.key_pem.empty()) {
        return err(Error(openssl_reason("PEM encoding failed")).context("serialize host identity"));
    }
    return id;
}

// Writes a new identity: the certificate to its staging name, the key to
// key.pem, then the staged certificate renamed to cert.pem. Each step is an
// atomic, flushed replacement, so a crash leaves either no identity (only
// the staged certificate, which the next start overwrites), a key with its
// staged certificate (completed by the next start), or the whole pair.
Result<void> store_identity(int dfd, const fs::path& dir, const NewIdentity& id) {
    const fs::path cert_path = dir / CERT_FILE_NAME;
    const fs::path key_path = dir / KEY_FILE_NAME;
    const fs::path staged = dir / STAGED_CERT_NAME;
    if (auto ec = write_secret_file_at(dfd, STAGED_CERT_NAME, id.cert_pem)) {
        return err(Error(ec.message()).context(fmt::format("write {}", staged.string())));
    }
    // Without its key the staged certificate is useless, so a failure here also removes it; the
    // result of that removal is ignored and the caller sees the write error.
    if (auto ec = write_secret_file_at(dfd, KEY_FILE_NAME, id.key_pem)) {
        ::unlinkat(dfd, std::string(STAGED_CERT_NAME).c_str(), 0);
        return err(Error(ec.message()).context(fmt::format("write {}", key_path.string())));
    }
    // A failed rename leaves the key and the staged certificate in place, which is the state
    // complete_staged picks up at the next start.
    if (::renameat(dfd, std::string(STAGED_CERT_NAME).c_str(), dfd,
                   std::string(CERT_FILE_NAME).c_str()) != 0) {
        // Saved at once, since building the message may change errno.
        const int e = errno;
        return err(Error(std::strerror(e)).context(fmt::format("write {}", cert_path.string())));
    }
    (void)sync_directory(dfd, cert_path);
    return {};
}

// Finishes a creation that stopped after key.pem was written: the staged
// certificate becomes cert.pem when it parses and belongs to the key.
// Nothing when there is no such certificate.
Result<std::optional<std::string>> complete_staged(int dfd, const fs::path& dir,
                                                   const std::string& key_pem) {
    const fs::path staged = dir / STAGED_CERT_NAME;
    auto read = read_identity_file(dfd, staged);
    // A staged file that cannot be read counts as none, so the caller ends with the lone-file
    // error instead of this one.
    if (!read || std::holds_alternative<Missing>(*read)) return std::optional<std::string>();
    std::string cert_pem = std::get<std::string>(std::move(*read));
    auto cert = parse_cert(cert_pem);
    auto key = parse_private_key(key_pem);
    ERR_clear_error();
    // A staged certificate may belong to another key, and renaming it would pair files that do not
    // match. It is left where it is and the caller gets nothing.
    if (!cert || !key || X509_check_private_key(cert->get(), key->get()) != 1) {
        ERR_clear_error();
        return std::optional<std::string>();
    }
    const fs::path cert_path = dir / CERT_FILE_NAME;
    if (::renameat(dfd, std::string(STAGED_CERT_NAME).c_str(), dfd,
                   std::string(CERT_FILE_NAME).c_str()) != 0) {
        const int e = errno;
        return err(Error(std::strerror(e)).context(fmt::format("write {}", cert_path.string())));
    }
    (void)sync_directory(dfd, cert_path);
    SX_INFO(TARGET, "completed an interrupted host certificate creation",
            strevalix::log::kv("path", cert_path.string()));
    return std::optional<std::string>(std::move(cert_pem));
}

std::string lone_file_error(const fs::path& missing, const fs::path& present) {
    return fmt::format(
        "{} is missing but {} exists — refusing to replace the host identity that clients "
        "may have pinned; restore the missing file, or remove both to create a new identity",
        missing.string(), present.string());
}

}  // namespace

// Takes its own reference, so the caller keeps and frees its own. With a null key, or when the
// reference cannot be taken, key_ stays empty and sign() answers with an error.
RsaSigner::RsaSigner(EVP_PKEY* pkey) {
    if (pkey != nullptr && EVP_PKEY_up_ref(pkey) == 1) {
        key_ = std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free);
    }
}

Result<std::vector<std::uint8_t>> RsaSigner::sign(std::span<const std::uint8_t> message) const {
    if (!key_) return err("no signing key");
    MdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    ERR_clear_error();
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
        return err(Error(openssl_reason("signer set-up failed")).context("RSA sign"));
    }
    // The first call passes no buffer and gets the largest size the signature can have; the second
    // writes it and sets len to the size used, to which the vector is cut. An RSA-2048 key gives
    // 256 both times.
    std::size_t len = 0;
    if (EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) {
        return err(Error(openssl_reason("signing failed")).context("RSA sign"));
    }
    std::vector<std::uint8_t> sig(len);
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1) {
        return err(Error(openssl_reason("signing failed")).context("RSA sign"));
    }
    sig.resize(len);
    return sig;
}

ServerIdentity::~ServerIdentity() {
    OPENSSL_cleanse(key_pem.data(), key_pem.size());
}

// Returns the raw signature bytes stored in the certificate, without verifying them. They are
// copied out because the pointers lead into the X509, which is freed on return.
Result<std::vector<std::uint8_t>> cert_signature(std::string_view cert_pem) {
    auto cert = parse_cert(cert_pem);
    if (!cert) return std::unexpected(cert.error());
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, cert->get());
    if (sig == nullptr) return err(Error("certificate has no signature").context("parse x509"));
    const unsigned char* data = ASN1_STRING_get0_data(sig);
    return std::vector<std::uint8_t>(data, data + ASN1_STRING_length(sig));
}

// Four cases follow from which files exist: both are loaded, neither means a new pair, a key alone
// may be completed from the staged certificate, and a certificate alone is refused, since its key
// cannot be derived from it. A file that exists but cannot be read ends the call before that
// choice.
Result<ServerIdentity> ServerIdentity::load_or_create() {
    const fs::path dir = config_dir();
    const fs::path cert_path = dir / CERT_FILE_NAME;
    const fs::path key_path = dir / KEY_FILE_NAME;

    // The directory is checked before its files are trusted: in a
    // directory someone else controls, the key could be theirs.
    auto dir_fd = open_private_dir(dir);
    if (!dir_fd) {
        // Named after the first file a creation would write there.
        return err(Error(dir_fd.error().message())
                       .context(fmt::format("write {}", (dir / STAGED_CERT_NAME).string())));
    }
    const int dfd = dir_fd->get();
    auto cert_read = read_identity_file(dfd, cert_path);
    if (!cert_read) return std::unexpected(cert_read.error());
    auto key_read = read_identity_file(dfd, key_path);
    if (!key_read) return std::unexpected(key_read.error());
    // Declared outside the block so that a lock taken inside it is held until the function
    // returns, past the writes and the final checks.
    InstanceLock creation_lock;
    if (std::holds_alternative<Missing>(*cert_read) && std::holds_alternative<Missing>(*key_read)) {
        // Only one process creates: the others wait here and then load what
        // it made.
        auto lock = InstanceLock::hold_while(dir, CREATION_LOCK_WAIT);
        if (!lock) {
            // Named after the first file the creation writes.
            return err(std::move(lock.error())
                           .context(fmt::format("write {}", (dir / STAGED_CERT_NAME).string())));
        }
        creation_lock = std::move(*lock);
        // Read again under the lock: the earlier answers are stale if another process created the
        // pair during the wait. In that case neither is missing now, and both are loaded below.
        cert_read = read_identity_file(dfd, cert_path);
        if (!cert_read) return std::unexpected(cert_read.error());
        key_read = read_identity_file(dfd, key_path);
        if (!key_read) return std::unexpected(key_read.error());
    }
    const bool cert_missing = std::holds_alternative<Missing>(*cert_read);
    const bool key_missing = std::holds_alternative<Missing>(*key_read);

    ServerIdentity id;
    if (cert_missing && key_missing) {
        auto fresh = generate_identity();
        if (!fresh) return std::unexpected(fresh.error());
        if (auto stored = store_identity(dfd, dir, *fresh); !stored) {
            return std::unexpected(stored.error());
        }
        SX_INFO(TARGET, "generated strevalix host certificate (RSA-2048, key 0600)",
                strevalix::log::kv("path", cert_path.string()));
        id.cert_pem = fresh->cert_pem;
        id.key_pem = fresh->key_pem;
    } else if (key_missing) {
        return err(lone_file_error(key_path, cert_path));
    } else if (cert_missing) {
        id.key_pem = std::get<std::string>(std::move(*key_read));
        auto completed = complete_staged(dfd, dir, id.key_pem);
        if (!completed) return std::unexpected(completed.error());
        if (!*completed) return err(lone_file_error(cert_path, key_path));
        id.cert_pem = std::move(**completed);
    } else {
        id.cert_pem = std::get<std::string>(std::move(*cert_read));
        id.key_pem = std::get<std::string>(std::move(*key_read));
    }

    // Fresh pairs pass through here too, so a new identity has to parse just as a later start will
    // need it to.
    auto key = parse_private_key(id.key_pem);
    if (!key) return err(std::move(key.error()).context(key_path.string()));
    auto cert = parse_cert(id.cert_pem);
    if (!cert) return err(std::move(cert.error()).context(cert_path.string()));
    ERR_clear_error();
    if (X509_check_private_key(cert->get(), key->get()) != 1) {
        ERR_clear_error();
        return errf(
            "{} does not belong to the certificate in {} — refusing to load a mismatched "
            "host identity",
            key_path.string(), cert_path.string());
    }
    id.signing_key = RsaSigner(key->get());
    if (!id.signing_key) return err("keep host private key");
    // Qualified because inside this class the plain name finds the member cert_signature, not the
    // function.
    auto sig = strevalix_host::cert_signature(id.cert_pem);
    if (!sig) return err(std::move(sig.error()).context(cert_path.string()));
    id.cert_signature = std::move(*sig);
    return id;
}

// Takes the oldest queued error, usually the one nearest the cause, and empties the queue so that
// the rest do not turn up in a later report. An empty queue gives `fallback`, and a code without
// text is shown in hex.
std::string openssl_reason(std::string_view fallback) {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return std::string(fallback);
    const char* reason = ERR_reason_error_string(e);
    return reason ? std::string(reason) : fmt::format("OpenSSL error {:#x}", e);
}

PemBlock::~PemBlock() {
    OPENSSL_cleanse(der.data(), der.size());
}

Result<PemBlock> first_pem_block(std::string_view text) {
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return err("out of memory");
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    ERR_clear_error();
    // PEM_read_bio skips text ahead of the first BEGIN line, so a file with notes above the block
    // still loads; anything after that block is not looked at.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
        return err(openssl_reason("no PEM block"));
    }
    PemBlock block;
    block.label = name;
    block.der.assign(data, data + len);
    // OpenSSL allocated all three buffers, and they are freed here once copied; the decoded bytes
    // are wiped as well, since they may be a private key.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<std::size_t>(len));
    return block;
}

}  // namespace strevalix_host
