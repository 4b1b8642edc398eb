// Bounds the connections that are not admitted yet (waiting for their
// control stream or first message, pairing, or parked for the operator's
// approval), per client address and in all. A connection beyond either bound
// is refused before the host does anything for it; admitted sessions do not
// count here.
#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace strevalix_host::strevalix1 {

class AdmissionGate;

// A place among the connections being admitted; given back on release or
// destruction.
class AdmissionTicket {
  public:
    // A client address as counted: IPv4 mapped into IPv6, IPv6 cut to /64.
    using Key = std::array<unsigned char, 16>;

    AdmissionTicket() = default;
    AdmissionTicket(AdmissionTicket&&) noexcept = default;
    AdmissionTicket& operator=(AdmissionTicket&& other) noexcept;
    AdmissionTicket(const AdmissionTicket&) = delete;
    AdmissionTicket& operator=(const AdmissionTicket&) = delete;
    ~AdmissionTicket() { release(); }

    bool held() const { return gate_ != nullptr; }
    void release();

  private:
    friend class AdmissionGate;
    AdmissionTicket(std::shared_ptr<AdmissionGate> gate, Key key)
        : gate_(std::move(gate)), key_(key) {}
    std::shared_ptr<AdmissionGate> gate_;
    Key key_{};
};

class AdmissionGate : public std::enable_shared_from_this<AdmissionGate> {
  public:
    static constexpr std::size_t kPerAddress = 8;
    static constexpr std::size_t kTotal = 64;

    static std::shared_ptr<AdmissionGate> create() {
        return std::shared_ptr<AdmissionGate>(new AdmissionGate());
    }
    // A ticket for a connection from `from`, or nothing when a bound is
    // reached. IPv6 clients count per /64, the block one subscriber holds.
    std::optional<AdmissionTicket> try_enter(const boost::asio::ip::address& from);
    std::size_t waiting() {
        std::lock_guard lock(mu_);
        return total_;
    }

  private:
    friend class AdmissionTicket;
    AdmissionGate() = default;
    void leave(const AdmissionTicket::Key& key);

    std::mutex mu_;
    std::map<AdmissionTicket::Key, std::size_t> per_address_;
    std::size_t total_ = 0;
};

}  // namespace strevalix_host::strevalix1
