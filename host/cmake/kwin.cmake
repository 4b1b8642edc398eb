# KWin back-end: Wayland client, with bindings generated from the protocol
# descriptions kept in host/protocols/.
pkg_check_modules(KWIN_WAYLAND_CLIENT REQUIRED IMPORTED_TARGET wayland-client)
pkg_check_modules(KWIN_WAYLAND_SCANNER REQUIRED wayland-scanner)
pkg_get_variable(KWIN_WAYLAND_SCANNER_BIN wayland-scanner wayland_scanner)
target_link_libraries(strevalix_host_lib PUBLIC PkgConfig::KWIN_WAYLAND_CLIENT)

# strevalix_wayland_protocol(<target> <xml>): generates the client header,
# the server header (for test compositors) and the interface tables of one
# protocol into <build>/host/protocols/ and adds them to <target>. Headers are
# included as "<name>-client-protocol.h" / "<name>-server-protocol.h".
if(NOT COMMAND strevalix_wayland_protocol)
    function(strevalix_wayland_protocol target xml)
        get_filename_component(name ${xml} NAME_WE)
        set(out ${PROJECT_BINARY_DIR}/host/protocols)
        file(MAKE_DIRECTORY ${out})
        add_custom_command(
            OUTPUT ${out}/${name}-client-protocol.h ${out}/${name}-server-protocol.h
                   ${out}/${name}-protocol.c
            COMMAND ${KWIN_WAYLAND_SCANNER_BIN} client-header ${xml} ${out}/${name}-client-protocol.h
            COMMAND ${KWIN_WAYLAND_SCANNER_BIN} server-header ${xml} ${out}/${name}-server-protocol.h
            COMMAND ${KWIN_WAYLAND_SCANNER_BIN} private-code ${xml} ${out}/${name}-protocol.c
            DEPENDS ${xml}
            COMMENT "Generating Wayland bindings for ${name}"
            VERBATIM)
        set_source_files_properties(${out}/${name}-protocol.c PROPERTIES COMPILE_OPTIONS "-w")
        target_sources(${target} PRIVATE ${out}/${name}-client-protocol.h
                                         ${out}/${name}-server-protocol.h ${out}/${name}-protocol.c)
        target_include_directories(${target} PUBLIC ${out})
    endfunction()
endif()

strevalix_wayland_protocol(strevalix_host_lib
    ${CMAKE_CURRENT_SOURCE_DIR}/protocols/zkde-screencast-unstable-v1.xml)
