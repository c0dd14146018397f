# cmake -DOBJDUMP=<objdump> -DFILE=<exe or dll> -P CheckImports.cmake
#
# Fails if FILE imports a mingw runtime DLL. What we ship links libstdc++,
# libgcc and winpthreads statically and must need nothing but system DLLs.

execute_process(COMMAND ${OBJDUMP} -p ${FILE}
  OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${FILE} failed (${rc})")
endif()

string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${dump}")
set(imports)
foreach(line IN LISTS lines)
  string(REPLACE "DLL Name: " "" dll "${line}")
  string(STRIP "${dll}" dll)
  list(APPEND imports "${dll}")
endforeach()
list(JOIN imports ", " shown)
message(STATUS "${FILE} imports: ${shown}")

set(bad)
foreach(dll IN LISTS imports)
  string(TOLOWER "${dll}" lower)
  if(lower MATCHES "^lib" OR lower MATCHES "stdc\\+\\+|gcc|winpthread|mingw")
    list(APPEND bad "${dll}")
  endif()
endforeach()
if(bad)
  list(JOIN bad ", " shown_bad)
  message(FATAL_ERROR "${FILE} needs runtime DLLs that are not part of Windows: ${shown_bad}")
endif()
