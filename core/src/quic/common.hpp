// Small shared pieces of the QUIC endpoint: limits, clocks, ids and addresses.
#pragma once

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace strevalix::quic::detail {

inline constexpr const char* kLogTarget = "strevalix::quic";

inline constexpr std::size_t kScidLen = 16;
inline constexpr std::size_t kMaxPacket = 1500;
inline constexpr std::size_t kChunkCapacity = 16 * 1024;
// Short header (flags, longest connection id, longest packet number) plus
// the AEAD tag: what a 1-RTT packet adds around its frames, at most.
inline constexpr std::size_t kShortPacketOverhead = 1 + NGTCP2_MAX_CIDLEN + 4 + 16;

inline ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

inline ngtcp2_duration to_duration(std::chrono::milliseconds ms) {
    return static_cast<ngtcp2_duration>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(ms).count());
}

inline std::string cid_key(const std::uint8_t* data, std::size_t len) {
    return std::string(reinterpret_cast<const char*>(data), len);
}

inline void random_bytes(std::uint8_t* out, std::size_t len) {
    gnutls_rnd(GNUTLS_RND_RANDOM, out, len);
}

inline boost::asio::ip::udp::endpoint to_endpoint(const ngtcp2_addr& a,
                                                  const boost::asio::ip::udp::endpoint& fallback) {
    boost::asio::ip::udp::endpoint ep;
    if (a.addr == nullptr || a.addrlen == 0 || a.addrlen > ep.capacity()) return fallback;
    std::memcpy(ep.data(), a.addr, a.addrlen);
    ep.resize(a.addrlen);
    return ep;
}

// The path of a packet between two endpoints; ngtcp2 only reads the
// addresses, which must outlive the call the path is passed to.
inline ngtcp2_path path_between(const boost::asio::ip::udp::endpoint& local,
                                const boost::asio::ip::udp::endpoint& remote) {
    ngtcp2_path path{};
    path.local.addr =
        const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local.data()));
    path.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
    path.remote.addr =
        const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()));
    path.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
    return path;
}

}  // namespace strevalix::quic::detail
