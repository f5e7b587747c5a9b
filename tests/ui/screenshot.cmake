# Not a test: renders the window and the outbox view to PNGs for `make screenshot`.
add_executable(veltra-screenshot ${CMAKE_CURRENT_LIST_DIR}/Screenshot.cpp)
target_link_libraries(veltra-screenshot PRIVATE veltra_ui veltra_test_support veltra_flags)
