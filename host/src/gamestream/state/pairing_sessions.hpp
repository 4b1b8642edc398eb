// The GameStream pairing handshakes in progress, one record per client
// `uniqueid` (the parameter text exactly as received; the empty text when
// absent), behind one lock that the handshake's later steps hold from the
// look-up to their answer. Real clients share one `uniqueid`, so a record
// also remembers the address its certificate exchange came from, and only
// requests from that address may use it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <openssl/evp.h>
#include <boost/asio/ip/address.hpp>

#include "gamestream/state/pair_crypto.hpp"

namespace strevalix_host {

struct PairingSession {
    boost::asio::ip::address client_ip;  // of the certificate exchange
    pairing::Bytes cert_der;             // the client certificate
    pairing::Bytes cert_signature;       // its signature value bytes
    std::shared_ptr<EVP_PKEY> client_key;
    pairing::SecretBytes aes_key;  // from the salt and the PIN
    pairing::SecretBytes server_secret;
    pairing::SecretBytes server_challenge;
    pairing::SecretBytes client_hash;  // empty until the challenge response
    // The host has answered a challenge response with its signed secret.
    bool answered = false;
};

struct PairingSessions {
    std::mutex mutex;
    std::map<std::string, PairingSession, std::less<>> by_uniqueid;
};

}  // namespace strevalix_host
