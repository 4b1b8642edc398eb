# Performance-statistics captures of streaming sessions.
strevalix_add_module(stats_recorder
    SOURCES stats_recorder/stats_recorder.hpp stats_recorder/stats_recorder.cpp
            stats_recorder/recording.hpp stats_recorder/recording.cpp
            stats_recorder/recording_layout.hpp stats_recorder/recording_layout.cpp
    DEPS base)
