/*
 * Runs the USB/IP conversation of one connection and keeps track of which devices are free. Each
 * pass of the loop reads a whole request, builds its reply and writes it before the next request
 * is read, so replies leave in request order. An import moves a device from the available list to
 * the imported map and ties it to the connection, and submits are then served from that device. A
 * failed transfer is reported inside its reply and the connection goes on, while a protocol or
 * socket error ends it and gives the device back.
 */
#include "usbip_sim/server.hpp"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "strevalix/hex.hpp"
#include "strevalix/log.hpp"

namespace strevalix_host::usbip {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
// Makes an awaited operation return its error code as a value instead of throwing.
constexpr auto kServerTuple = asio::as_tuple(asio::use_awaitable);

struct ReadFailure {
    bool closed = false;  // the stream ended
    Error error;
};

// Reads exactly as many bytes as the request at hand needs, so nothing of
// the next request is consumed.
asio::awaitable<std::expected<UsbIpCommand, ReadFailure>> read_request(tcp::socket& socket) {
    Bytes buf;
    bool announced = false;
    for (;;) {
        // The decoder gives an error, a finished command or the buffer size it needs next, and it
        // starts over from the first byte on each pass.
        auto step = decode_request(buf);
        if (!step) co_return std::unexpected(ReadFailure{false, std::move(step.error())});
        if (auto* d = std::get_if<Decoded>(&*step)) co_return std::move(d->command);
        if (!announced && buf.size() >= 4) {
            announced = true;
            // Both request families carry their code big-endian in bytes 2 and 3: 01 11 80 05
            // gives 0x8005, and a submit's 00 00 00 01 gives 1.
            const auto code = static_cast<std::uint16_t>((buf[2] << 8) | buf[3]);
            SX_TRACE(kProtocolTarget, fmt::format("Received command: {} ({}), parsing...",
                                                  hex_code(code), command_name(code)));
        }
        const std::size_t have = buf.size();
        // The size is a total, not an increment: with 8 bytes in hand and 48 wanted, the read
        // below fetches 40 and places them after the first 8.
        buf.resize(std::get<std::size_t>(*step));
        auto [ec, n] = co_await asio::async_read(
            socket, asio::buffer(buf.data() + have, buf.size() - have), kServerTuple);
        if (ec) {
            co_return std::unexpected(ReadFailure{ec == asio::error::eof, Error(ec.message())});
        }
    }
}

// The state of one connection. It keeps a reference to the socket, which must outlive it, and a
// share of the server, so the collections still exist when the destructor returns the device.
class Connection {
  public:
    Connection(tcp::socket& socket, std::shared_ptr<UsbIpServer> server)
        : socket_(socket), server_(std::move(server)) {}

    // Covers the case where the coroutine is destroyed while suspended and run never reaches one
    // of its own give_back calls.
    ~Connection() { give_back(); }

