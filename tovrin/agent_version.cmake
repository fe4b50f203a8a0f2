# velix_agent_version(TARGET VERSION): TARGET is an agent program of VERSION
# ("8.8.15891.0"): GetAgentVersion answers it (a definition of the program's
# own that takes the place of the library's default), and its resource
# section holds version information of it beside the tray program.
function(velix_agent_version target version)
  string(REPLACE "." ";" parts ${version})
  list(GET parts 0 major)
  list(GET parts 1 minor)
  list(GET parts 2 build)
  list(GET parts 3 revision)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_version)
  file(MAKE_DIRECTORY ${dir}/resources)
  # VS_FIXEDFILEINFO: signature, structure version, file and product
  # versions, flag mask, flags, OS (NT Windows32), type (application).
  math(EXPR ms "(${major} << 16) | ${minor}")
  math(EXPR ls "(${build} << 16) | ${revision}")
  set(words 4277077181 65536 ${ms} ${ls} ${ms} ${ls} 63 0 262148 1 0 0 0)
  set(hex "")
  foreach(word ${words})
    foreach(shift 0 8 16 24)
      math(EXPR byte "(${word} >> ${shift}) & 255" OUTPUT_FORMAT HEXADECIMAL)
      string(SUBSTRING "${byte}" 2 -1 digits)
      string(LENGTH "${digits}" length)
      if(length EQUAL 1)
        set(digits "0${digits}")
      endif()
      string(APPEND hex "${digits}")
    endforeach()
  endforeach()
  set(bin ${dir}/resources/VERSION_1.bin)
  set(hexfile ${dir}/version.hex)
  file(WRITE ${hexfile} "${hex}")
  execute_process(COMMAND python3 -c "import sys; open(sys.argv[2],'wb').write(bytes.fromhex(open(sys.argv[1]).read()))"
                  ${hexfile} ${bin} COMMAND_ERROR_IS_FATAL ANY)
  velix_carry_tray_program(${target} DIR ${dir}/resources)
  set(source ${dir}/agent_version.cpp)
  file(WRITE ${source}.in
       "// The agent's own version, written by velix_agent_version.\n#include <cstdint>\n"
       "extern \"C\" void VelixAgentVersion(std::int32_t parts[4])\n{\n"
       "    parts[0] = ${major};\n    parts[1] = ${minor};\n    parts[2] = ${build};\n    parts[3] = ${revision};\n}\n")
  configure_file(${source}.in ${source} COPYONLY)
  target_sources(${target} PRIVATE ${source})
  set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
