# The tests of the registry, the capture turn, the worker pool, the region
# change memory and vexa serve's lanes of workers, among them
# those that drive them from several threads, built natively under
# ThreadSanitizer in a build folder of their own.
add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wall -Wextra)
add_link_options(-fsanitize=thread)

add_subdirectory(${GOOGLETEST_DIR} googletest EXCLUDE_FROM_ALL)

add_subdirectory(src)

add_executable(registry_tsan_tests tests/native/registry_test.cpp tests/native/registry_threads_test.cpp
                                   tests/native/capture_turn_test.cpp tests/native/call_deadline_test.cpp
                                   tests/native/region_memory_test.cpp tests/native/lanes_test.cpp
                                   tools/cli/serve/lanes.cpp)
target_link_libraries(registry_tsan_tests vesperline_portable GTest::gtest_main)
target_include_directories(registry_tsan_tests PRIVATE tools/cli/serve)
add_test(NAME registry_tsan_tests COMMAND registry_tsan_tests)
set_tests_properties(registry_tsan_tests PROPERTIES TIMEOUT 120 ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1")
