# The Opus layouts of session audio, one table for every stream that sends
# it and for the stream description that advertises it.
strevalix_add_module(audio_layout
    SOURCES audio_layout/opus_layout.hpp)
