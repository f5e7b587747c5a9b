# A load run with --outbox FILE against the real NSL peer: every receiver's rows in the file; a
# window's outbox or another database refused untouched.
veltra_add_test(NAME test_loadoutbox SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_loadoutbox.cpp
                LIBS veltra_runner veltra_test_support)
target_compile_definitions(test_loadoutbox PRIVATE VELTRA_NSL_PEER="$<TARGET_FILE:veltra-nsl-peer>")
add_dependencies(test_loadoutbox veltra-nsl-peer)
