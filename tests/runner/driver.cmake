veltra_add_test(NAME test_driver SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_driver.cpp LIBS veltra_runner veltra_test_support)
