# GoogleTest and GoogleMock for the cross build, compiled from Debian's
# sources in /usr/src/googletest with the cross compiler. The targets carry
# the names that find_package(GTest) gives on Linux.
include_guard(GLOBAL)

set(TOLK_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest sources (Debian: googletest)")
set(_gtest "${TOLK_GTEST_SOURCE_DIR}/googletest")
set(_gmock "${TOLK_GTEST_SOURCE_DIR}/googlemock")
if(NOT EXISTS "${_gtest}/src/gtest-all.cc" OR NOT EXISTS "${_gmock}/src/gmock-all.cc")
  message(FATAL_ERROR "GoogleTest sources not found in ${TOLK_GTEST_SOURCE_DIR} (Debian package googletest)")
endif()

add_library(tolk_cross_gtest STATIC "${_gtest}/src/gtest-all.cc")
target_include_directories(tolk_cross_gtest SYSTEM PUBLIC "${_gtest}/include" PRIVATE "${_gtest}")
target_link_libraries(tolk_cross_gtest PUBLIC Threads::Threads)

add_library(tolk_cross_gmock STATIC "${_gmock}/src/gmock-all.cc")
target_include_directories(tolk_cross_gmock SYSTEM PUBLIC "${_gmock}/include" PRIVATE "${_gmock}")
target_link_libraries(tolk_cross_gmock PUBLIC tolk_cross_gtest)

add_library(tolk_cross_gtest_main STATIC "${_gtest}/src/gtest_main.cc")
target_link_libraries(tolk_cross_gtest_main PUBLIC tolk_cross_gtest)

add_library(GTest::gtest ALIAS tolk_cross_gtest)
add_library(GTest::gmock ALIAS tolk_cross_gmock)
add_library(GTest::gtest_main ALIAS tolk_cross_gtest_main)
add_library(GTest::gmock_main ALIAS tolk_cross_gtest_main)
set(GTest_FOUND TRUE)
