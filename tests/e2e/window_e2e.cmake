# The operator window (offscreen) against the real NSL peer program.
veltra_add_test(NAME test_e2e_window
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_e2e_window.cpp
    LIBS veltra_ui veltra_test_support)
target_compile_definitions(test_e2e_window PRIVATE VELTRA_NSL_PEER="$<TARGET_FILE:veltra-nsl-peer>")
add_dependencies(test_e2e_window veltra-nsl-peer)
