veltra_add_test(NAME test_logfile SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_logfile.cpp LIBS veltra_engine veltra_test_support)
