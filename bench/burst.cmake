veltra_add_bench(NAME bench_burst SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_burst.cpp LIBS veltra_engine)
