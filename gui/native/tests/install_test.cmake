# Installs the build into a scratch prefix and checks that every file lands where the
# desktop looks for it.
file(REMOVE_RECURSE ${STAGE})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${STAGE}/usr
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
set(expected
  usr/bin/VARNEK-EDR
  usr/share/applications/com.varnek.edr.desktop
  usr/share/icons/hicolor/32x32/apps/com.varnek.edr.png
  usr/share/icons/hicolor/128x128/apps/com.varnek.edr.png
  usr/share/icons/hicolor/256x256/apps/com.varnek.edr.png
  usr/share/icons/hicolor/512x512/apps/com.varnek.edr.png
  usr/share/icons/hicolor/scalable/apps/com.varnek.edr.svg)
foreach(file ${expected})
  if(NOT EXISTS ${STAGE}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
file(READ ${STAGE}/usr/share/applications/com.varnek.edr.desktop entry)
foreach(line "Name=VARNEK EDR" "Exec=VARNEK-EDR" "Icon=com.varnek.edr" "Type=Application")
  string(FIND "${entry}" "\n${line}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "desktop entry lacks ${line}")
  endif()
endforeach()
execute_process(COMMAND test -x ${STAGE}/usr/bin/VARNEK-EDR RESULT_VARIABLE not_executable)
if(not_executable)
  message(FATAL_ERROR "VARNEK-EDR is not executable")
endif()
file(REMOVE_RECURSE ${STAGE})
