# The GameStream audio stream: Opus over RTP on UDP 48000, AES-128-CBC
# payloads and Reed-Solomon parity packets.
strevalix_add_module(gsaudio
    SOURCES gamestream/audio/audio_stream.hpp gamestream/audio/audio_stream.cpp
            gamestream/audio/audio_packet.hpp gamestream/audio/audio_packet.cpp
    DEPS base gamestream rtsp audio audio_layout strevalix1
    PRIVATE_LIBS OpenSSL::Crypto)
