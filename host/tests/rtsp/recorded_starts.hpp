// Stream starters that record what PLAY asked for, in place of the video and
// audio streams. A test may hold the starts back, keeping their PLAYs' handlers
// at work until it lets them go.
#pragma once

#include <chrono>
#include <condition_variable>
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
    // While held, each start waits (at most a minute) and counts itself in
    // `waiting`.
    std::condition_variable released;
    bool held = false;
    std::size_t waiting = 0;

    void hold() {
        std::lock_guard lock(mu);
        held = true;
    }
    void let_go() {
        {
            std::lock_guard lock(mu);
            held = false;
        }
        released.notify_all();
    }
    std::size_t starts_waiting() {
        std::lock_guard lock(mu);
        return waiting;
    }
    void wait_while_held() {
        std::unique_lock lock(mu);
        ++waiting;
        released.wait_for(lock, std::chrono::minutes(1), [this] { return !held; });
        --waiting;
    }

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
                        rec->wait_while_held();
                        std::lock_guard lock(rec->mu);
                        rec->video.push_back(std::move(s));
                    },
                    [rec](AudioStart s) {
                        rec->wait_while_held();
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
