/*
 * Reduces a DER certificate to a subject line and two Unix times with OpenSSL. summarize_cert
 * parses it once and owns the X509 object, while the helpers only borrow pointers into it. An
 * unreadable certificate or date gives no summary at all, but an unreadable name still gives one,
 * with a fixed marker as its subject.
 */
#include "mgmt/cert_summary.hpp"
#include "util/free_with.hpp"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <array>
#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

namespace strevalix_host::mgmt {

namespace {

// Replaces the whole subject, including attributes already converted, as soon as one can't be
// turned into UTF-8.
constexpr std::string_view kInvalidName = "<X509Error: Invalid X.509 name>";

std::string short_name(const ASN1_OBJECT* object) {
    // Looked up before OpenSSL's own short names, which differ for the e-mail attribute:
    // "emailAddress" there, "Email" here.
    static constexpr std::array<std::pair<int, std::string_view>, 8> kNames = {{
        {NID_commonName, "CN"},
        {NID_countryName, "C"},
        {NID_localityName, "L"},
        {NID_stateOrProvinceName, "ST"},
        {NID_organizationName, "O"},
        {NID_organizationalUnitName, "OU"},
        {NID_domainComponent, "DC"},
        {NID_pkcs9_emailAddress, "Email"},
    }};
    const int nid = OBJ_obj2nid(object);
    for (const auto& [known, name] : kNames)
        if (nid == known) return std::string(name);
    if (nid != NID_undef) {
        if (const char* sn = OBJ_nid2sn(nid)) return sn;
    }
    std::array<char, 128> buf{};
    const int len = OBJ_obj2txt(buf.data(), static_cast<int>(buf.size()), object, 1);
    // OBJ_obj2txt returns the length the full text needs, even when it had to cut it. The clamp
    // keeps the copy inside the buffer and off its terminator: a result of 200 copies 127
    // characters.
    return len > 0 ? std::string(buf.data(), std::min<std::size_t>(len, buf.size() - 1)) : "?";
}

std::optional<std::string> attribute_value(const ASN1_STRING* value) {
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, value);
    if (len < 0) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
    // The conversion allocated this buffer for the caller; out already holds its own copy.
    OPENSSL_free(utf8);
    return out;
}

std::string subject_text(const X509_NAME* name) {
    std::string out;
    int rdn = -1;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const auto value = attribute_value(X509_NAME_ENTRY_get_data(entry));
        if (!value) return std::string(kInvalidName);
        const int set = X509_NAME_ENTRY_set(entry);
        // Entries with equal set numbers form one relative distinguished name: sets 0, 1, 1 give
        // "CN=a, O=b + OU=c".
        if (i != 0) out += set == rdn ? " + " : ", ";
        rdn = set;
        out += short_name(X509_NAME_ENTRY_get_object(entry));
        out += '=';
        out += *value;
    }
    return out;
}

std::optional<std::int64_t> unix_seconds(const ASN1_TIME* time) {
    std::tm tm{};
    // The null test matters because ASN1_TIME_to_tm fills in the current time for a null pointer.
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
    using namespace std::chrono;
    // tm counts years from 1900 and months from 0, so 124 and 0 mean January 2024. The sum below
    // is in UTC, independent of the host's time zone.
    const year_month_day date{year(tm.tm_year + 1900), month(static_cast<unsigned>(tm.tm_mon + 1)),
                              day(static_cast<unsigned>(tm.tm_mday))};
    const auto at = sys_days(date) + hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec);
    return duration_cast<seconds>(at.time_since_epoch()).count();
}

}  // namespace

std::optional<CertSummary> summarize_cert(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    std::unique_ptr<X509, FreeWith<X509_free>> cert(
        d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // A failed parse leaves entries in this thread's OpenSSL error queue, where a later unrelated
    // call could mistake them for its own.
    ERR_clear_error();
    if (!cert) return std::nullopt;
    const auto not_before = unix_seconds(X509_get0_notBefore(cert.get()));
    const auto not_after = unix_seconds(X509_get0_notAfter(cert.get()));
    if (!not_before || !not_after) return std::nullopt;
    return CertSummary{subject_text(X509_get_subject_name(cert.get())), *not_before, *not_after};
}

}  // namespace strevalix_host::mgmt
