# Fails if a program registers destructors to run when a thread ends: with
# MinGW's emulated thread_local, those destructors run on memory already
# freed, and the thread's end faults now and then. Run as
#   cmake -DNM=... -DPROGRAMS="a.exe;b.exe" -P no_thread_exit_destructors.cmake
foreach(program IN LISTS PROGRAMS)
  execute_process(COMMAND ${NM} ${program} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot list the symbols of ${program}")
  endif()
  if(symbols MATCHES "__cxa_thread_atexit")
    message(FATAL_ERROR "${program} has a thread_local object with a destructor, which faults at a thread's end")
  endif()
endforeach()
