# Session audio capture and the client's microphone as a PipeWire source:
# the interfaces in audio/, the PipeWire implementations in audio/linux/.
strevalix_add_module(audio
    SOURCES audio/audio_capturer.hpp audio/virtual_mic.hpp
            audio/linux/log_target.hpp
            audio/linux/audio_format.hpp audio/linux/audio_format.cpp
            audio/linux/capture_samples.hpp audio/linux/capture_samples.cpp
            audio/linux/quit_channel.hpp audio/linux/quit_channel.cpp
            audio/linux/pw_connection.hpp audio/linux/pw_connection.cpp
            audio/linux/pw_audio_capturer.hpp audio/linux/pw_audio_capturer.cpp
            audio/linux/sample_ring.hpp audio/linux/sample_ring.cpp
            audio/linux/jitter_buffer.hpp audio/linux/jitter_buffer.cpp
            audio/linux/pw_mic_source.hpp audio/linux/pw_mic_source.cpp
    DEPS base pwinit
    PUBLIC_LIBS PkgConfig::PIPEWIRE)
