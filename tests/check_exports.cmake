# Checks the dynamic symbol table of the shared library: exactly the
# sixteen tervin_* entry points are defined, and no exit-time destructor
# registration (__cxa_atexit) is imported. Nothing of the unit tests' build
# (namespace tervin::test_only) may be in the library at all, nor the
# functions that only tests call, which the link drops (--gc-sections).
# The expected names are the functions that the public header declares: a
# line that starts with a return type and then a tervin_ name and "(".
file(STRINGS ${HEADER} declarations REGEX "^[a-z_0-9]+( [a-z_0-9]+)* \\*?tervin_[a-z_0-9]+\\(")
set(expected)
foreach(line ${declarations})
  string(REGEX MATCH "tervin_[a-z_0-9]+\\(" name "${line}")
  string(REPLACE "(" "" name "${name}")
  list(APPEND expected ${name})
endforeach()
list(LENGTH expected declared)
if(NOT declared EQUAL 16)
  message(FATAL_ERROR "${HEADER} declares ${declared} tervin_* functions, not sixteen: ${expected}")
endif()

execute_process(COMMAND ${NM} -D --defined-only ${LIB} OUTPUT_VARIABLE defined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${defined}")
set(names)
foreach(line ${lines})
  string(REGEX REPLACE "^.* " "" name "${line}")
  # Linker-made version nodes are not symbols of ours.
  if(NOT name MATCHES "^(_init|_fini)$")
    list(APPEND names ${name})
  endif()
endforeach()
list(SORT names)
list(SORT expected)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ.\n expected: ${expected}\n found:    ${names}")
endif()

execute_process(COMMAND ${NM} -D --undefined-only ${LIB} OUTPUT_VARIABLE undefined)
if(undefined MATCHES "__cxa_atexit")
  message(FATAL_ERROR "the library registers an exit-time destructor (__cxa_atexit)")
endif()
execute_process(COMMAND ${NM} -C ${LIB} OUTPUT_VARIABLE all_symbols ERROR_QUIET)
if(NOT all_symbols MATCHES "tervin::")
  message(FATAL_ERROR "${LIB} has no symbol table to check (stripped?)")
endif()
if(all_symbols MATCHES "tervin::test_only::")
  message(FATAL_ERROR "the library holds code of the unit tests' build (tervin::test_only)")
endif()
# Called by tests alone; the library itself goes through other forms
# (the buffer-filling spool_dir and spool_file_path, the writer's own). A
# sanitized build is never shipped, and its instrumentation keeps sections
# alive that the link would drop, so only an unsanitized library is held
# to this.
if(SANITIZED)
  message(STATUS "16 tervin_* symbols exported, no __cxa_atexit imported, no test-only code (${SANITIZED}: unused functions not checked)")
  return()
endif()
set(test_only_functions
  "tervin::append_spool_timestamp(" "tervin::append_json_string(" "tervin::append_double("
  "tervin::JsonObject::find(" "tervin::JsonValue::array(" "tervin::operator==(tervin::JsonView"
  "tervin::spool_dir[abi:cxx11]()" "tervin::spool_file_path[abi:cxx11](")
foreach(function ${test_only_functions})
  string(FIND "${all_symbols}" "${function}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the library holds ${function}...), which only tests call")
  endif()
endforeach()
message(STATUS "16 tervin_* symbols exported, no __cxa_atexit imported, no test-only code")
