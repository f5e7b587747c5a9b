veltra_add_test(NAME test_scheduler SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_scheduler.cpp LIBS veltra_test_support)
