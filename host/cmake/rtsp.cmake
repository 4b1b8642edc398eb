# The RTSP set-up of a GameStream stream: the negotiated parameters, the
# methods and the server on TCP 48010.
strevalix_add_module(rtsp
    SOURCES gamestream/rtsp/negotiated.hpp gamestream/rtsp/negotiated.cpp
            gamestream/rtsp/message.hpp gamestream/rtsp/message.cpp
            gamestream/rtsp/methods.hpp gamestream/rtsp/methods.cpp
            gamestream/rtsp/connection_slots.hpp gamestream/rtsp/connection_slots.cpp
            gamestream/rtsp/sealed.hpp gamestream/rtsp/sealed.cpp
            gamestream/rtsp/sealed_sequences.hpp
            gamestream/rtsp/request_reader.hpp gamestream/rtsp/request_reader.cpp
            gamestream/rtsp/server.hpp gamestream/rtsp/server.cpp
    DEPS base gamestream encode audio_layout
    PRIVATE_LIBS OpenSSL::Crypto)
