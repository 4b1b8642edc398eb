/*
 * Encodes and decodes the Deck's feature traffic for two kinds of device side. A FeatureState
 * remembers the last SET_REPORT payload, leaves any rumble in the FeedbackSlot, and shapes the
 * next GET_REPORT reply from that payload. The UHID path keeps no such state: serve_uhid_event
 * sends one fixed answer and returns rumble to its caller.
 */
#include "inject/pads/steam_proto.hpp"

#include <algorithm>
#include <cstring>

namespace strevalix_host::inject::steam_proto {

namespace {

void put32(deck::Report& r, std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) r[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Rumble from UHID report data: byte 0 is the report number, so the command
// starts at byte 1.
std::optional<RumblePair> uhid_rumble(const std::uint8_t* data) {
    if (data[1] != kRumble) return std::nullopt;
    // Each offset is one above its counterpart in rumble_command, because of the leading report
    // number.
    return RumblePair{le16(data + 6), le16(data + 8)};
}

}  // namespace

std::uint32_t unit_id(std::uint8_t index) {
    return 0x53580000u + index;
}

std::string serial(std::uint32_t unit_id) {
    return fmt::format("SXDK{:08X}", unit_id);
}

std::optional<RumblePair> rumble_command(std::span<const std::uint8_t> payload) {
    // Byte 8 is the last one read below, so nine bytes are the minimum.
    if (payload.size() <= 8 || payload[0] != kRumble) return std::nullopt;
    return RumblePair{le16(&payload[5]), le16(&payload[7])};
}

void FeatureState::set_report(std::span<const std::uint8_t> payload, FeedbackSlot& feedback) {
    last_set_.assign(payload.begin(), payload.end());
    if (auto r = rumble_command(payload)) feedback.set_rumble(*r);
}

deck::Report FeatureState::get_report() const {
    deck::Report r{};
    const auto& p = last_set_;
    // Before any SET_REPORT the reply is the serial string too, with attribute 1; otherwise the
    // attribute byte of the request is echoed.
    if (p.empty() || p[0] == kGetStringAttribute) {
        const std::size_t n = std::min<std::size_t>(serial_.size(), 20);
        r[0] = kGetStringAttribute;
        r[1] = static_cast<std::uint8_t>(n);
        r[2] = p.size() >= 3 ? p[2] : 1;
        std::memcpy(&r[3], serial_.data(), n);
    } else if (p[0] == kGetAttributes) {
        r[0] = kGetAttributes;
        // 0x2D is 45: nine records of a tag byte and a 32-bit value, filling bytes 2 to 46.
        r[1] = 0x2D;
        const std::pair<std::uint8_t, std::uint32_t> records[] = {
            {1, 0x1205}, {2, 0},  {10, unit_id_}, {4, unit_id_ ^ 0x55555555u}, {9, 46}, {11, 4000},
            {13, 0},     {12, 0}, {14, 0}};
        std::size_t at = 2;
        for (const auto& [tag, value] : records) {
            r[at] = tag;
            put32(r, at + 1, value);
            at += 5;
        }
    } else {
        // Any other command is echoed, cut to 64 bytes or padded with zeros.
        std::copy_n(p.begin(), std::min(p.size(), r.size()), r.begin());
    }
    return r;
}

deck::Report uhid_feature_answer() {
    static constexpr char kText[] = "STREVALIX01";
    deck::Report r{};
    r[1] = kGetStringAttribute;
    // 0x0B is the text length, 11, without the terminating null.
    r[2] = 0x0B;
    r[3] = 0x01;
    std::memcpy(&r[4], kText, sizeof kText - 1);
    return r;
}

std::optional<RumblePair> serve_uhid_event(UhidDevice& dev, const uhid_event& ev) {
    switch (ev.type) {
        case UHID_OUTPUT:
            // The high value ends at data[9], so a shorter output report cannot hold a pair.
            if (ev.u.output.size >= 10) return uhid_rumble(ev.u.output.data);
            return std::nullopt;
        case UHID_GET_REPORT:
            (void)dev.reply_get_report(ev.u.get_report.id, 0, uhid_feature_answer());
            return std::nullopt;
        case UHID_SET_REPORT: {
            auto r = uhid_rumble(ev.u.set_report.data);
            (void)dev.reply_set_report(ev.u.set_report.id, 0);
            return r;
        }
        default:
            return std::nullopt;
    }
}

}  // namespace strevalix_host::inject::steam_proto
