# Refuses every include that climbs out of a folder ("../os/process.h", "results/../os/file.h") or
# names a file by its absolute path. A compiler finds a quoted include beside the file that holds
# it before it looks at any include root, so such an include would reach past the roots that hold
# the layer map; the build runs this over the product's sources and fails on the first such line.
#   cmake "-DFILES=a.cpp;b.h" [-DSTAMP=file touched when all pass] -P check_includes.cmake

set(failures "")
foreach(source IN LISTS FILES)
  file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"]")
      continue()
    endif()
    set(header "${CMAKE_MATCH_1}")
    if(header MATCHES "(^|[/\\\\])\\.\\.([/\\\\]|$)")
      string(APPEND failures "${source}: ${line}: an include may not climb out of its folder\n")
    elseif(header MATCHES "^([/\\\\]|[A-Za-z]:)")
      string(APPEND failures "${source}: ${line}: an include may not name an absolute path\n")
    endif()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "Includes past the layer map:\n${failures}")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
