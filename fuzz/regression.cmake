# Included from tests/CMakeLists.txt: the fuzz targets, each linked with a
# plain main() instead of libFuzzer, replay their seed corpora (and the
# fixtures found by fuzzing) as CTest tests, in every build that runs the tests.
# The classic interface's target (pyx.h):
add_executable(pyx_fuzz_classic_regression
    ${PROJECT_SOURCE_DIR}/fuzz/fuzz_classic.cpp
    ${PROJECT_SOURCE_DIR}/fuzz/regression_driver.cpp)
target_link_libraries(pyx_fuzz_classic_regression PRIVATE pyx ZLIB::ZLIB pyx_warnings)
set_target_properties(pyx_fuzz_classic_regression PROPERTIES CXX_STANDARD 17 CXX_EXTENSIONS OFF)
add_test(NAME FuzzRegression.SeedsAndFixtures
         COMMAND pyx_fuzz_classic_regression ${PROJECT_SOURCE_DIR}/fuzz/corpus
                 ${PROJECT_SOURCE_DIR}/tests/fixtures)
set_tests_properties(FuzzRegression.SeedsAndFixtures PROPERTIES TIMEOUT 600)

# The archive interface's target replays the same seeds and fixtures (both
# targets read the same input layout), through the same driver.
add_executable(pyx_fuzz_archive_api_regression
    ${PROJECT_SOURCE_DIR}/fuzz/fuzz_archive_api.cpp
    ${PROJECT_SOURCE_DIR}/fuzz/regression_driver.cpp)
target_link_libraries(pyx_fuzz_archive_api_regression PRIVATE pyx ZLIB::ZLIB pyx_warnings)
set_target_properties(pyx_fuzz_archive_api_regression PROPERTIES CXX_STANDARD 17 CXX_EXTENSIONS OFF)
add_test(NAME FuzzRegression.ArchiveInterface
         COMMAND pyx_fuzz_archive_api_regression ${PROJECT_SOURCE_DIR}/fuzz/corpus
                 ${PROJECT_SOURCE_DIR}/tests/fixtures)
set_tests_properties(FuzzRegression.ArchiveInterface PROPERTIES TIMEOUT 600)

# The forward reader's target replays the same seeds and fixtures.
add_executable(pyx_fuzz_forward_regression
    ${PROJECT_SOURCE_DIR}/fuzz/fuzz_forward.cpp
    ${PROJECT_SOURCE_DIR}/fuzz/regression_driver.cpp)
target_link_libraries(pyx_fuzz_forward_regression PRIVATE pyx pyx_warnings)
set_target_properties(pyx_fuzz_forward_regression PROPERTIES CXX_STANDARD 17 CXX_EXTENSIONS OFF)
add_test(NAME FuzzRegression.Forward
         COMMAND pyx_fuzz_forward_regression ${PROJECT_SOURCE_DIR}/fuzz/corpus
                 ${PROJECT_SOURCE_DIR}/tests/fixtures)
set_tests_properties(FuzzRegression.Forward PROPERTIES TIMEOUT 600)

# The codec target replays its own seeds the same way.  It reaches the
# library's internals, so it links the static test build of the library.
add_executable(pyx_fuzz_codec_regression
    ${PROJECT_SOURCE_DIR}/fuzz/fuzz_codec.cpp
    ${PROJECT_SOURCE_DIR}/fuzz/regression_driver.cpp)
target_include_directories(pyx_fuzz_codec_regression PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pyx_fuzz_codec_regression PRIVATE pyx_testlib pyx_warnings)
set_target_properties(pyx_fuzz_codec_regression PROPERTIES CXX_STANDARD 17 CXX_EXTENSIONS OFF)
add_test(NAME FuzzRegression.CodecSeeds
         COMMAND pyx_fuzz_codec_regression ${PROJECT_SOURCE_DIR}/fuzz/corpus-codec)
set_tests_properties(FuzzRegression.CodecSeeds PROPERTIES TIMEOUT 600)
