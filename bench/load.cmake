# The load mode: one runner driving thousands of receivers against the NSL peer. A plain program
# (no Google Benchmark), bounded in time: `bench_load [--receivers N] [--rate R] [--seconds S] ...`.
veltra_add_bench(NAME bench_load SOURCES ${CMAKE_CURRENT_LIST_DIR}/load.cpp LIBS veltra_runner veltra_test_support SQLite::SQLite3 OpenSSL::Crypto)
target_compile_definitions(bench_load PRIVATE VELTRA_NSL_PEER="$<TARGET_FILE:veltra-nsl-peer>")
add_dependencies(bench_load veltra-nsl-peer)
