# Wire benchmark: framing a 30 KB GetParameterValuesResponse and parsing a
# GetParameterValues request, against Mini-XML's own save and load of the same
# documents (bench/run-wire.sh measures both with callgrind).
add_executable(wire_bench ${CMAKE_CURRENT_LIST_DIR}/wire_bench.cpp)
target_link_libraries(wire_bench PRIVATE cwmp_core)
