# The library's own code takes nothing from the heap and throws nothing: no
# exception may cross an exported call or the reader's start routine, and the
# exchange runs on fixed buffers. Checked on the symbols the library's objects
# leave for the linker to find.
#   cmake -DNM=<nm> -DLIB=<libkestrova_core.a> -P no_heap_no_throw.cmake
execute_process(COMMAND ${NM} -C --undefined-only ${LIB}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(found "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^ *U +" "" name "${line}")
  if(name MATCHES "^(malloc|calloc|realloc|free|strdup|_strdup)$"
     OR name MATCHES "^operator (new|delete)"
     OR name MATCHES "^__cxa_(throw|allocate_exception|rethrow|begin_catch)$"
     OR name MATCHES "^std::__throw_"
     OR name MATCHES "^_Unwind_(Resume|RaiseException)$")
    list(APPEND found "${name}")
  endif()
endforeach()
if(found)
  list(REMOVE_DUPLICATES found)
  list(JOIN found "\n  " shown)
  message(FATAL_ERROR "the library's code allocates or throws through:\n  ${shown}")
endif()
message(STATUS "no allocation and no throw among the symbols ${LIB} uses")
