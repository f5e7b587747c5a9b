veltra_add_test(NAME test_sharedoutbox SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_sharedoutbox.cpp
                LIBS veltra_engine veltra_test_support)
