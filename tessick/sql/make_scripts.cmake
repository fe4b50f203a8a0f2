cmake_minimum_required(VERSION 3.25)
# Writes the SQL Server scripts into the folder of OUT:
#   - OUT (crebas_ms.sql), the install script of the current schema: the
#     guard, each file of FILES (in the order given) as one batch, then the tail;
#   - crebas_ms_NN.sql for the older versions the installer can install: the
#     same, then the steps of history/down_*.sql that take the current schema
#     back to that version, newest first;
#   - update_ms_NN_MM.sql: the update's guard, history/up_NN.sql, the tail;
#   - into TEST_OUT (when given), crebas_ms_NN.sql of the versions only the
#     tests install (the installer installs none of them), made as above;
# every batch ends with a GO line. A line
#   -- include: FILE from "START" to "END"
# of a history part stands for the text of the schema file FILE (in
# SCHEMA_DIR) from the line that begins with START up to the one that begins
# with END (an empty START: the file's beginning; an empty END: its end).
#   cmake -DOUT=crebas_ms.sql -DFILES="a.sql|b.sql" -DSCHEMA_DIR=dir -DPARTS=dir [-DTEST_OUT=dir] -P make_scripts.cmake
string(REPLACE "|" ";" FILES "${FILES}")
set(current 39)
set(installable 38 37 34 32)
set(test_only 31 30)
set(first_update 30)

function(expand part out)
  file(READ "${PARTS}/history/${part}" text)
  while(TRUE)
    string(REGEX MATCH "-- include: ([^ \n]+) from \"([^\"]*)\" to \"([^\"]*)\"\n" line "${text}")
    if(NOT line)
      break()
    endif()
    set(name "${CMAKE_MATCH_1}")
    set(start "${CMAKE_MATCH_2}")
    set(end "${CMAKE_MATCH_3}")
    file(READ "${SCHEMA_DIR}/${name}" source)
    set(from 0)
    if(NOT start STREQUAL "")
      string(FIND "${source}" "\n${start}" from)
      if(from LESS 0)
        message(FATAL_ERROR "${part}: no line \"${start}\" in ${name}")
      endif()
      math(EXPR from "${from} + 1")
    endif()
    string(SUBSTRING "${source}" ${from} -1 rest)
    if(NOT end STREQUAL "")
      string(FIND "${rest}" "\n${end}" to)
      if(to LESS 0)
        message(FATAL_ERROR "${part}: no line \"${end}\" after \"${start}\" in ${name}")
      endif()
      math(EXPR to "${to} + 1")
      string(SUBSTRING "${rest}" 0 ${to} rest)
    endif()
    string(REPLACE "${line}" "${rest}\n" text "${text}")
  endwhile()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(versioned part version out)
  file(READ "${PARTS}/${part}" text)
  string(REPLACE "@VERSION@" "${version}" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(write name text)
  if(ARGC GREATER 2)
    set(dir "${ARGV2}")
  endif()
  # The provider reads scripts in the ANSI code page; the schema is kept ASCII.
  string(REGEX MATCH "[^\t\n\r -~]" wide "${text}")
  if(wide)
    message(FATAL_ERROR "${name} holds a character outside ASCII")
  endif()
  file(WRITE "${dir}/${name}.tmp" "${text}")
  file(COPY_FILE "${dir}/${name}.tmp" "${dir}/${name}" ONLY_IF_DIFFERENT)
  file(REMOVE "${dir}/${name}.tmp")
endfunction()

get_filename_component(dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")

set(schema "")
foreach(f IN LISTS FILES)
  file(READ "${f}" body)
  get_filename_component(name "${f}" NAME)
  string(APPEND schema "-- ${name}\n${body}\nGO\n")
endforeach()

if(TEST_OUT)
  file(MAKE_DIRECTORY "${TEST_OUT}")
else()
  set(test_only "")
endif()
foreach(version ${current} ${installable} ${test_only})
  versioned(crebas_ms_head.sql ${version} text)
  string(APPEND text "GO\n${schema}")
  # Back from the current schema, one version at a time.
  set(step ${current})
  while(step GREATER version)
    math(EXPR step "${step} - 1")
    file(READ "${PARTS}/history/down_${step}.sql" down)
    string(APPEND text "${down}GO\n")
  endwhile()
  versioned(crebas_ms_tail.sql ${version} tail)
  string(APPEND text "${tail}GO\n")
  if(version EQUAL current)
    write(crebas_ms.sql "${text}")
  elseif(version IN_LIST test_only)
    write(crebas_ms_${version}.sql "${text}" "${TEST_OUT}")
  else()
    write(crebas_ms_${version}.sql "${text}")
  endif()
endforeach()

set(from ${first_update})
while(from LESS current)
  math(EXPR to "${from} + 1")
  file(READ "${PARTS}/update_ms_head.sql" text)
  string(REPLACE "@FROM@" "${from}" text "${text}")
  string(REPLACE "@TO@" "${to}" text "${text}")
  expand(up_${from}.sql up)
  versioned(crebas_ms_tail.sql ${to} tail)
  string(APPEND text "GO\n${up}GO\n${tail}GO\n")
  write(update_ms_${from}_${to}.sql "${text}")
  set(from ${to})
endwhile()
