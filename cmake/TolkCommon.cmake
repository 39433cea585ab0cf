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
