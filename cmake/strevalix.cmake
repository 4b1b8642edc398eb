# Shared helpers for every target of the project.

# Warnings as errors on our own code only, in every build.
function(strevalix_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
    # g++ 12 in optimised builds pairs a coroutine frame's class-specific
    # operator delete (Asio's awaitable frames) with the global operator new
    # and warns about a mismatch that is not there (fixed in g++ 13).
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
        target_compile_options(${target} PRIVATE
            $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<NOT:$<CONFIG:Debug>>>:-Wno-mismatched-new-delete>)
    endif()
    # clang over g++ 12's standard library: in C++23 that library's own
    # std::stable_sort calls its deprecated std::get_temporary_buffer, and
    # PipeWire's SPA macros expand to statement expressions. Both are
    # reported at our call sites; a g++ build keeps the deprecation warning
    # for our own code.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        target_compile_options(${target} PRIVATE -Wno-deprecated-declarations
            -Wno-gnu-statement-expression-from-macro-expansion)
    endif()
    target_compile_options(${target} PRIVATE -Werror)
endfunction()

# Unity builds (CMake's UNITY_BUILD): the sources of one target are
# compiled in batches, each batch as one unit, so its files share the heavy
# headers (Boost.Asio, nlohmann/json, fmt, GoogleTest, the host's) and the
# templates they instantiate, which otherwise each file parses and compiles
# again. Names at namespace scope, anonymous namespaces and `static`
# functions included, must then be unique across the files of one target,
# and a `using` at file scope reaches the files after it in the batch: a
# helper two files share goes into a header of the target, otherwise each
# file's helper gets a name of its own. A source with its own compile
# options or definitions is compiled on its own (CMake leaves it out of the
# batches), as is C code.
#
# strevalix_unity(<target> <batch size>)
function(strevalix_unity target batch)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    # g++ takes the included sources for headers and warns about their
    # types that use an anonymous namespace: meaningless in one unit.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
    endif()
endfunction()

# Each test executable in batches of 16 files.
option(STREVALIX_UNITY_TESTS "Compile each test executable's sources in batches" ON)
function(strevalix_test_unity target)
    if(STREVALIX_UNITY_TESTS)
        strevalix_unity(${target} 16)
    endif()
endfunction()

# Each host module library and the core library in batches of
# STREVALIX_UNITY_LIBRARY_BATCH files; 0, the default, makes one unit of the
# whole library: the cheapest build measured (mgmt, strevalix1 and core in
# 163 CPU seconds, against 278 in batches of 16), with the largest unit
# (strevalix1) under 1.8 GB of compiler memory. Editing one file then
# recompiles its whole library.
option(STREVALIX_UNITY_LIBRARIES "Compile each module library's and the core library's sources in batches" ON)
set(STREVALIX_UNITY_LIBRARY_BATCH 0 CACHE STRING "Files per unit of a library's unity build (0: the whole library)")
function(strevalix_library_unity target)
    if(STREVALIX_UNITY_LIBRARIES)
        strevalix_unity(${target} ${STREVALIX_UNITY_LIBRARY_BATCH})
    endif()
endfunction()

