# The log pane against a plain QPlainTextEdit, and the log file's writer against writing in
# the logging thread; also the resident memory after 100,000 lines.
veltra_add_bench(NAME bench_log SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_log.cpp LIBS veltra_ui)
