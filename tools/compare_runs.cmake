# Runs the host program twice and fails when the transcripts (readable or JSON) differ.
foreach(run 1 2)
  # Capture files to fixed names: by default each run writes them to a folder of its own, named in the transcript.
  execute_process(COMMAND ${PROGRAM} --all --json ${WORK}/stable-${run}.jsonl
                          --capture usb=${WORK}/stable-usb.pcap,air=${WORK}/stable-air.pcap,ndis=${WORK}/stable-ndis.pcap
                  OUTPUT_FILE ${WORK}/stable-${run}.txt RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "run ${run} exited with ${result}")
  endif()
endforeach()
foreach(form txt jsonl)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/stable-1.${form} ${WORK}/stable-2.${form}
                  RESULT_VARIABLE differ)
  if(differ)
    message(FATAL_ERROR "the two runs' transcripts differ: diff ${WORK}/stable-1.${form} ${WORK}/stable-2.${form}")
  endif()
endforeach()
