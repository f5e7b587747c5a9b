veltra_add_test(NAME test_safestrtoint SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_safestrtoint.cpp LIBS veltra_wire)
