# Shared helpers for every target of the project.

# Warnings as errors on our own code only.
# The fuzz build uses clang over g++'s standard library, which trips
# deprecation warnings inside that library: warnings stay on there, not fatal.
function(strevalix_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
    if(NOT STREVALIX_FUZZ)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

# strevalix_add_test(NAME name SOURCES a.cpp ... [LIBS lib ...] [LABELS l ...]
#                    [PROPERTIES prop value ...] [EMULATOR wrapper] [TSAN])
# EMULATOR names a program that runs each test (for example scripts/netns-run).
# TSAN also runs the executable under ThreadSanitizer (`--preset tsan`, run by
# scripts/test): its tests get the label "tsan" and the target joins tsan_tests.
# One GoogleTest executable; every test case becomes its own CTest test.
function(strevalix_add_test)
    cmake_parse_arguments(T "TSAN" "NAME;TIMEOUT;EMULATOR" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    if(T_TSAN)
        list(APPEND T_LABELS tsan)
        set_property(GLOBAL APPEND PROPERTY STREVALIX_TSAN_TESTS ${T_NAME})
    endif()
    strevalix_warnings(${T_NAME})
    target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
    if(T_EMULATOR)
        set_target_properties(${T_NAME} PROPERTIES CROSSCOMPILING_EMULATOR ${T_EMULATOR})
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    set(props TIMEOUT ${T_TIMEOUT})
    if(T_LABELS)
        list(APPEND props LABELS "${T_LABELS}")
    endif()
    if(T_PROPERTIES)
        list(APPEND props ${T_PROPERTIES})
    endif()
    gtest_discover_tests(${T_NAME}
        WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
        DISCOVERY_TIMEOUT 60
        PROPERTIES ${props})
endfunction()
