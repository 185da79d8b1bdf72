# The tray item (StatusNotifierItem over GDBus) and its tests.
target_sources(varnek_shell PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tray_sni.cpp)

set(_tray_tests ${CMAKE_CURRENT_LIST_DIR}/../../tests)
varnek_test(tray_pixels_test LABEL unit TIMEOUT 60
  SOURCES ${_tray_tests}/tray_pixels_test.cpp LIBRARIES varnek_shell PkgConfig::GIO)
# Our test watcher owns the one watcher name on the session bus: one such test at a time.
varnek_test(tray_sni_test LABEL integration TIMEOUT 60
  SOURCES ${_tray_tests}/tray_sni_test.cpp LIBRARIES varnek_shell PkgConfig::GIO
  PROPERTIES RESOURCE_LOCK org.kde.StatusNotifierWatcher)
varnek_test(tray_nobus_test LABEL integration TIMEOUT 60
  SOURCES ${_tray_tests}/tray_nobus_test.cpp LIBRARIES varnek_shell PkgConfig::GIO
  PROPERTIES ENVIRONMENT "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/varnek-no-bus")
foreach(_t tray_pixels_test tray_sni_test tray_nobus_test)
  target_include_directories(${_t} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
endforeach()
