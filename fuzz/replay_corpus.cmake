# Replays a fuzz corpus once through a libFuzzer binary, deterministically:
#   cmake -DFUZZER=<binary> -DCORPUS=<dir> -DWORK=<scratch dir> -P replay_corpus.cmake
# The corpus is copied to WORK first, because libFuzzer may write into the
# corpus folder it is given and the checked-in one can be read-only.
foreach(var FUZZER CORPUS WORK)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "replay_corpus.cmake: -D${var}=... is required")
  endif()
endforeach()
if(NOT IS_DIRECTORY "${CORPUS}")
  message(FATAL_ERROR "replay_corpus.cmake: corpus folder ${CORPUS} does not exist")
endif()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/corpus" "${WORK}/artifacts")
file(GLOB inputs LIST_DIRECTORIES false "${CORPUS}/*")
list(LENGTH inputs count)
if(count EQUAL 0)
  message(FATAL_ERROR "replay_corpus.cmake: corpus folder ${CORPUS} is empty")
endif()
file(COPY ${inputs} DESTINATION "${WORK}/corpus"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# -runs=0 runs every input once and does no mutation; a crash input is saved
# under WORK instead of the current directory.
execute_process(
  COMMAND "${FUZZER}" -runs=0 "-artifact_prefix=${WORK}/artifacts/" "${WORK}/corpus"
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${rc}) on the corpus in ${CORPUS}:\n${output}")
endif()
message(STATUS "replayed ${count} corpus inputs through ${FUZZER}")
