# The build's map: each library's include root lets through what ARCHITECTURE.md's "May use"
# column allows and refuses the rest. Run by ctest:
#   cmake -DCOMPILER=... -DLAYERS=<build>/layers -DWORK=<scratch folder> -P check_layers.cmake
# Each case compiles one include against one library's root; a refused one must fail for want of
# the header, not for anything else.

set(cases
  # library  header                      seen
  "report    measure/records.h           YES"
  "report    measure/loudness_profile.h  YES"
  "report    measure/block_histogram.h   YES"
  "report    util/utf8.h                 YES"
  "report    measure/measure.h           NO"
  "report    os/process.h                NO"
  "report    run/live_status.h           NO"
  "measure   os/process.h                YES"
  "measure   report/values.h             NO"
  "measure   run/coordinator.h           NO"
  "os        util/paths.h                YES"
  "os        measure/records.h           NO"
  "util      os/file.h                   NO"
  "run       report/targets.h            YES"
  "run       measure/measure.h           YES"
)

file(MAKE_DIRECTORY "${WORK}")
set(failures "")
foreach(case IN LISTS cases)
  string(REGEX REPLACE " +" ";" fields "${case}")
  list(GET fields 0 library)
  list(GET fields 1 header)
  list(GET fields 2 seen)
  string(MAKE_C_IDENTIFIER "${library}_${header}" probe)
  file(WRITE "${WORK}/${probe}.cpp" "#include \"${header}\"\n")
  execute_process(
    COMMAND "${COMPILER}" -std=c++20 -fsyntax-only -I "${LAYERS}/${library}" "${WORK}/${probe}.cpp"
    RESULT_VARIABLE status ERROR_VARIABLE errors OUTPUT_QUIET)
  if(seen STREQUAL "YES" AND NOT status EQUAL 0)
    string(APPEND failures "${library} cannot include ${header}:\n${errors}\n")
  elseif(seen STREQUAL "NO")
    if(status EQUAL 0)
      string(APPEND failures "${library} can include ${header}, which it may not use\n")
    elseif(NOT errors MATCHES "No such file")
      string(APPEND failures "${library} including ${header} failed for another reason:\n${errors}\n")
    endif()
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
