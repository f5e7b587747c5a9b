# Not a test: renders the window to a PNG for `make screenshot`.
add_executable(veltra-screenshot ${CMAKE_CURRENT_LIST_DIR}/Screenshot.cpp)
target_link_libraries(veltra-screenshot PRIVATE veltra_ui veltra_flags)
