veltra_add_test(NAME test_link SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_link.cpp LIBS veltra_test_support)
