# The GameStream control channel: the ENet server with its thread, the sealed
# wrapper of control messages (AES-128-GCM) and the messages themselves.
strevalix_add_module(control
    SOURCES gamestream/control.hpp gamestream/control.cpp
            gamestream/control_crypto.hpp gamestream/control_crypto.cpp
            gamestream/control_message.hpp gamestream/control_message.cpp
            gamestream/control_admission.hpp gamestream/control_admission.cpp
            gamestream/replay_window.hpp gamestream/replay_window.cpp
    DEPS base gamestream inject pads
    PRIVATE_LIBS OpenSSL::Crypto PkgConfig::ENET)
