# The GameStream video packetizer: datagrams, FEC blocks and parity.
strevalix_add_module(gs_video
    SOURCES gamestream/video_packets/video_batch.hpp
            gamestream/video_packets/video_packets.hpp gamestream/video_packets/video_packets.cpp
    DEPS base)
