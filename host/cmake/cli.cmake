# The command line and its commands: the top of the graph, linking every
# module a command runs.
strevalix_add_module(cli
    SOURCES entry.hpp entry.cpp cli.hpp cli.cpp commands.hpp commands.cpp command_targets.cpp
    DEPS base encode spike inject pads gamestream library mgmt serve strevalix1 vdisplay zerocopy
    PUBLIC_LIBS Boost::headers)
