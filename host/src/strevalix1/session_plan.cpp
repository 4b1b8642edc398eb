/*
 * Builds the fixed pipeline plan for a native session from the negotiated bit depth and chroma
 * choice, and turns a plan into one line of text for the log. The text is put together from the
 * plan_value_name overloads, so a new enumerator needs a name there too.
 */
#include "strevalix1/session_plan.hpp"

#include <fmt/format.h>

namespace strevalix_host::strevalix1 {

SessionPlan native_session_plan(std::uint8_t bit_depth, bool yuv444) {
    SessionPlan plan;
    plan.capture = CaptureBackend::Portal;
    plan.topology = SessionTopology::SingleProcess;
    plan.encoder = EncoderBackend::PlatformAuto;
    plan.bit_depth = bit_depth;
    // The bit depth alone decides: 8 gives false, 10 and 12 give true.
    plan.hdr = bit_depth >= 10;
    plan.chroma = yuv444 ? ChromaFormat::Yuv444 : ChromaFormat::Yuv420;
    return plan;
}

std::string_view plan_value_name(CaptureBackend v) {
    return v == CaptureBackend::Portal ? "Portal" : "IddPush";
}

std::string_view plan_value_name(SessionTopology) {
    return "SingleProcess";
}

std::string_view plan_value_name(EncoderBackend v) {
    switch (v) {
        case EncoderBackend::PlatformAuto:
            return "PlatformAuto";
        case EncoderBackend::Nvenc:
            return "Nvenc";
        case EncoderBackend::Amf:
            return "Amf";
        case EncoderBackend::Qsv:
            return "Qsv";
        case EncoderBackend::Software:
            return "Software";
    }
    // Reached only by a value outside the enumerators, as each case above returns.
    return "PlatformAuto";
}

std::string_view plan_value_name(ChromaFormat v) {
    return v == ChromaFormat::Yuv444 ? "Yuv444" : "Yuv420";
}

std::string to_string(const SessionPlan& plan) {
    return fmt::format(
        "SessionPlan {{ capture: {}, topology: {}, encoder: {}, bit_depth: {}, hdr: {}, chroma: {} "
        "}}",
        plan_value_name(plan.capture), plan_value_name(plan.topology),
        plan_value_name(plan.encoder), plan.bit_depth, plan.hdr, plan_value_name(plan.chroma));
}

}  // namespace strevalix_host::strevalix1
