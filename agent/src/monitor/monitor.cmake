# The monitor loop, its channel and its watcher; included by agent/CMakeLists.txt.
target_sources(corvast_edr PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/monitor.cpp
)
if(LINUX)
  target_sources(corvast_edr PRIVATE ${CMAKE_CURRENT_LIST_DIR}/watcher_inotify.cpp)
endif()

set(_monitor_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/monitor)

# The channel and the loop's passes, without inotify.
add_executable(monitor_unit_tests ${_monitor_tests}/channel_test.cpp ${_monitor_tests}/passes_test.cpp)
target_include_directories(monitor_unit_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(monitor_unit_tests PRIVATE corvast_edr GTest::gtest_main)
varnek_warnings(monitor_unit_tests)
gtest_discover_tests(monitor_unit_tests PROPERTIES LABELS unit)

# The watcher and the loop on real inotify, in fresh temporary folders.
add_executable(monitor_inotify_tests
  ${_monitor_tests}/watcher_test.cpp
  ${_monitor_tests}/loop_test.cpp
)
target_include_directories(monitor_inotify_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(monitor_inotify_tests PRIVATE corvast_edr GTest::gtest_main)
varnek_warnings(monitor_inotify_tests)
gtest_discover_tests(monitor_inotify_tests PROPERTIES LABELS integration TIMEOUT 120)
