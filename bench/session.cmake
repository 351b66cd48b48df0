# Session benchmark: the baseline process for the idle-memory comparison
# (bench/session_bench.py runs it next to cwmpd).
add_executable(session_baseline ${CMAKE_CURRENT_LIST_DIR}/session_baseline.cpp)
# Keep every shared library of cwmpd loaded even though the baseline calls
# almost nothing of them.
target_link_options(session_baseline PRIVATE -Wl,--no-as-needed)
target_link_libraries(session_baseline PRIVATE cwmp_core)
