# Shared compile settings for the project's own targets.

# Warnings (as errors with TOLK_WERROR) for a target of ours.
function(tolk_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${TOLK_WERROR}>:/WX>)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
      -Wno-sign-conversion $<$<BOOL:${TOLK_WERROR}>:-Werror>)
  endif()
endfunction()

# Sanitizers apply to everything built in this tree, so that instrumented and
# uninstrumented code never mix in one program.
if(TOLK_SANITIZE)
  add_compile_options(-fsanitize=${TOLK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TOLK_SANITIZE})
  # The vptr check is off: a program exports its instrumented copies of
  # libstdc++'s inline code (shared_ptr's control block), and JavaScriptCore
  # calls them on its own objects, whose type information the check cannot
  # see; the window program then aborted some seconds after it started.
  if(TOLK_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize=vptr)
  endif()
endif()

# The project's headers are included as "area/file.hpp" from src/.
set(TOLK_SOURCE_ROOT "${PROJECT_SOURCE_DIR}/src")

# Embeds FILE into the program as the byte range SYMBOL / SYMBOL_end.
# Uses the assembler's .incbin, which is fast for megabytes of data and works
# with GCC and mingw-w64 alike. Adds the generated source to TARGET.
function(tolk_embed_file target symbol file)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.S")
  # Windows symbols have no leading underscore on x86_64 either.
  if(WIN32)
    set(section ".section .rdata,\"dr\"")
    set(stack_note "")
  else()
    set(section ".section .rodata")
    # Without this note the linker takes the object to need an executable
    # stack and gives the whole program one.
    set(stack_note "    .section .note.GNU-stack,\"\",%progbits\n")
  endif()
  file(WRITE "${out}.in"
"    ${section}
    .global ${symbol}
    .global ${symbol}_end
    .balign 16
${symbol}:
    .incbin \"${file}\"
${symbol}_end:
    .byte 0
${stack_note}")
  configure_file("${out}.in" "${out}" COPYONLY)
  set_source_files_properties("${out}" PROPERTIES OBJECT_DEPENDS "${file}")
  target_sources(${target} PRIVATE "${out}")
endfunction()

# A Windows program or DLL that ships: after every link its debug information
# moves to <file>.debug beside it in the build tree, and the file itself keeps
# no debug sections and no symbol table, only a debug link (.gnu_debuglink:
# the debug file's name and checksum) by which gdb finds the debug file.
# A crash address turns into a place in the code with the debug file:
#   x86_64-w64-mingw32-addr2line -f -C -e tolk-updater.exe.debug <address>
# (the address as the program's image base plus the fault offset, which
# scripts/windows-crash-line.sh works out). Keep each shipped build's
# .debug files with its release: they fit only the files of the same build.
function(tolk_split_debug_info target)
  if(NOT WIN32)
    return()
  endif()
  set(file "$<TARGET_FILE:${target}>")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_OBJCOPY}" --only-keep-debug "${file}" "${file}.debug"
    COMMAND "${CMAKE_OBJCOPY}" --strip-all "--add-gnu-debuglink=${file}.debug" "${file}"
    COMMENT "Moving the debug information of $<TARGET_FILE_NAME:${target}> to $<TARGET_FILE_NAME:${target}>.debug"
    VERBATIM)
endfunction()
