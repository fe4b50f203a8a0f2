# velix_resource_section(TARGET DIR): gives TARGET the resource section that
# readers of a library loaded as a data file take its texts from (the format
# is described in platform/message/src/resource_section.h). DIR holds one
# file per language named by its decimal language id ("1033.msg"), each line
# a message id in hex, one blank and the text with its escapes; lines that
# start with "#" and blank lines are left out. Binary resources are files
# named by their type and decimal id ("BINARY_101.bin", "VERSION_1.bin"),
# carried byte for byte (FindResourceW, GetFileVersionInfoW). The section is written at build
# time as a source file of the target, so a changed text rebuilds it.
set(VELIX_RESOURCE_SECTION_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/resource_section_write.cmake)

function(velix_resource_section target dir)
  file(GLOB inputs CONFIGURE_DEPENDS ${dir}/*.msg ${dir}/*.bin)
  list(SORT inputs)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${target}_resource_section.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DMESSAGE_DIR=${dir} -DOUTPUT=${output} -P ${VELIX_RESOURCE_SECTION_SCRIPT}
    DEPENDS ${inputs} ${VELIX_RESOURCE_SECTION_SCRIPT}
    COMMENT "Writing the resource section of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
  set_source_files_properties(${output} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
