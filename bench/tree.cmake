# Parameter tree benchmark: build time and resident memory for the sample
# model and a generated 5,000-parameter model, and param_search per lookup.
# Run: <build>/bench/tree_bench
add_library(tree_bench_dev MODULE ${CMAKE_CURRENT_LIST_DIR}/tree_bench_dev.cpp)
target_include_directories(tree_bench_dev PRIVATE ${CMAKE_SOURCE_DIR})
add_executable(tree_bench ${CMAKE_CURRENT_LIST_DIR}/tree_bench.cpp)
target_link_libraries(tree_bench PRIVATE cwmp_core)
add_dependencies(tree_bench tree_bench_dev devsim)
target_compile_definitions(tree_bench PRIVATE
  TREE_BENCH_DEV="$<TARGET_FILE:tree_bench_dev>"
  TREE_BENCH_DEVSIM="$<TARGET_FILE:devsim>"
  TREE_BENCH_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
