# An independent QUIC peer for the endpoint tests: a small quic-go client,
# built offline from Debian's Go packages (GOPATH mode, no module download).
find_program(GO_PROGRAM go)
if(GO_PROGRAM)
    set(QUICGO_CLIENT ${CMAKE_CURRENT_BINARY_DIR}/quicgo-client)
    add_custom_command(
        OUTPUT ${QUICGO_CLIENT}
        COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOPATH=/usr/share/gocode
                GOCACHE=${CMAKE_CURRENT_BINARY_DIR}/gocache GOFLAGS= GOTOOLCHAIN=local GOENV=off GOPROXY=off
                ${GO_PROGRAM} build -o ${QUICGO_CLIENT} .
        WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/peers/quicgo
        DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/peers/quicgo/main.go
        COMMENT "Building the quic-go test client")
    add_custom_target(quicgo_client DEPENDS ${QUICGO_CLIENT})
    add_dependencies(core_quic_tests quicgo_client)
    target_compile_definitions(core_quic_tests PRIVATE STREVALIX_QUICGO_CLIENT="${QUICGO_CLIENT}")
else()
    message(WARNING "go not found: the quic-go interoperability tests will be skipped")
endif()
