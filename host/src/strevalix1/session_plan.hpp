// The plan of a session's video pipeline: how it captures, where it runs,
// which encoder it asks for and in which bit depth, dynamic range and
// chroma format. Fixed for the session and logged when the stream starts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace strevalix_host::strevalix1 {

enum class CaptureBackend { Portal, IddPush };
enum class SessionTopology { SingleProcess };
enum class EncoderBackend { PlatformAuto, Nvenc, Amf, Qsv, Software };
enum class ChromaFormat { Yuv420, Yuv444 };

struct SessionPlan {
    CaptureBackend capture = CaptureBackend::Portal;
    SessionTopology topology = SessionTopology::SingleProcess;
    EncoderBackend encoder = EncoderBackend::PlatformAuto;
    std::uint8_t bit_depth = 8;
    bool hdr = false;
    ChromaFormat chroma = ChromaFormat::Yuv420;

    bool operator==(const SessionPlan&) const = default;
};

// The plan this platform's stream uses: portal capture, one process, the
// platform's own encoder; HDR from 10 bits on; 4:4:4 when negotiated.
SessionPlan native_session_plan(std::uint8_t bit_depth, bool yuv444);

std::string_view plan_value_name(CaptureBackend v);
std::string_view plan_value_name(SessionTopology v);
std::string_view plan_value_name(EncoderBackend v);
std::string_view plan_value_name(ChromaFormat v);

// "SessionPlan { capture: Portal, topology: SingleProcess, encoder:
// PlatformAuto, bit_depth: 8, hdr: false, chroma: Yuv420 }".
std::string to_string(const SessionPlan& plan);

}  // namespace strevalix_host::strevalix1
