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
if(WIN32)
  # Only the shell's header-only types are used here; the shell itself is not built.
  target_include_directories(corvast_edr_gui_backend PUBLIC ${PROJECT_SOURCE_DIR}/shell/include)
else()
  target_link_libraries(corvast_edr_gui_backend PUBLIC varnek_shell)
endif()
varnek_warnings(corvast_edr_gui_backend)

set(_backend_tests ${CMAKE_CURRENT_LIST_DIR}/tests)
set(_backend_test_names router_test commands_monitoring_test)
# Their cases look at inodes, POSIX modes and owners.
if(NOT WIN32)
  varnek_test(commands_test LABEL unit TIMEOUT 60
    SOURCES ${_backend_tests}/commands_test.cpp LIBRARIES corvast_edr_gui_backend)
  varnek_test(commands_data_folder_test LABEL unit TIMEOUT 60
    SOURCES ${_backend_tests}/commands_data_folder_test.cpp LIBRARIES corvast_edr_gui_backend)
  list(APPEND _backend_test_names commands_test commands_data_folder_test)
endif()
varnek_test(router_test LABEL unit TIMEOUT 60
  SOURCES ${_backend_tests}/router_test.cpp LIBRARIES corvast_edr_gui_backend)
varnek_test(commands_monitoring_test LABEL integration TIMEOUT 120
  SOURCES ${_backend_tests}/commands_monitoring_test.cpp LIBRARIES corvast_edr_gui_backend)
foreach(_t ${_backend_test_names})
  target_include_directories(${_t} PRIVATE ${_backend_tests})
  target_link_libraries(${_t} PRIVATE varnek_test_support)
endforeach()
