# The monitor loop, its channel and its watcher; included by agent/CMakeLists.txt.
target_sources(corvast_edr PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/monitor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/watcher.cpp
)
if(LINUX)
  target_sources(corvast_edr PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/watch_roots_inotify.cpp
    ${CMAKE_CURRENT_LIST_DIR}/watch_scan_inotify.cpp
    ${CMAKE_CURRENT_LIST_DIR}/watch_table_inotify.cpp
    ${CMAKE_CURRENT_LIST_DIR}/watcher_inotify.cpp
  )
endif()
if(WIN32)
  target_sources(corvast_edr PRIVATE ${CMAKE_CURRENT_LIST_DIR}/watcher_windows.cpp)
endif()
if(NOT LINUX AND NOT WIN32)
  message(FATAL_ERROR "corvast_edr has no file-system watcher for ${CMAKE_SYSTEM_NAME}: "
          "src/monitor/ has one on inotify for Linux (watcher_inotify.cpp) and one on "
          "ReadDirectoryChangesW for Windows (watcher_windows.cpp) only")
endif()

if(NOT VARNEK_FUZZ AND LINUX)
  set(_monitor_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/monitor)

  # The channel and the loop's passes, without inotify, and the watch table fed with made-up
  # records.
  varnek_test(monitor_unit_tests LABEL unit TIMEOUT 60
    SOURCES ${_monitor_tests}/channel_test.cpp ${_monitor_tests}/passes_test.cpp
      ${_monitor_tests}/watch_table_test.cpp
    LIBRARIES corvast_edr varnek_test_support)
  target_include_directories(monitor_unit_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)

  # The watcher and the loop on real inotify, in fresh temporary folders.
  varnek_test(monitor_inotify_tests LABEL integration TIMEOUT 120
    SOURCES
      ${_monitor_tests}/watcher_test.cpp
      ${_monitor_tests}/loop_test.cpp
      ${_monitor_tests}/loop_watches_test.cpp
      ${_monitor_tests}/loop_roots_test.cpp
    LIBRARIES corvast_edr varnek_test_support)
  target_include_directories(monitor_inotify_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
endif()

# On Windows: the channel, and the watcher and the loop on real ReadDirectoryChangesW.
if(NOT VARNEK_FUZZ AND WIN32)
  varnek_test(monitor_windows_tests LABEL integration TIMEOUT 120
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/monitor/channel_test.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/windows/watcher_windows_test.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/windows/watch_paths_windows_test.cpp
    LIBRARIES corvast_edr varnek_test_support)
  target_include_directories(monitor_windows_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/windows)
endif()
