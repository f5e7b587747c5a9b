veltra_add_test(NAME test_merge SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_merge.cpp LIBS veltra_runner veltra_test_support)
