# Puts the installer's files into one folder and writes the NSIS lists that
# go with them. Run at build time:
#   cmake -DSTAGE=<folder> -DLIST=<stage-list.cmake> [-DSIGN=<command>] -P stage.cmake
# With SIGN, the staged programs (.exe) are signed by running the command
# with the file as its last argument.
# LIST sets `files` (each "source|name inside the install folder"),
# `optional_files` (the same, copied only when the source exists at build
# time, such as a DLL that the program's build puts beside it) and
# `setup_files` ("source|name": programs that Setup itself runs, staged in
# STAGE/setup, signed too, not installed).
# The folder is made anew each time, so a file that left the list does not
# stay in the installer. The lists, in STAGE:
#   install-files.nsh     SetOutPath and File lines
#   uninstall-files.nsh   a Delete line per file
#   uninstall-folders.nsh an RMDir line per sub-folder, deepest first
#   file-names.nsh        `!insertmacro TOLK_EACH_FILE "<name>"` per file,
#                         for checks that the includer defines
#   staged-size.nsh       TOLK_STAGED_BYTES, the files' size in bytes
cmake_minimum_required(VERSION 3.25)
include("${LIST}")
file(REMOVE_RECURSE "${STAGE}/files" "${STAGE}/setup")

function(sign file)
  if(SIGN)
    separate_arguments(sign_command UNIX_COMMAND "${SIGN}")
    execute_process(COMMAND ${sign_command} "${file}" RESULT_VARIABLE signed)
    if(NOT signed EQUAL 0)
      message(FATAL_ERROR "signing ${file} failed: ${signed}")
    endif()
  endif()
endfunction()

foreach(entry IN LISTS setup_files)
  string(REPLACE "|" ";" pair "${entry}")
  list(GET pair 0 source)
  list(GET pair 1 name)
  file(MAKE_DIRECTORY "${STAGE}/setup")
  file(COPY_FILE "${source}" "${STAGE}/setup/${name}")
  sign("${STAGE}/setup/${name}")
endforeach()

set(install_lines "")
set(uninstall_lines "")
set(name_lines "")
set(folders "")
set(staged_bytes 0)
foreach(entry IN LISTS files optional_files)
  string(REPLACE "|" ";" pair "${entry}")
  list(GET pair 0 source)
  list(GET pair 1 name)
  if(NOT EXISTS "${source}")
    if(entry IN_LIST files)
      message(FATAL_ERROR "installer file missing: ${source}")
    endif()
    continue()
  endif()
  get_filename_component(folder "${name}" DIRECTORY)
  file(MAKE_DIRECTORY "${STAGE}/files/${folder}")
  file(COPY_FILE "${source}" "${STAGE}/files/${name}")
  if(name MATCHES "\\.exe$")
    sign("${STAGE}/files/${name}")
  endif()
  string(REPLACE "/" "\\" windows_name "${name}")
  if(folder)
    string(REPLACE "/" "\\" windows_folder "\\${folder}")
  else()
    set(windows_folder "")
  endif()
  if(NOT DEFINED out_path OR NOT out_path STREQUAL windows_folder)
    list(APPEND install_lines "SetOutPath \"$INSTDIR${windows_folder}\"")
    set(out_path "${windows_folder}")
  endif()
  list(APPEND install_lines "File \"${STAGE}/files/${name}\"")
  list(APPEND uninstall_lines "Delete \"$INSTDIR\\${windows_name}\"")
  list(APPEND name_lines "!insertmacro TOLK_EACH_FILE \"${windows_name}\"")
  file(SIZE "${STAGE}/files/${name}" bytes)
  math(EXPR staged_bytes "${staged_bytes} + ${bytes}")
  if(folder AND NOT folder IN_LIST folders)
    list(APPEND folders "${folder}")
  endif()
endforeach()
# Sub-folders go after their files, deepest first, and only when empty.
set(folder_lines "")
list(SORT folders ORDER DESCENDING)
foreach(folder IN LISTS folders)
  string(REPLACE "/" "\\" windows_folder "${folder}")
  list(APPEND folder_lines "RMDir \"$INSTDIR\\${windows_folder}\"")
endforeach()

foreach(list install uninstall folder name)
  string(REPLACE ";" "\n" ${list}_text "${${list}_lines}")
endforeach()
file(WRITE "${STAGE}/install-files.nsh" "${install_text}\n")
file(WRITE "${STAGE}/uninstall-files.nsh" "${uninstall_text}\n")
file(WRITE "${STAGE}/uninstall-folders.nsh" "${folder_text}\n")
file(WRITE "${STAGE}/file-names.nsh" "${name_text}\n")
file(WRITE "${STAGE}/staged-size.nsh" "!define TOLK_STAGED_BYTES ${staged_bytes}\n")
