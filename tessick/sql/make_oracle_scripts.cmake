cmake_minimum_required(VERSION 3.25)
# Writes the Oracle scripts into OUT_DIR, from the same schema and history as
# the SQL Server ones (make_scripts.cmake), for the Oracle provider, where the
# schema is its owner's: every script runs logged in as the owner, except the
# administrator's dba_prep_30.sql.
#   - crebas.sql, the install script of version 32: the guard, each file of
#     FILES, the steps of history/down_*.sql back from the current schema to
#     32, then the owner's grants to the server's role and the version;
#   - update_29_30.sql, update_30_31.sql, update_31_32.sql: the update's
#     guard, its step (oracle/up_29.sql, history/up_30.sql, history/up_31.sql),
#     the grants and the version;
#   - dba_prep_30.sql as it stands;
#   - into TEST_OUT (when given), crebas_29.sql, which only the tests install.
# A batch ends with a line holding only "/". Each batch of the SQL Server
# text names its objects dbo.NAME; it runs here as dynamic SQL in which the
# owner's name, as a quoted identifier, stands for dbo (inside quoted texts
# with its quotes doubled), so every object is made in and refers to the
# owner's schema whoever calls it.
#   cmake -DOUT_DIR=dir -DFILES="a.sql|b.sql" -DSCHEMA_DIR=dir -DPARTS=dir
#         [-DTEST_OUT=dir] -P make_oracle_scripts.cmake
string(REPLACE "|" ";" FILES "${FILES}")
set(current 39)
set(installed 32)

# The include expansion of the SQL Server history parts.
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

# One batch of SQL Server text as a batch that makes its objects in the
# owner's schema.
function(owned what text out)
  # The schema itself is the owner's, made with the owner.
  string(REPLACE "create schema if not exists dbo;\n" "" text "${text}")
  # The schema's name as a text, and as a namespace.
  string(REPLACE "'dbo'::regnamespace" "to_regnamespace(quote_ident(current_user))" text "${text}")
  string(REPLACE "table_schema = 'dbo'" "table_schema = current_user" text "${text}")
  string(REPLACE "'dbo." "'@@OWNER_TEXT@@." text "${text}")
  string(REPLACE "dbo." "@@OWNER@@." text "${text}")
  # Whatever else names dbo would name another schema than the owner's.
  string(REGEX REPLACE "--[^\n]*" "" code "${text}")
  string(REGEX MATCH "(^|[^A-Za-z0-9_])dbo([^A-Za-z0-9_]|$)" left "${code}")
  if(left)
    message(FATAL_ERROR "${what}: a name of schema dbo the owner's schema cannot stand for")
  endif()
  if(text MATCHES "\\$body\\$|@@OWNER@@@@|\n[ \t]*/[ \t\r]*\n")
    message(FATAL_ERROR "${what}: text that would end the batch early")
  endif()
  set(${out} "do $owned$
declare
    owner text := quote_ident(current_user);
begin
    execute replace(replace($body$
${text}
$body$, '@@OWNER_TEXT@@', replace(owner, '''', '''''')), '@@OWNER@@', owner);
end
$owned$;
/
" PARENT_SCOPE)
endfunction()

function(versioned file version out)
  file(READ "${file}" text)
  string(REPLACE "@VERSION@" "${version}" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(tail version out)
  versioned("${PARTS}/oracle/tail.sql" ${version} text)
  set(${out} "${text}/\n" PARENT_SCOPE)
endfunction()

function(write dir name text)
  # The provider reads scripts in the ANSI code page; the schema is kept ASCII.
  string(REGEX MATCH "[^\t\n\r -~]" wide "${text}")
  if(wide)
    message(FATAL_ERROR "${name} holds a character outside ASCII")
  endif()
  file(WRITE "${dir}/${name}.tmp" "${text}")
  file(COPY_FILE "${dir}/${name}.tmp" "${dir}/${name}" ONLY_IF_DIFFERENT)
  file(REMOVE "${dir}/${name}.tmp")
endfunction()

file(MAKE_DIRECTORY "${OUT_DIR}")

# The current schema, one batch per file.
set(schema "")
foreach(f IN LISTS FILES)
  file(READ "${f}" body)
  get_filename_component(name "${f}" NAME)
  owned(${name} "-- ${name}\n${body}" batch)
  string(APPEND schema "${batch}")
endforeach()

# An install script: the schema taken back from the current version, one
# step at a time down to the version; below 30 the Oracle steps follow.
function(install version out)
  versioned("${PARTS}/crebas_ms_head.sql" ${version} head)
  owned("install head" "${head}" text)
  string(APPEND text "${schema}")
  set(step ${current})
  while(step GREATER version)
    math(EXPR step "${step} - 1")
    if(step LESS 30)
      file(READ "${PARTS}/oracle/down_${step}.sql" down)
    else()
      file(READ "${PARTS}/history/down_${step}.sql" down)
    endif()
    owned(down_${step}.sql "${down}" batch)
    string(APPEND text "${batch}")
  endwhile()
  tail(${version} end)
  set(${out} "${text}${end}" PARENT_SCOPE)
endfunction()

install(${installed} text)
write("${OUT_DIR}" crebas.sql "${text}")
if(TEST_OUT)
  file(MAKE_DIRECTORY "${TEST_OUT}")
  install(29 text)
  write("${TEST_OUT}" crebas_29.sql "${text}")
endif()

file(READ "${PARTS}/oracle/dba_prep_30.sql" text)
write("${OUT_DIR}" dba_prep_30.sql "${text}")

foreach(from 29 30 31)
  math(EXPR to "${from} + 1")
  file(READ "${PARTS}/update_ms_head.sql" head)
  string(REPLACE "@FROM@" "${from}" head "${head}")
  string(REPLACE "@TO@" "${to}" head "${head}")
  owned("update head" "${head}" text)
  if(from EQUAL 29)
    file(READ "${PARTS}/oracle/up_29.sql" up)
  else()
    expand(up_${from}.sql up)
  endif()
  owned(up_${from}.sql "${up}" batch)
  tail(${to} end)
  write("${OUT_DIR}" update_${from}_${to}.sql "${text}${batch}${end}")
endforeach()
