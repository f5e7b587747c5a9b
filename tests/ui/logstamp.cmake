veltra_add_test(NAME test_logstamp SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_logstamp.cpp LIBS veltra_ui)
