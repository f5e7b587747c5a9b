veltra_add_bench(NAME bench_crypto SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_crypto.cpp LIBS veltra_wire OpenSSL::Crypto)
