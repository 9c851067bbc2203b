# keep_test_results(): gives every test of the calling folder a GoogleTest
# report, <build>/test-results/<test>.xml, so that the count at the end of
# `make test` counts each test case, not each program. A test that is no
# GoogleTest program ignores it. Call it last in each folder that adds tests.
function(keep_test_results)
    set(results ${PROJECT_BINARY_DIR}/test-results)
    # Wine maps the host's root to drive Z:.
    if(WIN32)
        set(results Z:${results})
    endif()
    get_property(tests DIRECTORY PROPERTY TESTS)
    foreach(test ${tests})
        set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "GTEST_OUTPUT=xml:${results}/${test}.xml")
    endforeach()
endfunction()
