veltra_add_test(NAME test_datetime SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_datetime.cpp LIBS veltra_wire)
