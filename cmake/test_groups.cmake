# Run after a GoogleTest executable is linked (cmake -P): lists its test
# cases and writes a CTest file with one test per test suite, which runs
# that suite's cases in one process (--gtest_filter=Suite.*).
#
# -D EXECUTABLE=path      the test executable
# -D EMULATOR=program     optional program that runs it (scripts/netns-run)
# -D WORKING_DIR=dir      where the tests run
# -D CTEST_FILE=path      the file to write
# -D PROPERTIES=text      set_tests_properties arguments every test gets
# -D TIMEOUT=seconds      the time one case may take
# -D DISCOVERY_TIMEOUT=seconds  only a guard against a listing that hangs: the
#                         listing takes a second, but a link step shares the
#                         machine with the other compiles and whatever else
#                         runs, and a build must not fail because it was slow
# -D ALONE=Suite,...      suites whose cases each need a process of their
#                         own (they check what happens once per process):
#                         one test per case, named Suite.Case
# -D LABEL=label          optional label of every test
# -D PROGRAM=Suite,...    suites that start the program: labelled "program"
#
# Each test's environment says whether its suite is one of PROGRAM
# (STREVALIX_TEST_PROGRAM_SUITE=1 or 0): sxtest::host_program refuses to
# start the program in a suite that is not, which would otherwise never
# run against the release program.
#
# A suite's time limit is its cases' limit times their number, at most four
# times: its cases run one after another. Its number of cases is its COST,
# so that a parallel CTest without timing history starts the larger suites
# first. A suite whose cases all skip exits 77 (tests/support/test_main.cpp)
# and shows as skipped.
cmake_minimum_required(VERSION 3.25)

# The listing allocates next to nothing: no leak check at its exit.
set(ENV{ASAN_OPTIONS} "detect_leaks=0")
execute_process(
    COMMAND ${EMULATOR} "${EXECUTABLE}" --gtest_list_tests
    WORKING_DIRECTORY "${WORKING_DIR}"
    TIMEOUT ${DISCOVERY_TIMEOUT}
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE listing_err
    RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "listing the tests of ${EXECUTABLE} failed (${rc}):\n${listing}${listing_err}")
endif()

# Suite lines start in the first column ("Suite." or "Prefix/Suite/0.  #
# TypeParam = ..."), case lines are indented.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
    if(line MATCHES "^  ")
        if(NOT suite)
            message(FATAL_ERROR "${EXECUTABLE}: a test case outside a suite: ${line}")
        endif()
        math(EXPR cases_${suite} "${cases_${suite}} + 1")
        string(REGEX REPLACE "^ +([^ ]+).*$" "\\1" case "${line}")
        list(APPEND names_${suite} "${case}")
    elseif(line MATCHES "^([^ #]+)\\.( .*)?$")
        set(suite "${CMAKE_MATCH_1}")
        list(APPEND suites "${suite}")
        set(cases_${suite} 0)
        set(names_${suite} "")
    elseif(NOT line STREQUAL "")
        message(FATAL_ERROR "${EXECUTABLE}: unexpected line in the test listing: ${line}")
    endif()
endforeach()

set(emulator_args "")
foreach(arg IN LISTS EMULATOR)
    string(APPEND emulator_args " [==[${arg}]==]")
endforeach()
string(REPLACE "," ";" alone "${ALONE}")
string(REPLACE "," ";" program "${PROGRAM}")
foreach(kind alone program)
    foreach(suite IN LISTS ${kind})
        if(NOT suite IN_LIST suites)
            string(TOUPPER ${kind} word)
            message(FATAL_ERROR "${EXECUTABLE}: ${word} names ${suite}, which it does not have")
        endif()
    endforeach()
endforeach()

set(script "")
# emit(NAME FILTER CASES LABELS): one CTest test running the cases FILTER
# selects.
function(emit name filter cases labels program_suite)
    set(n ${cases})
    if(n GREATER 4)
        set(n 4)
    endif()
    math(EXPR limit "${TIMEOUT} * ${n}")
    set(label_text "")
    if(labels)
        set(label_text " LABELS [==[${labels}]==]")
    endif()
    string(APPEND script
        "add_test([==[${name}]==]${emulator_args} [==[${EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
        "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==]"
        " SKIP_RETURN_CODE 77 TIMEOUT ${limit} COST ${cases}${label_text}"
        " ENVIRONMENT_MODIFICATION [==[STREVALIX_TEST_PROGRAM_SUITE=set:${program_suite}]==]"
        " ${PROPERTIES})\n")
    set(script "${script}" PARENT_SCOPE)
endfunction()
foreach(suite IN LISTS suites)
    set(labels ${LABEL})
    set(program_suite 0)
    if(suite IN_LIST program)
        list(APPEND labels program)
        set(program_suite 1)
    endif()
    if(suite IN_LIST alone)
        foreach(case IN LISTS names_${suite})
            emit("${suite}.${case}" "${suite}.${case}" 1 "${labels}" ${program_suite})
        endforeach()
    else()
        emit("${suite}" "${suite}.*" ${cases_${suite}} "${labels}" ${program_suite})
    endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
