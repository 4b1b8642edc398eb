# The GameStream video stream: the paced sender, the encode loop and the
# stream thread.
strevalix_add_module(gs_stream
    SOURCES gamestream/video_stream/stream_log.hpp
            gamestream/video_stream/live_threads.hpp gamestream/video_stream/live_threads.cpp
            gamestream/video_stream/video_sender.hpp gamestream/video_stream/video_sender.cpp
            gamestream/video_stream/video_source.hpp gamestream/video_stream/video_source.cpp
            gamestream/video_stream/video_loop.hpp gamestream/video_stream/video_loop.cpp
            gamestream/video_stream/video_stream.hpp gamestream/video_stream/video_stream.cpp
    DEPS base gs_video gamestream capture encode vdisplay library stats_recorder inject)
