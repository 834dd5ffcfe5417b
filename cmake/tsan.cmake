# BRIM_TSAN: a ThreadSanitizer build for the libraries whose tests exercise threads (the desktop
# core with its generation observer). Under it tests/ adds only those tests: no window, keyring,
# command runner or Node test runs there. scripts/tsan.supp holds the reports that come from
# libraries TSan cannot see into. Excludes BRIM_SANITIZE (the two runtimes cannot share a process).
option(BRIM_TSAN "Build with ThreadSanitizer (only the thread tests are added)" OFF)
if(BRIM_TSAN)
  if(BRIM_SANITIZE)
    message(FATAL_ERROR "BRIM_TSAN and BRIM_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
