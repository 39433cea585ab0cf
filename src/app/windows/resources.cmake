# Resources of the Windows programs (icon, version block, manifest), linked
# into every program of src/app that exists. The updater is a GUI-subsystem
# program (no console); the browser host and the command line stay console
# programs.
# Included by src/app/CMakeLists.txt after the program targets.
set(_here "${CMAKE_CURRENT_LIST_DIR}")
set(_out "${CMAKE_BINARY_DIR}/src/app/windows")
set(TOLK_RC_ICON "${PROJECT_SOURCE_DIR}/resources/icons/tolk.ico")
set(TOLK_RC_MANIFEST "${_here}/tolk.manifest")
set(TOLK_RC_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
if(EXISTS "${TOLK_RC_ICON}")
  set(TOLK_RC_ICON_LINE "1 ICON \"${TOLK_RC_ICON}\"")
else()
  message(WARNING "The application icon ${TOLK_RC_ICON} is missing: the Windows programs get none")
  set(TOLK_RC_ICON_LINE "")
endif()
configure_file("${_here}/tolk.rc.in" "${_out}/tolk.rc" @ONLY)
set(_depends "${TOLK_RC_MANIFEST}")
if(EXISTS "${TOLK_RC_ICON}")
  list(APPEND _depends "${TOLK_RC_ICON}")
endif()
set_source_files_properties("${_out}/tolk.rc" PROPERTIES OBJECT_DEPENDS "${_depends}")

add_library(tolk_windows_resources OBJECT "${_out}/tolk.rc")

foreach(program tolk-updater tolk-updater-web tolk-updater-cli)
  if(TARGET ${program})
    target_link_libraries(${program} PRIVATE tolk_windows_resources)
  endif()
endforeach()
if(TARGET tolk-updater)
  set_target_properties(tolk-updater PROPERTIES WIN32_EXECUTABLE ON)
endif()
