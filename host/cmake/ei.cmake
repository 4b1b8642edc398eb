# The EI client: the wire protocol and its codec, the connection with its
# handshake, the client's view of seats and devices, and where the EIS
# socket comes from (Mutter, the RemoteDesktop portal, a relay socket file).
# Playing input through it is the EI injector's job (module inject).
strevalix_add_module(ei
    SOURCES inject/ei/log_target.hpp
            inject/ei/protocol.hpp inject/ei/protocol.cpp
            inject/ei/wire.hpp inject/ei/wire.cpp
            inject/ei/connection.hpp inject/ei/connection.cpp
            inject/ei/client.hpp inject/ei/client.cpp
            inject/ei/sources.hpp inject/ei/relay_file.cpp inject/ei/dbus_sources.cpp
    DEPS base vdisplay)
