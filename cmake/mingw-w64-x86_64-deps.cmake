# The MinGW-w64 toolchain plus the prefix of the libraries that
# scripts/build-mingw-deps.sh builds for it (GoogleTest, pugixml, libexpat,
# libharu). The base file sets CMAKE_FIND_ROOT_PATH itself, so the prefix
# cannot be added with -D on the command line; it is appended here, after
# the base file has run.
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-x86_64.cmake)
get_filename_component(KEYFERRY_MINGW_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build-mingw/mingw-deps/prefix"
                       ABSOLUTE)
list(APPEND CMAKE_FIND_ROOT_PATH "${KEYFERRY_MINGW_DEPS}")
