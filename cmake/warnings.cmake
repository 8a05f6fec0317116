# Our own targets compile with warnings on, and a warning fails the build
# (also a precompiled header that does not fit and would be silently skipped);
# call on each target we define.
#
# GCC 12, optimising, reports an out-of-bounds copy or read inside libstdc++
# whenever a single char is streamed into a Boost.Log record (`<< ']'`): it
# follows a one-byte append down a path the length check rules out (and, for
# a `std::string` replace, reports an overlapping copy the same way). Those
# bounds checks are off for that compiler's optimised builds;
# AddressSanitizer checks bounds in `make test` at run time. At -O3 it also
# reports overlapping copies inside `"text" + std::string` (GCC bug 105329);
# that check is off for those builds too.
set(LUMIVANE_GCC12_OPTIMISED "$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>,$<NOT:$<CONFIG:Debug>>>")
#
# A unity build compiles each source as an included file, where GCC reports
# every class built on a type of the source's anonymous namespace; in a
# source of its own that is what the namespace is for.
function(lumivane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Winvalid-pch
    "$<$<AND:$<CXX_COMPILER_ID:GNU>,$<BOOL:$<TARGET_PROPERTY:UNITY_BUILD>>>:-Wno-subobject-linkage>"
    "$<${LUMIVANE_GCC12_OPTIMISED}:-Wno-array-bounds;-Wno-stringop-overread;-Wno-stringop-overflow;-Wno-restrict>")
endfunction()
