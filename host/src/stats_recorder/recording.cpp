#include "stats_recorder/recording.hpp"

#include <nlohmann/json.hpp>

#include "json_util/strict_json.hpp"

namespace strevalix_host::stats_recorder {

using json_util::append_json_string;
using json_util::format_f32;
using json_util::StrictDocument;
using nlohmann::json;

namespace {

void key(std::string& out, std::string_view k, bool first = false) {
    if (!first) out.push_back(',');
    out.push_back('"');
    out += k;
    out += "\":";
}

void append_meta(std::string& out, const CaptureMeta& m) {
    out.push_back('{');
    key(out, "id", true);
    append_json_string(out, m.id);
    key(out, "started_unix_ms");
    out += std::to_string(m.started_unix_ms);
    key(out, "duration_ms");
    out += std::to_string(m.duration_ms);
    key(out, "kind");
    append_json_string(out, m.kind);
    key(out, "width");
    out += std::to_string(m.width);
    key(out, "height");
    out += std::to_string(m.height);
    key(out, "fps");
    out += std::to_string(m.fps);
    key(out, "codec");
    append_json_string(out, m.codec);
    key(out, "client");
    append_json_string(out, m.client);
    key(out, "sample_count");
    out += std::to_string(m.sample_count);
    out.push_back('}');
}

void append_sample(std::string& out, const StatsSample& s) {
    out.push_back('{');
    key(out, "t_ms", true);
    out += std::to_string(s.t_ms);
    key(out, "session_id");
    out += std::to_string(s.session_id);
    key(out, "stages");
    out.push_back('[');
    for (std::size_t i = 0; i < s.stages.size(); ++i) {
        if (i) out.push_back(',');
        const auto& st = s.stages[i];
        out.push_back('{');
        key(out, "name", true);
        append_json_string(out, st.name);
        key(out, "p50_us");
        out += format_f32(st.p50_us);
        key(out, "p99_us");
        out += format_f32(st.p99_us);
        out.push_back('}');
    }
    out.push_back(']');
    key(out, "fps");
    out += format_f32(s.fps);
    key(out, "repeat_fps");
    out += format_f32(s.repeat_fps);
    key(out, "mbps");
    out += format_f32(s.mbps);
    key(out, "bitrate_kbps");
    out += std::to_string(s.bitrate_kbps);
    key(out, "frames_dropped");
    out += std::to_string(s.frames_dropped);
    key(out, "packets_dropped");
    out += std::to_string(s.packets_dropped);
    key(out, "send_dropped");
    out += std::to_string(s.send_dropped);
    key(out, "fec_recovered");
    out += std::to_string(s.fec_recovered);
    out.push_back('}');
}

// Field readers over one object of a strict document.
class ObjectReader {
  public:
    ObjectReader(const StrictDocument& doc, const json& obj) : doc_(doc), obj_(obj) {}

    Result<const json*> member(std::string_view k) const {
        return json_util::required_member(doc_, obj_, k);
    }
    Result<std::string> str(std::string_view k) const {
        auto m = member(k);
        if (!m) return std::unexpected(m.error());
        return json_util::read_string(**m, k);
    }
    Result<std::uint64_t> u64(std::string_view k) const {
        auto m = member(k);
        if (!m) return std::unexpected(m.error());
        return json_util::read_u64(**m, k);
    }
    Result<std::uint32_t> u32(std::string_view k) const {
        auto m = member(k);
        if (!m) return std::unexpected(m.error());
        return json_util::read_u32(**m, k);
    }
    Result<float> f32(std::string_view k) const {
        auto m = member(k);
        if (!m) return std::unexpected(m.error());
        return json_util::read_f32(**m, k);
    }

