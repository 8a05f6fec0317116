# Our own targets compile with warnings on, and a warning fails the build
# (also a precompiled header that does not fit and would be silently skipped);
# call on each target we define.
function(lumivane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Winvalid-pch)
endfunction()
