# The GameStream control channel: the ENet server with its thread, the sealed
# wrapper of control messages (AES-128-GCM) and the messages themselves.
strevalix_add_module(control
    SOURCES gamestream/control/control.hpp gamestream/control/control.cpp
            gamestream/control/control_crypto.hpp gamestream/control/control_crypto.cpp
            gamestream/control/control_message.hpp gamestream/control/control_message.cpp
            gamestream/control/control_admission.hpp gamestream/control/control_admission.cpp
            gamestream/control/replay_window.hpp gamestream/control/replay_window.cpp
            gamestream/control/datagram_filter.hpp gamestream/control/datagram_filter.cpp
    DEPS base gamestream inject pads
    PRIVATE_LIBS OpenSSL::Crypto PkgConfig::ENET)
