veltra_add_test(NAME test_link SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_link.cpp LIBS veltra_test_support)
veltra_add_test(NAME test_link_epoll SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_link.cpp LIBS veltra_test_support)
target_compile_definitions(test_link_epoll PRIVATE VELTRA_TEST_EPOLL)
