# The epoll event dispatcher that veltra-aes-run and the NSL peer run on: timers, sockets, posted
# events, interrupt.
veltra_add_test(NAME test_dispatcher SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_dispatcher.cpp LIBS veltra_wire Qt6::Network)