  private:
    const StrictDocument& doc_;
    const json& obj_;
};

#define SX_TRY_ASSIGN(lhs, expr)                           \
    do {                                                   \
        auto sx_r_ = (expr);                               \
        if (!sx_r_) return std::unexpected(sx_r_.error()); \
        lhs = std::move(*sx_r_);                           \
    } while (0)

Result<CaptureMeta> read_meta(const StrictDocument& doc, const json& v) {
    if (!v.is_object()) return err("invalid type for `meta`: expected struct CaptureMeta");
    ObjectReader r(doc, v);
    CaptureMeta m;
    SX_TRY_ASSIGN(m.id, r.str("id"));
    SX_TRY_ASSIGN(m.started_unix_ms, r.u64("started_unix_ms"));
    SX_TRY_ASSIGN(m.duration_ms, r.u64("duration_ms"));
    SX_TRY_ASSIGN(m.kind, r.str("kind"));
    SX_TRY_ASSIGN(m.width, r.u32("width"));
    SX_TRY_ASSIGN(m.height, r.u32("height"));
    SX_TRY_ASSIGN(m.fps, r.u32("fps"));
    SX_TRY_ASSIGN(m.codec, r.str("codec"));
    SX_TRY_ASSIGN(m.client, r.str("client"));
    SX_TRY_ASSIGN(m.sample_count, r.u32("sample_count"));
    return m;
}

Result<StageTiming> read_stage(const StrictDocument& doc, const json& v) {
    if (!v.is_object()) return err("invalid type for `stages`: expected struct StageTiming");
    ObjectReader r(doc, v);
    StageTiming st;
    SX_TRY_ASSIGN(st.name, r.str("name"));
    SX_TRY_ASSIGN(st.p50_us, r.f32("p50_us"));
    SX_TRY_ASSIGN(st.p99_us, r.f32("p99_us"));
    return st;
}

Result<StatsSample> read_sample(const StrictDocument& doc, const json& v) {
    if (!v.is_object()) return err("invalid type for `samples`: expected struct StatsSample");
    ObjectReader r(doc, v);
    StatsSample s;
    SX_TRY_ASSIGN(s.t_ms, r.u64("t_ms"));
    SX_TRY_ASSIGN(s.session_id, r.u32("session_id"));
    const json* stages = nullptr;
    SX_TRY_ASSIGN(stages, r.member("stages"));
    if (!stages->is_array()) return err("invalid type for `stages`: expected a sequence");
    for (const auto& st : *stages) {
        auto one = read_stage(doc, st);
        if (!one) return std::unexpected(one.error());
        s.stages.push_back(std::move(*one));
    }
    SX_TRY_ASSIGN(s.fps, r.f32("fps"));
    SX_TRY_ASSIGN(s.repeat_fps, r.f32("repeat_fps"));
    SX_TRY_ASSIGN(s.mbps, r.f32("mbps"));
    SX_TRY_ASSIGN(s.bitrate_kbps, r.u32("bitrate_kbps"));
    SX_TRY_ASSIGN(s.frames_dropped, r.u32("frames_dropped"));
    SX_TRY_ASSIGN(s.packets_dropped, r.u32("packets_dropped"));
    SX_TRY_ASSIGN(s.send_dropped, r.u32("send_dropped"));
    SX_TRY_ASSIGN(s.fec_recovered, r.u32("fec_recovered"));
    return s;
}

#undef SX_TRY_ASSIGN

}  // namespace

std::string to_json(const CaptureMeta& meta) {
    std::string out;
    append_meta(out, meta);
    return out;
}

std::string to_json(const StatsSample& sample) {
    std::string out;
    append_sample(out, sample);
    return out;
}

std::string to_json(const Capture& capture) {
    std::string out;
    out.reserve(256 + capture.samples.size() * 400);
    out += "{\"meta\":";
    append_meta(out, capture.meta);
    out += ",\"samples\":[";
    for (std::size_t i = 0; i < capture.samples.size(); ++i) {
        if (i) out.push_back(',');
        append_sample(out, capture.samples[i]);
    }
    out += "]}";
    return out;
}

Result<Capture> parse_capture(std::string_view text) {
    auto doc = json_util::parse_strict(text);
    if (!doc) return std::unexpected(doc.error());
    const json& root = doc->root();
    if (!root.is_object()) return err("invalid type: expected struct Capture");
    Capture c;
    auto meta = json_util::required_member(*doc, root, "meta");
    if (!meta) return std::unexpected(meta.error());
    auto samples = json_util::required_member(*doc, root, "samples");
    if (!samples) return std::unexpected(samples.error());
    auto m = read_meta(*doc, **meta);
    if (!m) return std::unexpected(m.error());
    c.meta = std::move(*m);
    if (!(*samples)->is_array()) return err("invalid type for `samples`: expected a sequence");
    c.samples.reserve((*samples)->size());
    for (const auto& s : **samples) {
        auto one = read_sample(*doc, s);
        if (!one) return std::unexpected(one.error());
        c.samples.push_back(std::move(*one));
    }
    return c;
}

Result<CaptureMeta> parse_meta_only(std::string_view text) {
    auto doc = json_util::parse_strict(text, "meta");
    if (!doc) return std::unexpected(doc.error());
    const json& root = doc->root();
    if (!root.is_object()) return err("invalid type: expected struct MetaOnly");
    auto meta = json_util::required_member(*doc, root, "meta");
    if (!meta) return std::unexpected(meta.error());
    return read_meta(*doc, **meta);
}

}  // namespace strevalix_host::stats_recorder
