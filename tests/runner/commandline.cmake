veltra_add_test(NAME test_commandline SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_commandline.cpp LIBS veltra_runner veltra_test_support)
