veltra_add_test(NAME test_volume SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_volume.cpp LIBS veltra_test_support)
