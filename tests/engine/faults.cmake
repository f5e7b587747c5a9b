veltra_add_test(NAME test_faults SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_faults.cpp LIBS veltra_test_support)
veltra_add_test(NAME test_faults_epoll SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_faults.cpp LIBS veltra_test_support)
target_compile_definitions(test_faults_epoll PRIVATE VELTRA_TEST_EPOLL)
