veltra_add_test(NAME test_crypto SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_crypto.cpp LIBS veltra_wire)
