veltra_add_test(NAME test_outbox SOURCES ${CMAKE_CURRENT_LIST_DIR}/outbox_test.cpp ${CMAKE_CURRENT_LIST_DIR}/outbox_rawdb.h
                LIBS veltra_engine)
