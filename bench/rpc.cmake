# Parameter RPC benchmark: GetParameterValues against the device-call floor,
# and one SetParameterValues of ten values for callgrind (bench/rpc_bench.py).
add_executable(rpc_bench ${CMAKE_CURRENT_LIST_DIR}/rpc_bench.cpp)
target_link_libraries(rpc_bench PRIVATE cwmp_core)
