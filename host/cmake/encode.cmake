# Video encoding.
strevalix_add_module(encode
    SOURCES encode/codec.hpp encode/codec.cpp
    DEPS base)
