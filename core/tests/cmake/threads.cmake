# Tests of the core's process-wide state under concurrent use, also run
# under ThreadSanitizer.
strevalix_add_test(NAME core_threads_tests TSAN
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/threads/log_install_test.cpp
    LIBS strevalix_core)
