veltra_add_test(NAME test_reports SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_reports.cpp LIBS veltra_runner veltra_test_support)
