# The link's socket on its receive side, on Qt's event dispatcher (the window's program) and on the
# EpollDispatcher, where it reads its descriptor itself (the runner, the peer).
veltra_add_test(NAME test_wsocket SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_wsocket.cpp LIBS veltra_test_support)
veltra_add_test(NAME test_wsocket_epoll SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_wsocket.cpp LIBS veltra_test_support)
target_compile_definitions(test_wsocket_epoll PRIVATE VELTRA_TEST_EPOLL)
