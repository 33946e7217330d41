# cmake -DSOURCE=<folder> -DDESTINATION=<folder> -P CopyBundleResources.cmake
# Makes DESTINATION an exact copy of SOURCE; without SOURCE, removes DESTINATION.
#
# A file already the same is left as it is, and only what SOURCE no longer
# holds is removed: a build with nothing changed (the run command's, while
# the program or a test serves the page from the bundle) takes no file away
# from under a reader, where clearing the folder first left the page without
# its scripts for a moment.
cmake_minimum_required(VERSION 3.21)
if(NOT IS_DIRECTORY "${SOURCE}")
  file(REMOVE_RECURSE "${DESTINATION}")
  return()
endif()
if(EXISTS "${DESTINATION}" AND NOT IS_DIRECTORY "${DESTINATION}")
  file(REMOVE "${DESTINATION}")
endif()
file(MAKE_DIRECTORY "${DESTINATION}")

file(GLOB_RECURSE wanted RELATIVE "${SOURCE}" LIST_DIRECTORIES true "${SOURCE}/*")
file(GLOB_RECURSE present RELATIVE "${DESTINATION}" LIST_DIRECTORIES true "${DESTINATION}/*")

# What is not in SOURCE, or is a folder where SOURCE has a file or the other
# way round, goes first.
foreach(entry IN LISTS present)
  set(target "${DESTINATION}/${entry}")
  if(NOT EXISTS "${target}" AND NOT IS_SYMLINK "${target}")
    continue()  # inside a folder removed above
  endif()
  set(source "${SOURCE}/${entry}")
  if(NOT entry IN_LIST wanted OR IS_SYMLINK "${target}")
    file(REMOVE_RECURSE "${target}")
  elseif(IS_DIRECTORY "${source}" AND NOT IS_DIRECTORY "${target}")
    file(REMOVE "${target}")
  elseif(NOT IS_DIRECTORY "${source}" AND IS_DIRECTORY "${target}")
    file(REMOVE_RECURSE "${target}")
  endif()
endforeach()

foreach(entry IN LISTS wanted)
  if(IS_DIRECTORY "${SOURCE}/${entry}")
    file(MAKE_DIRECTORY "${DESTINATION}/${entry}")
  endif()
endforeach()
# A changed file is written beside its place and moved over it, so that a
# reader finds the old one or the new one whole.
foreach(entry IN LISTS wanted)
  set(source "${SOURCE}/${entry}")
  set(target "${DESTINATION}/${entry}")
  if(IS_DIRECTORY "${source}")
    continue()
  endif()
  if(EXISTS "${target}")
    file(SHA256 "${source}" new)
    file(SHA256 "${target}" old)
    if(new STREQUAL old)
      continue()
    endif()
  endif()
  get_filename_component(folder "${target}" DIRECTORY)
  get_filename_component(name "${target}" NAME)
  file(COPY_FILE "${source}" "${folder}/.${name}.copying")
  file(RENAME "${folder}/.${name}.copying" "${target}")
endforeach()
