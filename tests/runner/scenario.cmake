veltra_add_test(NAME test_scenario SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_scenario.cpp LIBS veltra_runner veltra_test_support)
