# Performance-statistics captures of streaming sessions.
strevalix_add_module(stats_recorder
    SOURCES stats_recorder/stats_recorder.hpp stats_recorder/stats_recorder.cpp
            stats_recorder/recording.hpp stats_recorder/recording.cpp
    DEPS base)
