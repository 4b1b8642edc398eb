// The one request of an RTSP connection, gathered from the bytes as they
// arrive. Its first byte says its form, which must be the launch's: plain
// RTSP while the launch does not seal, a record sealed under the launch key
// while it does. A sealed request opens only under that key and only with a
// sequence number above the last taken under it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "gamestream/rtsp/message.hpp"
#include "gamestream/rtsp/sealed.hpp"
#include "gamestream/rtsp/sealed_sequences.hpp"
#include "gamestream/state/app_state.hpp"

namespace strevalix_host::rtsp {

// A whole request, and the key its reply is sealed with when it came sealed.
struct Opened {
    Request request;
    std::optional<WipedKey> key;
};

class RequestReader {
  public:
    RequestReader(AppState& app, SealedSequences& sequences) : app_(app), sequences_(sequences) {}

    // Takes the next bytes that arrived: the request once it is whole,
    // nothing while more is to come, an error once the bytes can be no
    // request the server answers.
    Result<std::optional<Opened>> add(std::string_view bytes);

  private:
    AppState& app_;
    SealedSequences& sequences_;
    std::string buffer_;
    std::optional<WipedKey> key_;
};

}  // namespace strevalix_host::rtsp
