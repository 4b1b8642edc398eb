// Stream starters that record what PLAY asked for, in place of the video and
// audio streams.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "gamestream/rtsp/methods.hpp"

namespace sxtest {

struct RecordedStarts {
    std::mutex mu;
    std::vector<strevalix_host::rtsp::VideoStart> video;
    std::vector<strevalix_host::rtsp::AudioStart> audio;
    // True when the audio start ran while the negotiated audio was locked.
    std::vector<bool> audio_locked;

    std::size_t videos() {
        std::lock_guard lock(mu);
        return video.size();
    }
    std::size_t audios() {
        std::lock_guard lock(mu);
        return audio.size();
    }
    void clear() {
        std::lock_guard lock(mu);
        video.clear();
        audio.clear();
        audio_locked.clear();
    }
};

inline strevalix_host::rtsp::Starters recording_starters(std::shared_ptr<RecordedStarts> rec) {
    using namespace strevalix_host::rtsp;
    return Starters{[rec](VideoStart s) {
                        std::lock_guard lock(rec->mu);
                        rec->video.push_back(std::move(s));
                    },
                    [rec](AudioStart s) {
                        // Asked from another thread: a mutex is not to be tried by its
                        // own holder.
                        bool locked = false;
                        std::thread([&] {
                            auto& m = s.app->negotiated_audio.mutex;
                            locked = !m.try_lock();
                            if (!locked) m.unlock();
                        }).join();
                        std::lock_guard lock(rec->mu);
                        rec->audio.push_back(std::move(s));
                        rec->audio_locked.push_back(locked);
                    }};
}

}  // namespace sxtest
