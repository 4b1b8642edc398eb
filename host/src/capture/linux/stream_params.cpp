/*
 * Decides whether frames arrive as dmabufs or through CPU memory, and serialises the pods that
 * offer this to PipeWire. choose_route() runs first; its result selects the pods in
 * connect_params(). Each build function hands serialize() a capacity and a call to the matching C
 * builder. Failures to build a pod come back as errors, while a missing importer only moves the
 * choice to another route.
 */
#include "capture/linux/stream_params.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/ranges.h>

#include "capture/linux/log_target.hpp"
#include "capture/linux/spa_pods.h"
#include "strevalix/log.hpp"
#include "util/text.hpp"

namespace strevalix_host::capture::pw {
namespace {

using strevalix::log::kv;

// Allocates CAP bytes, lets BUILD fill them and cuts the vector to the length it reports. A
// negative length, which the C builders use for a pod that does not fit, becomes an error.
template <class Build>
Result<PodBytes> serialize(std::size_t cap, Build build) {
    PodBytes out(cap);
    const int n = build(out.data(), out.size());
    if (n < 0) return err("serialize pod");
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Parses a whole string as decimal. from_chars takes no leading '+', so one is removed first; "+5"
// gives 5, while "++5", "-1" and "+" give nullopt.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint32_t v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The end pointer check refuses trailing text such as "12a"; the error code covers values
    // above 4294967295.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

Offer offer_for(const std::optional<strevalix::Mode>& mode) {
    if (!mode) return Offer{};
    return Offer{mode->width, mode->height, mode->refresh_hz};
}

Result<PodBytes> build_cpu_format(const Offer& o, bool exact_size) {
    // The pod's length does not grow with the numbers in it, so a constant capacity is enough.
    return serialize(1024, [&](std::uint8_t* b, std::size_t n) {
        return sx_build_cpu_format(b, n, o.width, o.height, o.rate, exact_size ? 1 : 0);
    });
}

Result<PodBytes> build_fixed_format(std::uint32_t fw, std::uint32_t fh) {
    return serialize(
        1024, [&](std::uint8_t* b, std::size_t n) { return sx_build_fixed_format(b, n, fw, fh); });
}

Result<PodBytes> build_dmabuf_format(const std::vector<std::uint64_t>& modifiers, const Offer& o,
                                     bool exact_size) {
    // The capacity grows with the list. Each modifier takes 8 bytes in the choice and the default
    // 8 more, so 10 modifiers need 88 bytes of the 160 added for them. An empty list fails in the
    // C builder.
    return serialize(1024 + 16 * modifiers.size(), [&](std::uint8_t* b, std::size_t n) {
        return sx_build_dmabuf_format(b, n, modifiers.data(), modifiers.size(), o.width, o.height,
                                      o.rate, exact_size ? 1 : 0);
    });
}

Result<PodBytes> build_dmabuf_buffers() {
    return serialize(
        256, [](std::uint8_t* b, std::size_t n) { return sx_build_buffers(b, n, kBuffersDmaBuf); });
}
Result<PodBytes> build_mappable_buffers() {
    // Mask 0xe sets bits 1 to 3: MemPtr, MemFd and also DmaBuf, so a producer may still deliver
    // dmabufs on this path.
    return serialize(256, [](std::uint8_t* b, std::size_t n) {
        return sx_build_buffers(b, n, kBuffersMappable);
    });
}
Result<PodBytes> build_shm_only_buffers() {
    // Mask 6 sets bits 1 and 2 only, which is how a forced SHM route keeps dmabufs out.
    return serialize(256, [](std::uint8_t* b, std::size_t n) {
        return sx_build_buffers(b, n, kBuffersShmOnly);
    });
}

// Splits at the first 'x': "1920x1080" gives 1920 and 1080. In "1920x1080x2" the second part is
// "1080x2", which parse_u32() refuses, as it does the empty part in "1920x".
std::optional<FixedSize> parse_fixed_pod(const std::string& value) {
    const auto x = value.find('x');
    if (x == std::string::npos) return std::nullopt;
    const auto w = parse_u32(std::string_view(value).substr(0, x));
    const auto h = parse_u32(std::string_view(value).substr(x + 1));
    if (!w || !h) return std::nullopt;
    return FixedSize{*w, *h};
}

// An unset value is off, and the comparison is case-sensitive: " on " counts, "ON" does not.
bool switch_on(const std::optional<std::string>& value) {
    if (!value) return false;
    const std::string_view v = text::trim(*value);
    return v == "1" || v == "on" || v == "yes" || v == "true";
}

// A pod starts with an 8-byte header whose first 4 bytes give the body size without the header.
bool whole_pod(const PodBytes& bytes) {
    if (bytes.size() < 8) return false;
    std::uint32_t body = 0;
    std::memcpy(&body, bytes.data(), 4);
    // Bodies are padded to 8 bytes: 20 becomes 27 / 8 * 8 = 24, so 32 bytes are needed in all. The
    // 64-bit sum cannot wrap for a body size near the 32-bit limit.
    const std::uint64_t padded = (std::uint64_t{body} + 7) / 8 * 8;
    return bytes.size() >= 8 + padded;
}

RouteChoice choose_route(bool zero_copy, const std::optional<std::string>& force_shm_value,
                         bool nv12, const ZeroCopyHooks& hooks) {
    RouteChoice r;
    if (zero_copy) {
        // HOOKS must have both functions set, as zero_copy_hooks() guarantees. A failed start is
        // logged and leaves r.importer null, which the steps below read as "no importer".
        auto importer = hooks.make_importer();
        if (importer) {
            r.importer = std::move(*importer);
        } else {
            SX_WARN(kTarget, "zero-copy import unavailable — using CPU path",
                    kv("error", importer.error().message()));
        }
    }
    // Only the exact text "1" counts here; unlike switch_on(), nothing is trimmed and "true" has
    // no effect.
    r.force_shm = force_shm_value && *force_shm_value == "1";
    // The VAAPI hand-off is the second choice: the encoder is asked only when zero-copy is on, SHM
    // is not forced and there is no importer.
    r.vaapi_linear = zero_copy && !r.force_shm && !r.importer && hooks.encoder_is_vaapi();
    if (r.importer) r.modifiers = r.importer->xrgb_modifiers();
    // Modifier 0 is LINEAR. It goes to the end when missing, so the importer's first modifier
    // stays the default of the choice, and an importer that reports none still offers {0}.
    if ((r.importer || r.vaapi_linear) &&
        std::find(r.modifiers.begin(), r.modifiers.end(), 0) == r.modifiers.end()) {
        r.modifiers.push_back(0);
    }
    // Forced SHM wins over a working importer, which then stays in the result without deciding the
    // pods.
    r.cpu_route = (!r.importer && !r.vaapi_linear) || r.modifiers.empty() || r.force_shm;

    if (r.force_shm) {
        SX_INFO(kTarget,
                "capture: STREVALIX_FORCE_SHM — race-free SHM download path (no dmabuf, no "
                "zero-copy)");
    } else if (zero_copy && r.cpu_route) {
        // Reached when there is neither an importer nor the VAAPI hand-off, since either one
        // leaves at least LINEAR in the list.
        SX_WARN(kTarget, "zero-copy: no importable dmabuf modifiers — using CPU path");
    } else if (r.vaapi_linear) {
        SX_INFO(kTarget, "zero-copy: advertising LINEAR dmabuf for direct VAAPI import (GPU CSC)");
    } else if (!r.cpu_route) {
        // Only the importer route is left here. The log shows the full count but at most six
        // modifiers, in hex.
        std::vector<std::string> sample;
        for (std::size_t i = 0; i < r.modifiers.size() && i < 6; ++i) {
            sample.push_back(fmt::format("{:#x}", r.modifiers[i]));
        }
        SX_INFO(kTarget, "zero-copy: advertising EGL-importable dmabuf modifiers",
                kv("count", r.modifiers.size()),
                kv("sample", fmt::format("[{}]", fmt::join(sample, ", "))));
        if (nv12) {
            SX_INFO(kTarget,
                    "STREVALIX_NV12: tiled dmabufs convert to NV12 (BT.709 limited) on the GPU — "
                    "NVENC fed native YUV (no internal RGB→YUV CSC)");
        }
    }
    return r;
}

Result<std::vector<PodBytes>> connect_params(const RouteChoice& route,
                                             const std::optional<strevalix::Mode>& mode,
                                             const std::optional<std::string>& fixed_pod) {
    const Offer o = offer_for(mode);
    // The CPU pod is built in every case, also when the dmabuf route drops it.
    Result<PodBytes> cpu = build_cpu_format(o);
    bool fixed_used = false;
    if (fixed_pod) {
        // A value that does not parse is ignored and the normal CPU pod stays. A valid one
        // replaces that pod, which only the CPU route sends.
        if (auto fixed = parse_fixed_pod(*fixed_pod)) {
            SX_INFO(kTarget, "PW DEBUG: offering fixed BGRx pod", kv("fw", fixed->width),
                    kv("fh", fixed->height));
            cpu = build_fixed_format(fixed->width, fixed->height);
            fixed_used = true;
        }
    }
    // A failed CPU or fixed pod ends the call on either route.
    if (!cpu) return err(std::move(cpu.error()));
    std::vector<PodBytes> params;
    if (route.cpu_route) {
        auto buffers = route.force_shm ? build_shm_only_buffers() : build_mappable_buffers();
        if (!buffers) return err(std::move(buffers.error()));
        // With a mode the list is exact size, range, buffers; without one, or with the fixed pod,
        // it is one format and the buffers. The exact pod has to come first to be preferred.
        if (mode && !fixed_used) {
            auto sized = build_cpu_format(o, true);
            if (!sized) return err(std::move(sized.error()));
            params.push_back(std::move(*sized));
        }
        params.push_back(std::move(*cpu));
        params.push_back(std::move(*buffers));
    } else {
        // A route from choose_route() has at least one modifier here; a route filled in by hand
        // with an empty list ends in an error.
        auto format = build_dmabuf_format(route.modifiers, o);
        if (!format) return err(std::move(format.error()));
        auto buffers = build_dmabuf_buffers();
        if (!buffers) return err(std::move(buffers.error()));
        if (mode) {
            auto sized = build_dmabuf_format(route.modifiers, o, true);
            if (!sized) return err(std::move(sized.error()));
            params.push_back(std::move(*sized));
        }
        params.push_back(std::move(*format));
        params.push_back(std::move(*buffers));
    }
    // Checks each header against its byte count before the list goes out, so a reader that trusts
    // the header's size stays inside the vector.
    for (const auto& p : params) {
        if (!whole_pod(p)) return err("pod from bytes");
    }
    return params;
}

}  // namespace strevalix_host::capture::pw
