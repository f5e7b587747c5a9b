veltra_add_bench(NAME bench_runner SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_runner.cpp LIBS veltra_runner Qt6::Network)
