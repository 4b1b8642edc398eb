# The pairing tests drive an independent SPAKE2 peer (Debian's python3-spake2).
target_compile_definitions(core_tests PRIVATE
    STREVALIX_SPAKE2_PEER="${CMAKE_CURRENT_SOURCE_DIR}/spake2_peer.py")
