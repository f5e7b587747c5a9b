veltra_add_test(NAME test_outboxview SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_outboxview.cpp LIBS veltra_ui veltra_test_support)
