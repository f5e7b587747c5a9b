veltra_add_bench(NAME bench_runner SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_runner.cpp LIBS veltra_runner veltra_test_support Qt6::Network)
