/*
 * Gathers one request chunk by chunk and parses the whole buffer again after each chunk until it
 * is complete. Plain or sealed form is settled once, when the first bytes arrive, and the key
 * copied then serves the later chunks even if the launch changes meanwhile. The buffer is not
 * emptied after success, so a reader serves a single request.
 */
#include "gamestream/rtsp/request_reader.hpp"

#include <mutex>
#include <utility>

namespace strevalix_host::rtsp {

namespace {

// The key of the current launch when it speaks sealed RTSP.
std::optional<WipedKey> sealing_key(AppState& app) {
    std::lock_guard lock(app.launch_session.mutex);
    const auto& launch = app.launch_session.value;
    if (!launch || !launch->sealed_rtsp) return std::nullopt;
    return WipedKey(launch->rikey);
}

// What the first byte says of the request against the launch.
Result<std::optional<WipedKey>> expected_form(char first, AppState& app) {
    auto key = sealing_key(app);
    if (key && !starts_sealed(first)) return err("RTSP request not sealed under the launch key");
    if (!key && starts_sealed(first)) return err("RTSP sealed request without a sealed launch");
    return key;
}

// The request sealed at the start of `buffer`: nothing while incomplete.
Result<std::optional<Request>> take_sealed_request(std::string_view buffer, const SealKey& key,
                                                   SealedSequences& sequences) {
    // The header is subtracted so that the longest record allowed still fits in BUFFER_LIMIT.
    auto record = take_sealed(buffer, key, BUFFER_LIMIT - SEALED_HEADER);
    if (!record) return err(std::move(record.error()));
    if (!*record) return std::nullopt;
    // Asked only after the record has opened: otherwise a record that fails its tag could raise
    // the last number and shut out genuine requests.
    if (!sequences.accept(key, (*record)->sequence)) {
        return errf("RTSP sealed request {} already seen", (*record)->sequence);
    }
    auto request = take_request((*record)->plaintext);
    if (!request) return request;
    // The record is already whole, so later bytes could not complete the request inside it.
    if (!*request) return err("RTSP sealed request incomplete");
    return request;
}

}  // namespace

Result<std::optional<Opened>> RequestReader::add(std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
    if (buffer_.empty()) {
        auto form = expected_form(bytes.front(), app_);
        if (!form) return err(std::move(form.error()));
        key_ = std::move(*form);
    }
    buffer_.append(bytes);
    if (buffer_.size() > BUFFER_LIMIT) return err("RTSP message exceeds limit");
    auto request =
        key_ ? take_sealed_request(buffer_, key_->key, sequences_) : take_request(buffer_);
    if (!request) return err(std::move(request.error()));
    if (!*request) return std::nullopt;
    (*request)->sealed = key_.has_value();
    return Opened{std::move(**request), std::move(key_)};
}

}  // namespace strevalix_host::rtsp
