veltra_add_bench(NAME bench_minijson SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_minijson.cpp LIBS veltra_wire)
