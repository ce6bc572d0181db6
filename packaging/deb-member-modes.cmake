# Run by cpack once the package is made. The .deb is an ar archive whose
# member headers carry the modes those files had under cpack's umask; they
# are set to 0644, as dpkg-deb writes them, so that the package's bytes do
# not follow the umask. Header: name 16, date 12, owner 6, group 6, mode 8,
# size 10, magic 2; each member's data is padded to an even length.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE "${deb}" total)
  set(at 8)  # past "!<arch>\n"
  while(at LESS total)
    file(READ "${deb}" header OFFSET ${at} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 size)
    string(STRIP "${size}" size)
    math(EXPR mode_at "${at} + 40")
    execute_process(
      COMMAND sh -c "printf '100644  ' | dd of=\"$1\" bs=1 seek=$2 conv=notrunc status=none"
              sh "${deb}" ${mode_at}
      COMMAND_ERROR_IS_FATAL ANY)
    math(EXPR at "${at} + 60 + ${size} + ${size} % 2")
  endwhile()
endforeach()
