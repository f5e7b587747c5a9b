veltra_add_test(NAME test_composition SOURCES ${CMAKE_CURRENT_LIST_DIR}/composition_test.cpp ${CMAKE_CURRENT_LIST_DIR}/outbox_rawdb.h
                LIBS veltra_engine veltra_test_support)
