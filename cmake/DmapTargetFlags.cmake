# SPDX-License-Identifier: Apache-2.0
# The compile and link flags the project's own targets carry: warnings,
# exact float arithmetic and the sanitizers. They are set on each target
# rather than as directory-wide options, so a project that includes this
# one with add_subdirectory keeps its own flags, and the bit-exact code
# keeps these wherever it is built.

# Every target defined in dir and the directories below it.
function(dmap_targets_below dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    dmap_targets_below("${sub}" below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Gives every compiled target of this project its flags. Called once, at
# the end of the top-level list file, so that targets added anywhere in the
# tree get them without each having to ask.
function(dmap_apply_target_flags)
  # Exact float results: no contraction of multiply-add into FMA, whatever
  # the target; never -ffast-math.
  set(compile_options -Wall -Wextra -ffp-contract=off)
  if(DMAP_WERROR)
    list(APPEND compile_options -Werror)
  endif()
  # GCC 12 warns -Wrestrict inside libstdc++ for plain std::string sums
  # once they are inlined at -O3 (its bug 105329): the warning is about its
  # own headers, never our code, so it is left off there.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND
     CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12 AND
     CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(APPEND compile_options -Wno-restrict)
  endif()
  set(link_options)
  if(DMAP_SANITIZE)
    set(sanitizers "${DMAP_SANITIZE}")
    # GCC's undefined-behaviour set leaves out out-of-range float-to-integer
    # conversions, which user-controlled float pixels can reach.
    if(sanitizers MATCHES "undefined")
      string(APPEND sanitizers ",float-cast-overflow")
    endif()
    list(APPEND compile_options -fsanitize=${sanitizers}
         -fno-sanitize-recover=all -fno-omit-frame-pointer)
    list(APPEND link_options -fsanitize=${sanitizers})
  endif()
  # Coverage for libFuzzer in every target; the fuzz targets link its main.
  if(DMAP_BUILD_FUZZ)
    list(APPEND compile_options -fsanitize=fuzzer-no-link)
    list(APPEND link_options -fsanitize=fuzzer-no-link)
  endif()

  set(compiled STATIC_LIBRARY SHARED_LIBRARY MODULE_LIBRARY OBJECT_LIBRARY
      EXECUTABLE)
  set(linked SHARED_LIBRARY MODULE_LIBRARY EXECUTABLE)
  dmap_targets_below("${PROJECT_SOURCE_DIR}" targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type IN_LIST compiled)
      target_compile_options(${target} PRIVATE ${compile_options})
    endif()
    if(link_options AND type IN_LIST linked)
      target_link_options(${target} PRIVATE ${link_options})
    endif()
  endforeach()
endfunction()
