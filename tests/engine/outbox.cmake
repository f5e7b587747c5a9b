veltra_add_test(NAME test_outbox SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_outbox.cpp
                LIBS veltra_engine veltra_test_support)
