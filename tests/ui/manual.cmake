veltra_add_test(NAME test_manual SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_manual.cpp LIBS veltra_ui)
