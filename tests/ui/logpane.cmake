veltra_add_test(NAME test_logpane SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_logpane.cpp LIBS veltra_ui)
