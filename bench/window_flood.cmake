# The window under a flood of changes: the real program's parts in the real window, driven the
# way the end-to-end tests drive it (their support file), with real files and XTest keys.
if(VARNEK_GUI AND TARGET corvast_edr_gui_program AND TARGET corvast_edr_gui_backend)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(FLOOD_X11 REQUIRED IMPORTED_TARGET x11 xtst)
  find_package(PNG REQUIRED)
  find_package(GTest REQUIRED)
  set(_e2e_dir ${PROJECT_SOURCE_DIR}/gui/native/tests)
  add_executable(window_flood ${CMAKE_CURRENT_LIST_DIR}/window_flood.cpp ${_e2e_dir}/e2e_support.cpp)
  target_include_directories(window_flood PRIVATE ${_e2e_dir})
  target_compile_definitions(window_flood PRIVATE
    VARNEK_SCREENSHOT_DIR="${CMAKE_CURRENT_BINARY_DIR}/window_flood_screenshots")
  target_link_libraries(window_flood PRIVATE corvast_edr_gui_program corvast_edr_gui_backend
                                             varnek_test_support PkgConfig::FLOOD_X11 PNG::PNG
                                             GTest::gtest)
  varnek_warnings(window_flood)

endif()
