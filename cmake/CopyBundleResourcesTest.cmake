# cmake -DSCRIPT=<CopyBundleResources.cmake> -DWORK=<empty folder> -P CopyBundleResourcesTest.cmake
# The bundle's resource copy: an exact copy, and a second build with nothing
# changed touches no file of it.
cmake_minimum_required(VERSION 3.21)
set(source "${WORK}/source")
set(destination "${WORK}/bundle/Resources/wwwroot")
file(REMOVE_RECURSE "${WORK}")

function(copy)
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DSOURCE=${source}" "-DDESTINATION=${destination}" -P "${SCRIPT}"
                  RESULT_VARIABLE result ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the copy failed (${result}): ${error}")
  endif()
endfunction()

# Each file under `folder` with its inode, modification time and text.
function(listing folder out)
  file(GLOB_RECURSE entries RELATIVE "${folder}" LIST_DIRECTORIES true "${folder}/*")
  list(SORT entries)
  set(lines "")
  foreach(entry IN LISTS entries)
    if(IS_SYMLINK "${folder}/${entry}")
      list(APPEND lines "${entry} link")
    elseif(IS_DIRECTORY "${folder}/${entry}")
      list(APPEND lines "${entry}/")
    else()
      execute_process(COMMAND stat -c "%i %Y" "${folder}/${entry}" OUTPUT_VARIABLE stamp
                      OUTPUT_STRIP_TRAILING_WHITESPACE)
      file(READ "${folder}/${entry}" text)
      list(APPEND lines "${entry} ${stamp} ${text}")
    endif()
  endforeach()
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# The listing without inodes and times: what a reader of the folder sees.
function(contents folder out)
  listing("${folder}" lines)
  list(TRANSFORM lines REPLACE "^([^ ]+) [0-9]+ [0-9]+ " "\\1 ")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

function(expect_same what expected actual)
  if(NOT "${expected}" STREQUAL "${actual}")
    message(FATAL_ERROR "${what}:\n  expected: ${expected}\n  actual:   ${actual}")
  endif()
endfunction()

file(WRITE "${source}/index.html" "page")
file(WRITE "${source}/assets/app.js" "script")
file(WRITE "${source}/assets/photos/mouse.png" "photo")
copy()
contents("${source}" wanted)
contents("${destination}" copied)
expect_same("the first copy" "${wanted}" "${copied}")

# Nothing changed: the same files, not new ones of the same text. A hard
# link of each keeps its inode taken, so that a new file cannot get it again.
listing("${destination}" before)
file(MAKE_DIRECTORY "${WORK}/held")
file(GLOB_RECURSE files RELATIVE "${destination}" "${destination}/*")
foreach(entry IN LISTS files)
  string(MAKE_C_IDENTIFIER "${entry}" held)
  file(CREATE_LINK "${destination}/${entry}" "${WORK}/held/${held}")
endforeach()
copy()
listing("${destination}" after)
expect_same("a copy with nothing changed" "${before}" "${after}")

# A changed, a new and a removed file, a file that became a folder, and what
# only the copy held (a leftover, a link planted in it) all follow the source.
file(WRITE "${source}/assets/app.js" "script, changed")
file(WRITE "${source}/assets/new.js" "new")
file(REMOVE "${source}/index.html")
file(REMOVE "${source}/assets/photos/mouse.png")
file(WRITE "${source}/assets/photos/mouse.png/front.png" "a folder now")
file(WRITE "${destination}/leftover.txt" "old")
file(WRITE "${WORK}/elsewhere/kept.txt" "not the bundle's")
file(CREATE_LINK "${WORK}/elsewhere" "${destination}/assets/elsewhere" SYMBOLIC)
copy()
contents("${source}" wanted)
contents("${destination}" copied)
expect_same("the copy after changes" "${wanted}" "${copied}")
if(NOT EXISTS "${WORK}/elsewhere/kept.txt")
  message(FATAL_ERROR "the copy removed what a link in the bundle pointed at")
endif()

# Without a source the copy goes.
file(REMOVE_RECURSE "${source}")
copy()
if(EXISTS "${destination}")
  message(FATAL_ERROR "the copy of a source that is gone is still there")
endif()
