veltra_add_test(NAME test_transmission SOURCES ${CMAKE_CURRENT_LIST_DIR}/transmission_test.cpp ${CMAKE_CURRENT_LIST_DIR}/outbox_rawdb.h
                LIBS veltra_engine veltra_test_support)
