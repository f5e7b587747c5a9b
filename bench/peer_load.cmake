# The NSL peer under load from thousands of clients and flooders. A plain program (no Google
# Benchmark): `bench_peer_load [--clients N] [--flooders N] [--seconds S] [--peer PROGRAM]`.
veltra_add_bench(NAME bench_peer_load SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer_load.cpp LIBS)
target_compile_definitions(bench_peer_load PRIVATE VELTRA_NSL_PEER="$<TARGET_FILE:veltra-nsl-peer>")
add_dependencies(bench_peer_load veltra-nsl-peer)
