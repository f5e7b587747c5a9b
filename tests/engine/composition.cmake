veltra_add_test(NAME test_composition SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_composition.cpp
                LIBS veltra_engine veltra_test_support)
