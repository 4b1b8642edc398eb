# Input injection.
strevalix_add_module(inject
    SOURCES inject/backend.hpp inject/backend.cpp
    DEPS base vdisplay)
