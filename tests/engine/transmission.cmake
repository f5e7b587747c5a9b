veltra_add_test(NAME test_transmission SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_transmission.cpp
                LIBS veltra_engine veltra_test_support)
