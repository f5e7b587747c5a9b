# veltra-aes-run as a program against the real NSL peer program: exit codes, reports, replay.
veltra_add_test(NAME test_e2e_run
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_e2e_run.cpp
    LIBS veltra_engine veltra_test_support)
target_compile_definitions(test_e2e_run PRIVATE VELTRA_NSL_PEER="$<TARGET_FILE:veltra-nsl-peer>"
                                               VELTRA_AES_RUN="$<TARGET_FILE:veltra-aes-run>")
add_dependencies(test_e2e_run veltra-nsl-peer veltra-aes-run)
