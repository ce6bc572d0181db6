# Fails unless the manual's .Os line and the top entry of debian/changelog
# name the project's version. The changelog's upstream part is what counts:
# an epoch, a Debian revision and the suffixes a rebuild, a non-maintainer
# upload, a stable update or a backport append (+b1, +nmu1, +deb12u1,
# ~bpo12+1) change no source the version describes.
#
#   cmake -DVERSION=1.3.1 -DMANUAL=bytedump.1 -DCHANGELOG=debian/changelog
#         -P check_versions.cmake
file(STRINGS "${MANUAL}" manual_os REGEX "^\\.Os ")
if(NOT manual_os STREQUAL ".Os bytedump ${VERSION}")
  message(FATAL_ERROR "${MANUAL} says \"${manual_os}\", not \".Os bytedump ${VERSION}\"")
endif()
file(STRINGS "${CHANGELOG}" top LIMIT_COUNT 1)
if(NOT top MATCHES "^bytedump \\(([^)]+)\\) ")
  message(FATAL_ERROR "${CHANGELOG} starts with no entry of bytedump: \"${top}\"")
endif()
set(version "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^[0-9]+:" "" upstream "${version}")
string(REGEX REPLACE "-[^-]*$" "" upstream "${upstream}")
string(REGEX REPLACE "[+~].*$" "" upstream "${upstream}")
if(NOT upstream STREQUAL VERSION)
  message(FATAL_ERROR "${CHANGELOG} names ${upstream} (${version}), not ${VERSION}")
endif()
message(STATUS "bytedump.1 and debian/changelog (${version}) name ${VERSION}")
