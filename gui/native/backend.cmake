# The back end without a window: state, the six commands, the monitoring task, the router.
find_package(nlohmann_json 3.11 REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)

add_library(corvast_edr_gui_backend STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/event_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/router.cpp
)
if(WIN32)
  target_sources(corvast_edr_gui_backend PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/log_file_windows.cpp)
else()
  target_sources(corvast_edr_gui_backend PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/log_file_posix.cpp)
endif()
target_include_directories(corvast_edr_gui_backend PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(corvast_edr_gui_backend
  PUBLIC corvast_edr nlohmann_json::nlohmann_json Threads::Threads)
# Only the shell's header-only types are used here.
if(TARGET varnek_shell)
  target_link_libraries(corvast_edr_gui_backend PUBLIC varnek_shell)
else()
  target_include_directories(corvast_edr_gui_backend PUBLIC ${PROJECT_SOURCE_DIR}/shell/include)
endif()
varnek_warnings(corvast_edr_gui_backend)

function(corvast_edr_gui_backend_test name label)
  add_executable(${name} ${CMAKE_CURRENT_LIST_DIR}/tests/${name}.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests)
  target_link_libraries(${name} PRIVATE corvast_edr_gui_backend GTest::gtest_main)
  varnek_warnings(${name})
  gtest_discover_tests(${name} PROPERTIES LABELS ${label} ${ARGN})
endfunction()

corvast_edr_gui_backend_test(router_test unit)
corvast_edr_gui_backend_test(commands_monitoring_test integration TIMEOUT 120)
# Its cases look at inodes and POSIX modes.
if(NOT WIN32)
  corvast_edr_gui_backend_test(commands_test unit)
endif()

