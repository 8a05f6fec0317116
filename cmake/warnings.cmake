# Our own targets compile with warnings on; call on each target we define.
function(lumivane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()
