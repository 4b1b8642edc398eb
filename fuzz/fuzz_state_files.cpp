// The readers of the trust store file, of statistics recordings and of the
// game library's custom entries on arbitrary bytes: they never crash, a
// recording that reads whole also lists, and whatever reads back is written
// out again in a form that reads back the same.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "library/custom.hpp"
#include "native_pairing/trust_store_file.hpp"
#include "stats_recorder/recording.hpp"

namespace {

bool all_finite(const strevalix_host::stats_recorder::Capture& c) {
    for (const auto& s : c.samples) {
        if (!std::isfinite(s.fps) || !std::isfinite(s.repeat_fps) || !std::isfinite(s.mbps)) {
            return false;
        }
        for (const auto& st : s.stages) {
            if (!std::isfinite(st.p50_us) || !std::isfinite(st.p99_us)) return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace np = strevalix_host::native_pairing;
    namespace sr = strevalix_host::stats_recorder;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto clients = np::parse_trust_store(text)) {
        auto again = np::parse_trust_store(np::serialize_trust_store(*clients));
        if (!again || *again != *clients) __builtin_trap();
    }

    auto meta = sr::parse_meta_only(text);
    if (auto capture = sr::parse_capture(text)) {
        if (!meta || *meta != capture->meta) __builtin_trap();
        if (all_finite(*capture)) {
            auto again = sr::parse_capture(sr::to_json(*capture));
            if (!again || *again != *capture) __builtin_trap();
        }
    }
    namespace lib = strevalix_host::library;
    if (auto entries = lib::parse_custom_entries(text)) {
        auto again = lib::parse_custom_entries(lib::serialize_custom(*entries));
        if (!again || *again != *entries) __builtin_trap();
    }
    if (auto input = lib::parse_custom_input(text)) {
        lib::CustomEntry as_entry{"id", input->title, input->art, input->launch};
        auto again = lib::parse_custom_input(lib::dump_compact(lib::custom_entry_json(as_entry)));
        if (!again || *again != *input) __builtin_trap();
    }
    if (meta) {
        auto again = sr::parse_meta_only("{\"meta\":" + sr::to_json(*meta) + "}");
        if (!again || *again != *meta) __builtin_trap();
    }
    return 0;
}
