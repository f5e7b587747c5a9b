# The load mode against the real NSL peer: a small load in this process, and a child process with
# a low open-file limit for the descriptor shortage.
veltra_add_test(NAME test_load SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_load.cpp LIBS veltra_runner veltra_test_support)
target_compile_definitions(test_load PRIVATE VELTRA_NSL_PEER="$<TARGET_FILE:veltra-nsl-peer>")
add_dependencies(test_load veltra-nsl-peer)
