# The link engine against the real NSL peer program.
veltra_add_test(NAME test_e2e_link
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_e2e_link.cpp
    LIBS veltra_engine veltra_test_support)
target_compile_definitions(test_e2e_link PRIVATE VELTRA_NSL_PEER="$<TARGET_FILE:veltra-nsl-peer>")
add_dependencies(test_e2e_link veltra-nsl-peer)
