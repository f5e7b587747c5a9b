veltra_add_test(NAME test_keyfile SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_keyfile.cpp LIBS veltra_runner veltra_test_support)
