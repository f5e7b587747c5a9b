veltra_add_test(NAME test_linebuffer SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_linebuffer.cpp LIBS veltra_wire)
