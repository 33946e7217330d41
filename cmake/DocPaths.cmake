# cmake -DSOURCE=<the checkout> -DBINARY=<the build folder> -P DocPaths.cmake
#
# Fails when README.md or a page of docs/ names a path of the checkout or of
# the build that is not there, or a kestrilo-* program that the build does not
# make: a reader who follows the text must find what it names. Looked at: code
# spans, indented code lines and link targets. A path under build/ is looked
# for in the build folder; <placeholders> and * match any name. Folders that
# only a run makes (build/sandbox-*, build/browser-artifacts) are left out.

cmake_minimum_required(VERSION 3.25)

file(GLOB docs "${SOURCE}/docs/*.md")
list(PREPEND docs "${SOURCE}/README.md")
set(roots "\\.ci|scripts|core|app|platform|resources|tests|tools|bench|docs|cmake|build")
# Names of the same form that are folders the program makes, not programs.
set(not_programs kestrilo-runtime)
set(missing "")
set(checked 0)

foreach(doc IN LISTS docs)
  file(RELATIVE_PATH doc_name "${SOURCE}" "${doc}")
  get_filename_component(doc_folder "${doc}" DIRECTORY)
  file(READ "${doc}" text)
  # Semicolons and brackets would split or glue CMake's lists.
  string(REPLACE ";" " " text "${text}")
  string(REPLACE "[" "<" text "${text}")
  string(REPLACE "]" ">" text "${text}")

  set(words "")
  string(REGEX MATCHALL "`[^`]+`" spans "${text}")
  string(REGEX MATCHALL "\n    [^\n]+" lines "${text}")
  foreach(piece IN LISTS spans lines)
    string(REGEX MATCHALL "[^` \t\n\"'=]+" found "${piece}")
    list(APPEND words ${found})
  endforeach()
  # Link targets are relative to the page that holds them.
  string(REGEX MATCHALL ">\\([^) ]+\\)" links "${text}")
  foreach(link IN LISTS links)
    string(REGEX REPLACE "^>\\(([^)#]*).*" "\\1" target "${link}")
    if(target AND NOT target MATCHES "^[a-z]+:")
      file(RELATIVE_PATH target "${SOURCE}" "${doc_folder}/${target}")
      list(APPEND words "${target}")
    endif()
  endforeach()

  foreach(word IN LISTS words)
    string(REGEX REPLACE "^[(]+" "" word "${word}")
    string(REGEX REPLACE "[.,:)]+$" "" word "${word}")
    if(word MATCHES "\\.\\.\\.|…|\\$" OR word MATCHES "^build/(sandbox-|browser-artifacts)")
      continue()
    endif()
    if(word MATCHES "^(${roots})/")
      string(REGEX REPLACE "<[^>]*>" "*" pattern "${word}")
      if(pattern MATCHES "^build/")
        string(REGEX REPLACE "^build/" "${BINARY}/" pattern "${pattern}")
      else()
        set(pattern "${SOURCE}/${pattern}")
      endif()
      string(REGEX REPLACE "/$" "" pattern "${pattern}")
      # A component may be named without its extension (platform/DesktopChoice).
      file(GLOB hits LIST_DIRECTORIES true "${pattern}" "${pattern}.*")
    elseif(word MATCHES "^kestrilo-[a-z-]+$" AND NOT word IN_LIST not_programs)
      file(GLOB_RECURSE hits "${BINARY}/tools/${word}" "${BINARY}/tests/${word}" "${BINARY}/bench/${word}")
    else()
      continue()
    endif()
    math(EXPR checked "${checked} + 1")
    if(NOT hits)
      list(APPEND missing "${doc_name}: ${word}")
    endif()
  endforeach()
endforeach()

list(REMOVE_DUPLICATES missing)
message(STATUS "${checked} names of paths and programs looked for")
if(missing)
  list(JOIN missing "\n  " listed)
  message(FATAL_ERROR "named but not there:\n  ${listed}")
endif()
