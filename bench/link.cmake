veltra_add_bench(NAME bench_link SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_link.cpp LIBS veltra_engine OpenSSL::Crypto)
