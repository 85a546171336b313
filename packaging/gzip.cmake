# cmake -DINPUT=<file> -DOUTPUT=<file.gz> -P gzip.cmake
# Debian wants changelogs and manual pages at the highest compression, without a time stamp.
execute_process(COMMAND gzip -9 -n -c INPUT_FILE "${INPUT}" OUTPUT_FILE "${OUTPUT}"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip ${INPUT}: ${status}")
endif()