# Precompiled headers (cmake/pch/): one for the core library and the host
# modules, one for the test executables. A unit of a library or a test
# parses Boost.Asio, fmt, nlohmann/json, GoogleTest and the standard library
# first, a third or more of its compile; each header is built once, by a
# small target of its own whose flags are those of its users, and every
# user reads its parsed form instead. Nothing to declare: strevalix_add_module,
# strevalix_add_test and strevalix_add_kernel_test attach them. A source
# with options that change the compile (not mere warnings) sets
# SKIP_PRECOMPILE_HEADERS. The headers hold third-party and standard headers
# only, all system headers: no include directory or library of a user
# changes. (A macro a header's build defines, such as fmt's FMT_SHARED,
# then holds in every user.)
option(STREVALIX_PCH "Build the libraries and the test executables with precompiled headers" ON)
# strevalix_pch_donor(<name> <STATIC|EXECUTABLE> <header> [options...]): the
# target that builds a precompiled header, with OPTIONS as extra compile
# options; its C side holds next to nothing (for the users' C sources).
function(strevalix_pch_donor name kind header)
    if(TARGET ${name})
        return()
    endif()
    set(dir ${PROJECT_SOURCE_DIR}/cmake/pch)
    get_filename_component(base ${header} NAME_WE)
    if(kind STREQUAL "EXECUTABLE")
        add_executable(${name} EXCLUDE_FROM_ALL ${dir}/${base}.cpp ${dir}/${base}_c.c)
    else()
        add_library(${name} STATIC EXCLUDE_FROM_ALL ${dir}/${base}.cpp ${dir}/${base}_c.c)
    endif()
    target_link_libraries(${name} PRIVATE fmt::fmt nlohmann_json::nlohmann_json Boost::headers
        OpenSSL::SSL)
    if(kind STREQUAL "EXECUTABLE")
        target_link_libraries(${name} PRIVATE GTest::gmock GTest::gtest)
    endif()
    target_compile_options(${name} PRIVATE ${ARGN})
    target_precompile_headers(${name} PRIVATE
        $<$<COMPILE_LANGUAGE:CXX>:${dir}/${header}>
        $<$<COMPILE_LANGUAGE:C>:<stddef.h$<ANGLE-R>>)
    strevalix_warnings(${name})
endfunction()

# strevalix_library_pch(<target> [FUZZ]): the libraries' header for a library
# (STATIC or OBJECT); FUZZ: one that carries the fuzzer's coverage
# instrumentation (-fsanitize=fuzzer-no-link) on top of the build's options.
function(strevalix_library_pch target)
    if(NOT STREVALIX_PCH)
        return()
    endif()
    set(donor strevalix_library_pch)
    set(options "")
    if(ARGV1 STREQUAL "FUZZ")
        set(donor strevalix_library_pch_fuzz)
        set(options -fsanitize=fuzzer-no-link)
    endif()
    strevalix_pch_donor(${donor} STATIC library.hpp ${options})
    set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM ${donor})
    add_dependencies(${target} ${donor})
endfunction()

# strevalix_test_pch(<target>): the test executables' header for a test.
function(strevalix_test_pch target)
    if(NOT STREVALIX_PCH)
        return()
    endif()
    strevalix_pch_donor(strevalix_test_pch EXECUTABLE tests.hpp)
    target_precompile_headers(${target} REUSE_FROM strevalix_test_pch)
endfunction()

# The entry of every GoogleTest executable (tests/support/test_main.cpp).
function(strevalix_test_main)
    if(NOT TARGET strevalix_test_main)
        add_library(strevalix_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/support/test_main.cpp)
        target_link_libraries(strevalix_test_main PUBLIC GTest::gmock GTest::gtest)
        strevalix_warnings(strevalix_test_main)
    endif()
endfunction()

