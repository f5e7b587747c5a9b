# The window program itself: ended by a signal, it closes the outbox and removes its lock.
if(TARGET veltra-aes-simulator)
    veltra_add_test(NAME test_app_signals SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_app_signals.cpp LIBS Qt6::Core)
    target_compile_definitions(test_app_signals PRIVATE VELTRA_APP="$<TARGET_FILE:veltra-aes-simulator>")
    add_dependencies(test_app_signals veltra-aes-simulator)
endif()
