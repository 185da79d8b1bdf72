# The program VARNEK-EDR: the application context (manifest, grants, icon, embedded page),
# start-up and exit, install rules, and the end-to-end tests in the real window.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VARNEK_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(GTest REQUIRED)
find_program(VARNEK_NPM npm REQUIRED)

include(${PROJECT_SOURCE_DIR}/tools/tools.cmake)

set(VARNEK_GUI_DIR ${PROJECT_SOURCE_DIR}/gui)
set(VARNEK_PROGRAM_GEN ${CMAKE_CURRENT_BINARY_DIR}/program_generated)
file(MAKE_DIRECTORY ${VARNEK_PROGRAM_GEN})

# The main window's grants, from capabilities/main.json, as a list of constants.
set(capability_file ${CMAKE_CURRENT_SOURCE_DIR}/capabilities/main.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${capability_file})
file(READ ${capability_file} capability_json)
string(JSON window_count LENGTH "${capability_json}" windows)
if(NOT window_count EQUAL 1)
  message(FATAL_ERROR "${capability_file}: expected exactly one window")
endif()
string(JSON window_label GET "${capability_json}" windows 0)
string(JSON group_count LENGTH "${capability_json}" commands)
set(grant_lines "")
set(grant_total 0)
math(EXPR last_group "${group_count} - 1")
foreach(g RANGE ${last_group})
  string(JSON group MEMBER "${capability_json}" commands ${g})
  string(JSON command_count LENGTH "${capability_json}" commands ${group})
  math(EXPR last_command "${command_count} - 1")
  foreach(c RANGE ${last_command})
    string(JSON command GET "${capability_json}" commands ${group} ${c})
    if(NOT "${group}|${command}" MATCHES "^[a-z_]+\\|[a-z_]+$")
      message(FATAL_ERROR "${capability_file}: bad command name ${group}|${command}")
    endif()
    string(APPEND grant_lines "    \"plugin:${group}|${command}\",\n")
    math(EXPR grant_total "${grant_total} + 1")
  endforeach()
