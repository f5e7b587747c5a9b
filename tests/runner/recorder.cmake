veltra_add_test(NAME test_recorder SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_recorder.cpp LIBS veltra_runner veltra_test_support)