    asio::awaitable<Result<>> run() {
        for (;;) {
            auto req = co_await read_request(socket_);
            if (!req) {
                give_back();
                if (req.error().closed) {
                    SX_INFO(kServerTarget, "Remote closed the connection");
                    co_return Result<>{};
                }
                co_return err(std::move(req.error().error));
            }
            auto reply = co_await serve(std::move(*req));
            if (!reply) {
                give_back();
                co_return err(std::move(reply.error()));
            }
            // The buffer must stay alive until the write completes; as a local it lives in the
            // coroutine frame across the suspension.
            const Bytes bytes = to_bytes(reply->response);
            auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes), kServerTuple);
            if (ec) {
                give_back();
                co_return err(Error(ec.message()).context("write USB/IP reply"));
            }
            if (!reply->sent.empty()) SX_TRACE(kServerTarget, reply->sent);
        }
    }

  private:
    struct Reply {
        UsbIpResponse response;
        // A view is enough because every value assigned to it is a string literal.
        std::string_view sent;  // the TRACE line after the write
    };

    void give_back() {
        // The id is cleared as it is taken, so a repeated call does nothing and a device is
        // released once per import.
        if (imported_) server_->release(*std::exchange(imported_, std::nullopt));
    }

    asio::awaitable<Result<Reply>> serve(UsbIpCommand cmd) {
        if (auto* r = std::get_if<OpReqDevlist>(&cmd)) {
            (void)r;
            SX_TRACE(kServerTarget, "Got OP_REQ_DEVLIST");
            OpRepDevlist list;
            // Imported devices are absent from this list until their connection gives them back.
            for (const auto& d : server_->available) list.devices.push_back(d->exported());
            co_return Reply{std::move(list), "Sent OP_REP_DEVLIST"};
        }
        if (auto* r = std::get_if<OpReqImport>(&cmd)) {
            SX_TRACE(kServerTarget, "Got OP_REQ_IMPORT");
            // A second import on this connection gives its first device back.
            give_back();
            auto device = server_->import(r->bus_id_text());
            // An unknown or already imported bus id is answered with status 1 and no record; the
            // connection stays open for another try.
            if (!device) co_return Reply{OpRepImport{1, std::nullopt}, "Sent OP_REP_IMPORT"};
            imported_ = device->bus_id;
            // Runs before the reply is written, so the callback must leave this connection's
            // socket usable.
            if (server_->on_import) server_->on_import(device->bus_id);
            co_return Reply{OpRepImport{0, device->record()}, "Sent OP_REP_IMPORT"};
        }
        if (auto* r = std::get_if<CmdUnlink>(&cmd)) {
            SX_TRACE(kServerTarget,
                     fmt::format("Got USBIP_CMD_UNLINK for {:>10x}", r->unlink_seqnum));
            co_return Reply{RetUnlink::to(*r), "Sent USBIP_RET_UNLINK"};
        }
        auto& submit = std::get<CmdSubmit>(cmd);
        SX_TRACE(kServerTarget, "Got USBIP_CMD_SUBMIT");
        // This share keeps the device alive while transfer, which holds only a reference, waits on
        // its timer.
        std::shared_ptr<const UsbDevice> device;
        if (imported_) {
            if (auto it = server_->imported.find(*imported_); it != server_->imported.end()) {
                device = it->second;
            }
        }
        if (!device) co_return err("USBIP_CMD_SUBMIT before OP_REQ_IMPORT");
        // g++ 12 mishandles a co_await inside an aggregate initialiser.
        RetSubmit ret = co_await transfer(*device, submit);
        co_return Reply{std::move(ret), "Sent USBIP_RET_SUBMIT"};
    }

    // Failures are returned as a reply with kUrbFailed, so a stalled endpoint doesn't end the
    // connection.
    asio::awaitable<RetSubmit> transfer(const UsbDevice& device, const CmdSubmit& req) {
        const bool out = req.header.direction == 0;
        // The header carries a bare endpoint number, while find_endpoint compares full addresses:
        // endpoint 1 becomes 0x81 for IN and stays 0x01 for OUT.
        const auto address = static_cast<std::uint8_t>(out ? req.header.ep : req.header.ep | 0x80);
        const auto target = device.find_endpoint(address);
        if (!target) {
            SX_WARN(kDeviceTarget, fmt::format("Endpoint {:02x} not found", address));
            co_return RetSubmit::failure(req, kUrbFailed);
        }
        const auto setup = SetupPacket::parse(req.setup);
        SX_TRACE(kDeviceTarget, fmt::format("->Endpoint {}", target->endpoint));
        SX_TRACE(kDeviceTarget, fmt::format("->Setup {}", strevalix::to_hex(req.setup)));
        SX_TRACE(kDeviceTarget, fmt::format("->Request {}", strevalix::to_hex(req.data)));
        const auto& ep = target->endpoint;
        // Control and OUT transfers are answered at once, and a type above 3 is left for
        // handle_transfer to reject. An interval of 4 waits 125 us * 8 = 1 ms.
        if (ep.is_in() && ep.attributes >= 1 && ep.attributes <= 3) {
            // Each IN transfer completes once per polling period, as on a bus.
            asio::steady_timer timer(socket_.get_executor(), ep.polling_period());
            co_await timer.async_wait(kServerTuple);
        }
        // Called after the wait, so the handler supplies data as of the end of the period. It runs
        // without suspending, so a slow handler holds up every connection on this executor.
        auto reply = device.handle_transfer(*target, req.transfer_buffer_length, setup, req.data);
        if (!reply) {
            SX_WARN(kDeviceTarget, fmt::format("Error handling URB: {}", reply.error().message()));
            co_return RetSubmit::failure(req, kUrbFailed);
        }
        if (out) {
            SX_TRACE(kDeviceTarget, fmt::format("<-Wrote {}", req.data.size()));
        } else {
            // The host's buffer is the limit: vhci drops a device that sends
            // more than it asked for.
            if (reply->size() > req.transfer_buffer_length) {
                reply->resize(req.transfer_buffer_length);
            }
            SX_TRACE(kDeviceTarget, fmt::format("<-Resp {}", strevalix::to_hex(*reply)));
        }
        co_return RetSubmit::success(req, std::move(*reply));
    }

    tcp::socket& socket_;
    std::shared_ptr<UsbIpServer> server_;
    // Bus id of the device this connection holds, empty when it holds none.
    std::optional<std::string> imported_;
};

}  // namespace

UsbIpServer::UsbIpServer(std::vector<UsbDevice> devices) {
    for (auto& d : devices) available.push_back(std::make_shared<const UsbDevice>(std::move(d)));
}

std::shared_ptr<const UsbDevice> UsbIpServer::import(const std::string& bus_id) {
    for (auto it = available.begin(); it != available.end(); ++it) {
        if ((*it)->bus_id != bus_id) continue;
        // The pointer is copied first because erase invalidates the iterator.
        auto device = *it;
        available.erase(it);
        imported[device->bus_id] = device;
        return device;
    }
    return nullptr;
}

void UsbIpServer::release(const std::string& bus_id) {
    auto it = imported.find(bus_id);
    if (it == imported.end()) return;
    available.push_back(std::move(it->second));
    imported.erase(it);
}

// The connection object lives in this coroutine's frame, so destroying the frame also returns its
// device.
asio::awaitable<Result<>> handler(tcp::socket& socket, std::shared_ptr<UsbIpServer> server) {
    Connection c(socket, std::move(server));
    co_return co_await c.run();
}

}  // namespace strevalix_host::usbip
