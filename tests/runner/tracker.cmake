veltra_add_test(NAME test_tracker SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tracker.cpp LIBS veltra_runner veltra_test_support)
