veltra_add_test(NAME test_crypto SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_crypto.cpp LIBS veltra_wire)
