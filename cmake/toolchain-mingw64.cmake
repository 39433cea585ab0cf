# 64-bit Windows with Debian's mingw-w64, posix-threads variant (std::thread,
# std::mutex and friends need it).
# Programs are run through Wine (see TolkWindowsDeps.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TOLK_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TOLK_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOLK_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TOLK_MINGW_PREFIX}-windres)
set(CMAKE_ASM_COMPILER ${TOLK_MINGW_PREFIX}-gcc-posix)
set(CMAKE_OBJCOPY ${TOLK_MINGW_PREFIX}-objcopy)

# Only the mingw sysroot is searched for libraries, headers and packages; the
# build machine's /usr/include and /usr/lib never leak into the Windows build.
set(CMAKE_FIND_ROOT_PATH /usr/${TOLK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The GCC, libstdc++ and winpthread runtimes are linked in statically, so
# every program and DLL runs on a bare Windows (or Wine) without the mingw
# runtime DLLs next to it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Windows 10 API level (for GetTempPath2W's declaration and the like; what
# may be missing at run time is looked up at run time).
# -g: everything is compiled with debug information, so that an address from
# a crash can be turned into a place in the code; the shipped programs carry
# none of it (tolk_split_debug_info in TolkCommon.cmake moves it out).
set(CMAKE_C_FLAGS_INIT "-g -D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DUNICODE -D_UNICODE")
# GCC 12 at -O3 reports std::optional<std::shared_ptr> members as "maybe
# uninitialized" where they are not; that warning stays visible but does not
# fail the build.
set(CMAKE_CXX_FLAGS_INIT "-g -D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DUNICODE -D_UNICODE -Wno-error=maybe-uninitialized")


# The Windows stand-ins for the Linux packages (nlohmann_json is found before
# the project's own include of this file, so it is hooked in right after
# project()).
set(CMAKE_PROJECT_tolk-updater_INCLUDE "${CMAKE_CURRENT_LIST_DIR}/TolkWindowsDeps.cmake")
