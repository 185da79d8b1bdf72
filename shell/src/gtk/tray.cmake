# The tray item (StatusNotifierItem over GDBus) and its tests.
target_sources(varnek_shell PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tray_sni.cpp)

set(_tray_tests ${CMAKE_CURRENT_LIST_DIR}/../../tests)
foreach(_t tray_pixels_test tray_sni_test tray_nobus_test)
  add_executable(${_t} ${_tray_tests}/${_t}.cpp)
  target_include_directories(${_t} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
  target_link_libraries(${_t} PRIVATE varnek_shell PkgConfig::GIO GTest::gtest GTest::gtest_main)
  varnek_warnings(${_t})
endforeach()

gtest_discover_tests(tray_pixels_test PROPERTIES LABELS unit)
# Our test watcher owns the one watcher name on the session bus: one such test at a time.
gtest_discover_tests(tray_sni_test PROPERTIES LABELS integration
                     RESOURCE_LOCK org.kde.StatusNotifierWatcher TIMEOUT 60)
gtest_discover_tests(tray_nobus_test PROPERTIES LABELS integration TIMEOUT 60
                     ENVIRONMENT "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/varnek-no-bus")

# The tray item's files keep the pinned clang-format style (.clang-format at the top).
find_program(VARNEK_CLANG_FORMAT clang-format-14)
if(VARNEK_CLANG_FORMAT AND EXISTS ${PROJECT_SOURCE_DIR}/.clang-format)
  add_test(NAME tray_format
           COMMAND ${VARNEK_CLANG_FORMAT} --dry-run --Werror
                   src/gtk/tray.hpp src/gtk/tray_sni.cpp include/varnek_shell/tray.hpp
                   tests/tray_pixels_test.cpp tests/tray_sni_test.cpp tests/tray_nobus_test.cpp
           WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/../..)
  set_tests_properties(tray_format PROPERTIES LABELS unit)
endif()
