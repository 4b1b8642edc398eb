/*
 * Builds the body by chaining elements onto one XmlReply in a fixed order, which also escapes the
 * host's own strings such as its name. The status is 200 for paired and unpaired clients alike,
 * and only PairStatus differs between them. Numbers go out in decimal, the codec mask included, so
 * a mask of 0x101 reads 257.
 */
#include "gamestream/http_front/serverinfo.hpp"

#include "gamestream/http_front/xml_reply.hpp"
#include "gamestream/state/advertised.hpp"

namespace strevalix_host::nvhttp {

namespace {

// The largest HEVC picture (in luma samples) the host admits to.
constexpr std::string_view kMaxLumaPixelsHevc = "1869449984";

}  // namespace

std::string serverinfo_body(const Host& host, bool https, bool paired, std::uint32_t codec_mask) {
    XmlReply reply("200");
    reply.element("hostname", host.hostname)
        .element("appversion", GAMESTREAM_APP_VERSION)
        .element("GfeVersion", GAMESTREAM_GFE_VERSION)
        .element("uniqueid", host.uniqueid)
        .element("HttpsPort", std::to_string(host.https_port))
        .element("ExternalPort", std::to_string(host.http_port))
        .element("MaxLumaPixelsHEVC", kMaxLumaPixelsHevc)
        .element("mac", https ? "01:02:03:04:05:06" : "00:00:00:00:00:00")
        .element("LocalIP", host.local_ip.to_string())
        .element("ServerCodecModeSupport", std::to_string(codec_mask))
        .element("PairStatus", paired ? "1" : "0")
        .element("currentgame", "0")
        .element("state", "STREVALIX_SERVER_FREE");
    // finish() needs an rvalue, hence the move; the writer is spent afterwards.
    return std::move(reply).finish();
}

}  // namespace strevalix_host::nvhttp
