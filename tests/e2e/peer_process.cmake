# The NSL peer as a program. PeerProcess (tests/support) starts it; the engine's end-to-end tests
# and the soak benchmark use the same helper.
veltra_add_test(NAME test_peer_process
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_peer_process.cpp
    LIBS veltra_test_support)
target_compile_definitions(test_peer_process PRIVATE VELTRA_NSL_PEER="$<TARGET_FILE:veltra-nsl-peer>")
add_dependencies(test_peer_process veltra-nsl-peer)
