veltra_add_test(NAME test_codepage SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_codepage.cpp LIBS veltra_wire)
