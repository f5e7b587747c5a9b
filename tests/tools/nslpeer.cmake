veltra_add_test(NAME test_nslpeer SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_nslpeer.cpp LIBS veltra_nslpeer)
