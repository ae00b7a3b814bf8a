# Included from the top level: the benchmarks are built only when asked for, so CI never needs them.
option(ORVEK_BUILD_BENCH "Build the benchmarks in bench/ (needs libbenchmark-dev)" OFF)
if(ORVEK_BUILD_BENCH)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR} ${CMAKE_BINARY_DIR}/bench)
endif()
