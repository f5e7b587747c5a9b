veltra_add_test(NAME test_minijson SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_minijson.cpp LIBS veltra_wire)
