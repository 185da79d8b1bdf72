# The monitor's peer comparison: the watching program, the load it is measured under, and
# monitor_vs_inotifywait.sh, which runs both against inotifywait.
add_executable(monitor_watch ${CMAKE_CURRENT_LIST_DIR}/monitor_watch.cpp)
target_link_libraries(monitor_watch PRIVATE corvast_edr)
varnek_warnings(monitor_watch)

find_package(Threads REQUIRED)
add_executable(monitor_load ${CMAKE_CURRENT_LIST_DIR}/monitor_load.cpp)
target_link_libraries(monitor_load PRIVATE Threads::Threads)
varnek_warnings(monitor_load)