# strevalix_add_test(NAME name SOURCES a.cpp ... [LIBS lib ...] [LABELS l ...]
#                    [PROPERTIES prop value ...] [EMULATOR wrapper] [TSAN]
#                    [ALONE suite ...])
# EMULATOR names a program that runs each test (for example scripts/netns-run).
# TSAN also runs the executable under ThreadSanitizer (`--preset tsan`, run by
# scripts/test): its tests get the label "tsan" and the target joins tsan_tests.
# One GoogleTest executable; each of its test suites becomes a CTest test
# that runs the suite's cases in one process (cmake/test_groups.cmake): a
# sanitizer build's process start and exit cost about a second. TIMEOUT is
# the time one case may take. A property takes one value here. ALONE names
# the suites whose cases check what happens once per process: each of their
# cases is a CTest test of its own (Suite.Case). PROGRAM names the suites
# that start the program (strevalix-host, through sxtest::host_program):
# they get the label "program" too, and scripts/test runs them once more
# against the release build's program (STREVALIX_TEST_HOST_BIN).
function(strevalix_add_test)
    cmake_parse_arguments(T "TSAN" "NAME;TIMEOUT;EMULATOR" "SOURCES;LIBS;LABELS;PROPERTIES;ALONE;PROGRAM" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    if(T_TSAN)
        list(APPEND T_LABELS tsan)
        set_property(GLOBAL APPEND PROPERTY STREVALIX_TSAN_TESTS ${T_NAME})
    endif()
    strevalix_warnings(${T_NAME})
    strevalix_test_unity(${T_NAME})
    strevalix_test_pch(${T_NAME})
    strevalix_test_main()
    target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} strevalix_test_main)
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    list(LENGTH T_LABELS label_count)
    if(label_count GREATER 1)
        message(FATAL_ERROR "${T_NAME}: one label only (TSAN is one): ${T_LABELS}")
    endif()
    set(props ${T_PROPERTIES})
    list(LENGTH props n)
    math(EXPR odd "${n} % 2")
    if(odd)
        message(FATAL_ERROR "${T_NAME}: PROPERTIES takes pairs of a name and one value: ${T_PROPERTIES}")
    endif()
    set(props_text "")
    set(i 0)
    while(i LESS n)
        math(EXPR j "${i} + 1")
        list(GET props ${i} name)
        list(GET props ${j} value)
        if(NOT name MATCHES "^[A-Z_]+$")
            message(FATAL_ERROR "${T_NAME}: \"${name}\" is no test property (one value each: ENVIRONMENT takes one variable)")
        endif()
        # A test that locks a desktop's (or gamescope's) compositor also
        # takes desktop_compositor: two compositors, each with an encoder,
        # starve each other on a small machine, so they run one at a time
        # beside the other tests.
        if(name STREQUAL "RESOURCE_LOCK" AND value MATCHES "^(desktop_|gamescope_)")
            string(APPEND value "$<SEMICOLON>desktop_compositor")
        endif()
        string(APPEND props_text " ${name} [==[${value}]==]")
        math(EXPR i "${i} + 2")
    endwhile()
    set(base ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME})
    string(REPLACE ";" "," alone "${T_ALONE}")
    string(REPLACE ";" "," program "${T_PROGRAM}")
    set(emulator "")
    if(T_EMULATOR)
        set(emulator -D EMULATOR=${T_EMULATOR})
    endif()
    # The test list is written after each link: a change of the script that
    # writes it links again.
    set_property(TARGET ${T_NAME} APPEND PROPERTY LINK_DEPENDS
        ${PROJECT_SOURCE_DIR}/cmake/test_groups.cmake)
    add_custom_command(TARGET ${T_NAME} POST_BUILD
        COMMAND ${CMAKE_COMMAND} ${emulator}
                -D EXECUTABLE=$<TARGET_FILE:${T_NAME}>
                -D WORKING_DIR=${CMAKE_CURRENT_SOURCE_DIR}
                -D CTEST_FILE=${base}_groups.cmake
                "-DPROPERTIES=${props_text}"
                -D ALONE=${alone}
                -D LABEL=${T_LABELS}
                -D PROGRAM=${program}
                -D TIMEOUT=${T_TIMEOUT}
                -D DISCOVERY_TIMEOUT=600
                -P ${PROJECT_SOURCE_DIR}/cmake/test_groups.cmake
        BYPRODUCTS ${base}_groups.cmake
        VERBATIM)
    file(WRITE ${base}_include.cmake
        "if(EXISTS \"${base}_groups.cmake\")\n"
        "    include(\"${base}_groups.cmake\")\n"
        "else()\n"
        "    add_test(${T_NAME}_NOT_BUILT ${T_NAME}_NOT_BUILT)\n"
        "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
endfunction()

# strevalix_add_desktop_tests(NAME name SUITE suite DESKTOPS desk ... SOURCES a.cpp ...
#                             [LIBS lib ...] [INCLUDES dir ...] [EMULATOR wrapper])
# One test executable per compositor of the desktop harness, for tests that
# run against a live desktop. In NAME and SUITE "@desk@" and "@Desk@" stand
# for the compositor's name (host_serve_@desk@_live_tests,
# Serve@Desk@Live); the sources see LIVE_COMPOSITOR and LIVE_SUITE. Each
# needs its compositor's fixture and takes the lock of the tests that change
# that compositor's outputs.
function(strevalix_add_desktop_tests)
    cmake_parse_arguments(T "" "NAME;SUITE;EMULATOR" "DESKTOPS;SOURCES;LIBS;INCLUDES" ${ARGN})
    foreach(desk ${T_DESKTOPS})
        string(SUBSTRING ${desk} 0 1 first)
        string(TOUPPER ${first} first)
        string(SUBSTRING ${desk} 1 -1 rest)
        string(REPLACE "@desk@" ${desk} target ${T_NAME})
        string(REPLACE "@Desk@" ${first}${rest} suite ${T_SUITE})
        set(lock desktop_${desk}_layout)
        if(desk STREQUAL "sway")
            set(lock desktop_sway_outputs)
        endif()
        set(emulator)
        if(T_EMULATOR)
            set(emulator EMULATOR ${T_EMULATOR})
        endif()
        strevalix_add_test(NAME ${target}
            SOURCES ${T_SOURCES}
            LIBS ${T_LIBS}
            LABELS platform
            TIMEOUT 300 ${emulator}
            PROPERTIES FIXTURES_REQUIRED desktop_${desk}
                       RESOURCE_LOCK ${lock}
                       ENVIRONMENT STREVALIX_DESKTOP_ENV=${CMAKE_BINARY_DIR}/desktop-${desk}.env)
        target_compile_definitions(${target} PRIVATE
            LIVE_COMPOSITOR="${desk}" LIVE_SUITE=${suite})
        target_include_directories(${target} PRIVATE ${T_INCLUDES})
    endforeach()
endfunction()

# strevalix_add_kernel_test(NAME name GROUP group SOURCES a.cpp ... [LIBS lib ...])
# A test executable that needs kernel devices (uinput, uhid, the HID drivers),
# which the build machines' own kernel lacks. It is one CTest test running
# every case, labelled "kernel" and "kernel_<group>". Outside the QEMU guest
# of scripts/vm-run it exits 77 with the reason (CTest shows it skipped); the
# group's host entry vm_<group> boots one guest that runs the group's tests.
function(strevalix_add_kernel_test)
    cmake_parse_arguments(T "" "NAME;GROUP" "SOURCES;LIBS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/kernel_test_main.cpp)
    strevalix_warnings(${T_NAME})
    strevalix_test_unity(${T_NAME})
    strevalix_test_pch(${T_NAME})
    target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME} PROPERTIES
        LABELS "kernel;kernel_${T_GROUP}" SKIP_RETURN_CODE 77 TIMEOUT 300
        WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    get_property(groups GLOBAL PROPERTY STREVALIX_VM_GROUPS)
    if(NOT T_GROUP IN_LIST groups)
        set_property(GLOBAL APPEND PROPERTY STREVALIX_VM_GROUPS ${T_GROUP})
        add_test(NAME vm_${T_GROUP}
            COMMAND ${PROJECT_SOURCE_DIR}/scripts/vm-run --build-dir ${CMAKE_BINARY_DIR}
                    --timeout 400 -- -L "^kernel_${T_GROUP}$")
        # A guest boot takes a minute or more: with COST a parallel ctest
        # starts these first (also on a fresh checkout with no timing
        # history), so that they overlap the rest instead of trailing it.
        set_tests_properties(vm_${T_GROUP} PROPERTIES
            LABELS vm SKIP_RETURN_CODE 77 TIMEOUT 600 COST 1000)
    endif()
endfunction()
