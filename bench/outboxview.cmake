# The outbox view following 100,000 rows, against a model that inserts one row per event behind
# a QSortFilterProxyModel; the largest single run that holds up the loop on either side.
veltra_add_bench(NAME bench_outboxview SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_outboxview.cpp LIBS veltra_ui)
