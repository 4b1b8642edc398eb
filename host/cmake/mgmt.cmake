# The management API: its bearer token, the HTTPS server with the
# authentication layer, the JSON body reader, the OpenAPI document built
# from the route registrations, and the documentation page with its viewer
# built in.
strevalix_add_module(mgmt
    SOURCES mgmt_token.hpp mgmt_token.cpp
            mgmt/state.hpp
            mgmt/api_error.hpp mgmt/api_error.cpp
            mgmt/path_id.hpp
            mgmt/access.hpp mgmt/access.cpp
            mgmt/auth.hpp mgmt/auth.cpp
            mgmt/json_body.hpp mgmt/json_body.cpp
            mgmt/api_json.hpp mgmt/api_json.cpp
            mgmt/bodies.hpp mgmt/bodies.cpp
            mgmt/openapi_schema.hpp mgmt/openapi_schema.cpp
            mgmt/documented_router.hpp mgmt/documented_router.cpp
            mgmt/registrations.cpp
            mgmt/health.hpp mgmt/health.cpp
            mgmt/host_routes.hpp mgmt/host_routes.cpp
            mgmt/status_route.hpp mgmt/status_route.cpp
            mgmt/cert_summary.hpp mgmt/cert_summary.cpp
            mgmt/gamestream_routes.hpp mgmt/gamestream_routes.cpp
            mgmt/native_pair_routes.hpp mgmt/native_pair_routes.cpp
            mgmt/native_client_routes.hpp mgmt/native_client_routes.cpp
            mgmt/pending_routes.hpp mgmt/pending_routes.cpp
            mgmt/session_routes.hpp mgmt/session_routes.cpp
            mgmt/library_schemas.hpp mgmt/library_schemas.cpp
            mgmt/library_routes.hpp mgmt/library_routes.cpp
            mgmt/stats_schemas.hpp mgmt/stats_schemas.cpp
            mgmt/stats_routes.hpp mgmt/stats_routes.cpp
            mgmt/docs_page.hpp mgmt/docs_page.cpp mgmt/viewer_script.cpp
            mgmt/server.hpp mgmt/server.cpp
    DEPS base http identity gamestream native_pairing stats_recorder library vdisplay
    PRIVATE_LIBS OpenSSL::Crypto)

# The viewer script comes from the npm packages that scripts/install-deps
# puts in the directory scripts/npm-dir names (one rule for both, whatever
# HOME holds).
execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/npm-dir
    OUTPUT_VARIABLE STREVALIX_NPM_DIR ERROR_VARIABLE STREVALIX_NPM_DIR_ERROR
    RESULT_VARIABLE STREVALIX_NPM_DIR_STATUS OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT STREVALIX_NPM_DIR_STATUS EQUAL 0)
    message(FATAL_ERROR "scripts/npm-dir failed: ${STREVALIX_NPM_DIR_ERROR}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/scripts/npm-dir ${PROJECT_SOURCE_DIR}/scripts/lib/npm-paths.sh
    ${PROJECT_SOURCE_DIR}/scripts/deps/npm/package-lock.json)
set(STREVALIX_NODE_MODULES ${STREVALIX_NPM_DIR}/node_modules)
set(STREVALIX_VIEWER_JS ${STREVALIX_NODE_MODULES}/@scalar/api-reference/dist/browser/standalone.js)
if(NOT EXISTS ${STREVALIX_VIEWER_JS})
    message(FATAL_ERROR "no ${STREVALIX_VIEWER_JS}: run scripts/install-deps (npm packages)")
endif()
set_source_files_properties(${STREVALIX_MODULE_ROOT}/mgmt/mgmt/viewer_script.cpp PROPERTIES
    COMPILE_DEFINITIONS STREVALIX_VIEWER_JS="${STREVALIX_VIEWER_JS}"
    OBJECT_DEPENDS ${STREVALIX_VIEWER_JS})
