// The GameStream pairing handshakes in progress, one record per client
// `uniqueid` (the parameter text exactly as received; the empty text when
// absent) and address of its certificate exchange, behind one lock that the
// handshake's later steps hold from the look-up to their answer. Real
// clients share one `uniqueid`: the address keeps two devices' handshakes
// apart, and only requests from a record's address may use it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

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
    using Key = std::pair<std::string, boost::asio::ip::address>;  // uniqueid, address
    std::mutex mutex;
    std::map<Key, PairingSession> by_client;

    // Whether any address has a record under `uniqueid`; the lock is held.
    bool has_uniqueid(const std::string& uniqueid) const {
        const auto it = by_client.lower_bound(Key{uniqueid, {}});
        return it != by_client.end() && it->first.first == uniqueid;
    }
};

}  // namespace strevalix_host
