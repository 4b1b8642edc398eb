# GF(2^8) parity checked against Intel ISA-L, in its own executable so that core_tests
# does not depend on ISA-L.
strevalix_add_test(NAME core_gf8_isal_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/isal/gf8_isal_test.cpp
    LIBS strevalix_core PkgConfig::ISAL)
target_include_directories(core_gf8_isal_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../src)
