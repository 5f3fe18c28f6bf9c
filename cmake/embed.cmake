# Turns a text file into a C++ source that defines
#   namespace norv::resources { extern const std::string_view <stem>; }
# where <stem> is the file name without extension, dashes and dots replaced by "_".
set(NORV_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_run.cmake)

function(norv_embed file out_var)
  get_filename_component(stem ${file} NAME_WE)
  string(MAKE_C_IDENTIFIER ${stem} ident)
  set(out ${CMAKE_BINARY_DIR}/generated/${ident}_resource.cc)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DNAME=${ident} -P ${NORV_EMBED_SCRIPT}
    DEPENDS ${file} ${NORV_EMBED_SCRIPT}
    COMMENT "Embedding ${stem}")
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
