/*
 * Tests the two decisions made about a control connection before it is accepted. First a raw ENet
 * datagram is sorted into connect, for an existing peer, or stray; then the sender's address and
 * connect data are matched against the launch session. Both tests walk tables of cases, and the
 * datagrams are made by altering bytes of one valid connect.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/address.hpp>

#include "enet_wire.hpp"
#include "gamestream/control/control_admission.hpp"

namespace {

using namespace strevalix_host::control;
using Bytes = std::vector<std::uint8_t>;

TEST(ControlAdmission, ClassifiesRawDatagrams) {
    const Bytes connect = control_test::connect_datagram({.data = 0xDEADBEEF});
    // Without the sent time the command starts two bytes earlier, so the classifier has to find it
    // from the header flag.
    const Bytes short_header = control_test::connect_datagram({.data = 42, .sent_time = false});
    Bytes compressed = connect;
    compressed[0] |= 0x40;  // compressed flag, in the peer id's high byte
    Bytes ping = connect;
    // Byte 4 is the command byte, after two bytes of peer id and two of sent time.
    ping[4] = static_cast<std::uint8_t>(ENET_PROTOCOL_COMMAND_PING) |
              static_cast<std::uint8_t>(ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE);
    Bytes for_peer = connect;
    for_peer[0] = 0x80;  // sent time, session 0, peer 2
    for_peer[1] = 0x02;
    Bytes session_bits = connect;
    session_bits[0] |= 0x30;  // the session bits do not make it a peer's
    struct Case {
        std::string name;
        Bytes datagram;
        DatagramKind kind;
        std::uint32_t data;
    };
    // Only a connect carries data; the other kinds must report 0. The truncated row is a single
    // byte short, which tests the exact length limit.
    const std::vector<Case> cases{
        {"connect", connect, DatagramKind::Connect, 0xDEADBEEF},
        {"connect without sent time", short_header, DatagramKind::Connect, 42},
        {"connect with session bits", session_bits, DatagramKind::Connect, 0xDEADBEEF},
        {"truncated connect", Bytes(connect.begin(), connect.end() - 1), DatagramKind::Stray, 0},
        {"compressed", compressed, DatagramKind::Stray, 0},
        {"another command to no peer", ping, DatagramKind::Stray, 0},
        {"one byte", Bytes{0xFF}, DatagramKind::Stray, 0},
        {"empty", Bytes{}, DatagramKind::Stray, 0},
        {"addressed to a peer", for_peer, DatagramKind::ForPeer, 0},
    };
    for (const auto& c : cases) {
        const auto view = classify_datagram(c.datagram);
        EXPECT_EQ(view.kind, c.kind) << c.name;
        EXPECT_EQ(view.connect_data, c.data) << c.name;
    }
}

TEST(ControlAdmission, OnlyTheLaunchingAddressWithItsData) {
    strevalix_host::LaunchSession session;
    session.connect_data = 77;
    // With no launch session there are no terms to match against.
    EXPECT_FALSE(launch_terms(std::nullopt));
    const std::uint32_t lo = 0x7F000001, other = 0x7F000002;
    struct Case {
        std::string ip;  // empty: the session records none
        std::uint32_t source, data;
        bool admitted;
    };
    // Address and data must both match. An IPv4-mapped IPv6 address counts as its IPv4 address,
    // while "::1" matches no IPv4 source, although it is loopback too.
    const std::vector<Case> cases{
        {"127.0.0.1", lo, 77, true},
        {"127.0.0.1", other, 77, false},
        {"127.0.0.1", lo, 78, false},
        {"127.0.0.1", lo, 0, false},
        {"::ffff:127.0.0.1", lo, 77, true},
        {"::1", lo, 77, false},
        {"", lo, 77, false},
    };
    for (const auto& c : cases) {
        // The session is shared by all rows, so the address is cleared first; otherwise the row
        // without one would keep the previous address.
        session.client_ip.reset();
        if (!c.ip.empty()) session.client_ip = boost::asio::ip::make_address(c.ip);
        const auto terms = launch_terms(session);
        // Terms exist even when the session has no usable address; the refusal comes from admits.
        ASSERT_TRUE(terms);
        EXPECT_EQ(admits(*terms, c.source, c.data), c.admitted)
            << c.ip << " source " << c.source << " data " << c.data;
    }
}

}  // namespace
