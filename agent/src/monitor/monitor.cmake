# The monitor loop, its channel and its watcher; included by agent/CMakeLists.txt.
target_sources(corvast_edr PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/monitor.cpp
)
if(WIN32)
  target_sources(corvast_edr PRIVATE ${CMAKE_CURRENT_LIST_DIR}/watcher_windows.cpp)
endif()
if(LINUX)
  target_sources(corvast_edr PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/watch_scan.cpp
    ${CMAKE_CURRENT_LIST_DIR}/watch_table.cpp
    ${CMAKE_CURRENT_LIST_DIR}/watcher_inotify.cpp
  )
endif()

if(NOT VARNEK_FUZZ AND NOT WIN32)
  set(_monitor_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/monitor)

  # The channel and the loop's passes, without inotify, and the watch table fed with made-up
  # records.
  add_executable(monitor_unit_tests ${_monitor_tests}/channel_test.cpp ${_monitor_tests}/passes_test.cpp
    ${_monitor_tests}/watch_table_test.cpp)
  target_include_directories(monitor_unit_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(monitor_unit_tests PRIVATE corvast_edr GTest::gtest_main)
  varnek_warnings(monitor_unit_tests)
  gtest_discover_tests(monitor_unit_tests PROPERTIES LABELS unit)

  # The watcher and the loop on real inotify, in fresh temporary folders.
  add_executable(monitor_inotify_tests
    ${_monitor_tests}/watcher_test.cpp
    ${_monitor_tests}/loop_test.cpp
    ${_monitor_tests}/loop_watches_test.cpp
  )
  target_include_directories(monitor_inotify_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(monitor_inotify_tests PRIVATE corvast_edr GTest::gtest_main)
  varnek_warnings(monitor_inotify_tests)
  gtest_discover_tests(monitor_inotify_tests PROPERTIES LABELS integration TIMEOUT 120)

  # The monitor's files keep the pinned clang-format style too.
  find_program(VARNEK_CLANG_FORMAT clang-format-14)
  if(VARNEK_CLANG_FORMAT)
    add_test(NAME monitor_format
             COMMAND ${VARNEK_CLANG_FORMAT} --dry-run --Werror
                     src/monitor/channel.hpp src/monitor/loop.hpp src/monitor/monitor.cpp
                     src/monitor/watch_scan.cpp src/monitor/watch_table.cpp
                     src/monitor/watch_table.hpp src/monitor/watch_text.hpp
                     src/monitor/watcher.hpp
                     src/monitor/watcher_inotify.cpp src/monitor/watcher_windows.cpp
                     tests/monitor/channel_test.cpp tests/windows/watcher_windows_test.cpp
                     tests/monitor/loop_fixture.hpp tests/monitor/loop_test.cpp
                     tests/monitor/loop_watches_test.cpp tests/monitor/passes_test.cpp
                     tests/monitor/watch_table_test.cpp
                     tests/monitor/test_support.hpp tests/monitor/watcher_test.cpp
                     ../bench/monitor_load.cpp ../bench/monitor_watch.cpp
             WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(monitor_format PROPERTIES LABELS unit)
  endif()
endif()

# On Windows: the channel, and the watcher and the loop on real ReadDirectoryChangesW, under wine.
if(WIN32)
  add_executable(monitor_windows_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/monitor/channel_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/windows/watcher_windows_test.cpp)
  target_include_directories(monitor_windows_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/windows)
  target_link_libraries(monitor_windows_tests PRIVATE corvast_edr GTest::gtest_main)
  varnek_warnings(monitor_windows_tests)
  gtest_discover_tests(monitor_windows_tests PROPERTIES LABELS integration TIMEOUT 120)
endif()
