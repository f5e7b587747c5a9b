veltra_add_test(NAME test_keyedit SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_keyedit.cpp LIBS veltra_ui)
