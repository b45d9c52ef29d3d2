# Fails when a source of a layer includes one of ours by any other form than
# "layer/name.hpp" from src/. A relative include ("../store/store.hpp", or a
# name beside the file) would be found next to the including file and slip
# past the layer's include root.
#   cmake -DSTAMP=<file> -DSOURCES=<a;b;...> -P check_include_form.cmake
set(bad "")
foreach(source IN LISTS SOURCES)
  file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" name "${line}")
    if(NOT name MATCHES "^[a-z_]+/[a-z0-9_]+\\.hpp$")
      string(APPEND bad "\n  ${source}: #include \"${name}\"")
    endif()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "Include our headers as \"layer/name.hpp\":${bad}")
endif()
file(TOUCH "${STAMP}")
