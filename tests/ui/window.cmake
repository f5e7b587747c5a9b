veltra_add_test(NAME test_window SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_window.cpp LIBS veltra_ui veltra_test_support)