endforeach()
file(CONFIGURE OUTPUT ${VARNEK_PROGRAM_GEN}/main_window_grants.inc CONTENT
"// Generated from capabilities/main.json. Do not edit.
inline constexpr std::string_view kMainWindowLabel = \"${window_label}\";
inline constexpr std::array<std::string_view, ${grant_total}> kMainWindowCommands = {
${grant_lines}};
")

# APP_ICON_RGBA, decoded from the 32-pixel icon.
set(icon_32 ${CMAKE_CURRENT_SOURCE_DIR}/icons/32x32.png)
add_custom_command(
  OUTPUT ${VARNEK_PROGRAM_GEN}/app_icon.cpp
  COMMAND decode-icon ${icon_32} ${VARNEK_PROGRAM_GEN}/app_icon.cpp
  DEPENDS decode-icon ${icon_32}
  COMMENT "Decoding the program icon"
  VERBATIM)

# The page: `npm run build` into the build tree (so build trees do not share one output
# folder), then every file of it into the embedded-file table. `npm ci` is install-deps's job.
set(VARNEK_PAGE_DIST ${CMAKE_CURRENT_BINARY_DIR}/dist)
file(GLOB_RECURSE page_sources CONFIGURE_DEPENDS ${VARNEK_GUI_DIR}/src/*)
set(page_inputs ${page_sources} ${VARNEK_GUI_DIR}/index.html ${VARNEK_GUI_DIR}/vite.config.js
                ${VARNEK_GUI_DIR}/package.json ${VARNEK_GUI_DIR}/package-lock.json)
add_custom_command(
  OUTPUT ${VARNEK_PROGRAM_GEN}/page.stamp
  COMMAND ${VARNEK_NPM} run --silent build -- --outDir ${VARNEK_PAGE_DIST} --emptyOutDir
          --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${VARNEK_PROGRAM_GEN}/page.stamp
  WORKING_DIRECTORY ${VARNEK_GUI_DIR}
  DEPENDS ${page_inputs}
  COMMENT "Building the page (npm run build)"
  VERBATIM)
set(VARNEK_INJECTED_SCRIPTS ${VARNEK_PROGRAM_GEN}/injected_script.js)
add_custom_command(
  OUTPUT ${VARNEK_INJECTED_SCRIPTS}
  COMMAND print-injected-script ${VARNEK_INJECTED_SCRIPTS}
  DEPENDS print-injected-script
  COMMENT "Writing out the shell's injected script"
  VERBATIM)
add_custom_command(
  OUTPUT ${VARNEK_PROGRAM_GEN}/asset_table.cpp
  COMMAND embed-assets ${VARNEK_PAGE_DIST} ${VARNEK_PROGRAM_GEN}/asset_table.cpp ${VARNEK_INJECTED_SCRIPTS}
  DEPENDS embed-assets ${VARNEK_PROGRAM_GEN}/page.stamp ${VARNEK_INJECTED_SCRIPTS}
  COMMENT "Embedding the page's files"
  VERBATIM)

# Everything of the program but its entry point, so the end-to-end tests run the same parts.
add_library(corvast_edr_gui_program STATIC
  src/context.cpp
  src/startup_sequence.cpp
  ${VARNEK_PROGRAM_GEN}/app_icon.cpp
  ${VARNEK_PROGRAM_GEN}/asset_table.cpp)
target_include_directories(corvast_edr_gui_program PUBLIC src PRIVATE ${VARNEK_PROGRAM_GEN})
target_link_libraries(corvast_edr_gui_program PUBLIC varnek_shell corvast_edr_gui_backend
                                                     nlohmann_json::nlohmann_json
                                              PRIVATE PkgConfig::VARNEK_GLIB)
varnek_warnings(corvast_edr_gui_program)

varnek_test(corvast_edr_gui_program_test LABEL unit TIMEOUT 60
  SOURCES
    tests/context_test.cpp
    tests/asset_table_test.cpp
    tests/startup_test.cpp
  LIBRARIES corvast_edr_gui_program varnek_tools varnek_test_support PkgConfig::VARNEK_BROTLIDEC)
target_compile_definitions(corvast_edr_gui_program_test PRIVATE
  VARNEK_PAGE_DIST="${VARNEK_PAGE_DIST}"
  VARNEK_CAPABILITY_FILE="${capability_file}"
  VARNEK_ICON_32="${icon_32}")

# The executable. The shell and the start-up layer exist for Linux only.
if(NOT LINUX)
  message(FATAL_ERROR "no start-up platform layer for ${CMAKE_SYSTEM_NAME} yet")
endif()
target_sources(corvast_edr_gui_program PRIVATE src/startup_linux.cpp)

add_executable(VARNEK-EDR src/main.cpp)
target_link_libraries(VARNEK-EDR PRIVATE corvast_edr_gui_program corvast_edr_gui_backend)
varnek_warnings(VARNEK-EDR)

# `cmake --install`: the program, its desktop entry, and its icons in the hicolor theme.
include(GNUInstallDirs)
install(TARGETS VARNEK-EDR RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES com.varnek.edr.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
set(hicolor ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
foreach(pair "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256" "icon.png;512x512")
  list(GET pair 0 file)
  list(GET pair 1 size)
  install(FILES icons/${file} DESTINATION ${hicolor}/${size}/apps RENAME com.varnek.edr.png)
endforeach()
install(FILES icons/icon.svg DESTINATION ${hicolor}/scalable/apps RENAME com.varnek.edr.svg)

# The install rules, run into a scratch folder.
varnek_test(program_install LABEL unit TIMEOUT 60
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
          -DSTAGE=${CMAKE_CURRENT_BINARY_DIR}/install-test
          -P ${CMAKE_CURRENT_SOURCE_DIR}/tests/install_test.cmake)

# End-to-end: the real page in the real web view, and the real executable, each test on an
# X display of its own (Xvfb) under the run's session bus (dbus-run-session).
pkg_check_modules(VARNEK_X11 REQUIRED IMPORTED_TARGET x11 xtst)
find_program(VARNEK_XVFB Xvfb REQUIRED)
set(VARNEK_SCREENSHOT_DIR ${CMAKE_CURRENT_BINARY_DIR}/screenshots)
varnek_test(corvast_edr_gui_e2e_test LABEL integration TIMEOUT 180
  SOURCES
    tests/e2e_support.cpp
    tests/e2e_page_test.cpp
    tests/e2e_program_test.cpp
    tests/e2e_window_test.cpp
  LIBRARIES corvast_edr_gui_program corvast_edr_gui_backend varnek_test_support
            PkgConfig::VARNEK_X11 PNG::PNG)
target_compile_definitions(corvast_edr_gui_e2e_test PRIVATE
  VARNEK_PROGRAM="$<TARGET_FILE:VARNEK-EDR>"
  VARNEK_SCREENSHOT_DIR="${VARNEK_SCREENSHOT_DIR}")
add_dependencies(corvast_edr_gui_e2e_test VARNEK-EDR)
