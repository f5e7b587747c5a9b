# Soak run of the link engine against the real NSL peer program. A plain program (no Google
# Benchmark): `bench_soak [COUNT] [--burst N] [--encrypted]`, COUNT 10000 by default.
veltra_add_bench(NAME bench_soak
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/soak.cpp
            ${PROJECT_SOURCE_DIR}/tests/support/PeerProcess.cpp ${PROJECT_SOURCE_DIR}/tests/support/PeerProcess.h
    LIBS veltra_engine)
target_include_directories(bench_soak PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_compile_definitions(bench_soak PRIVATE VELTRA_NSL_PEER="$<TARGET_FILE:veltra-nsl-peer>")
add_dependencies(bench_soak veltra-nsl-peer)
