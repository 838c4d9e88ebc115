# vexlo_file_bytes(PATH BYTES_VAR SIZE_VAR): a file's bytes as the text of a C++ array
# initialiser ("0x3c,0x21,...", sixteen to a line) and its size in bytes. Used by the
# build-time scripts that compile files into the program (resources/embed.cmake,
# cmake/embed_files.cmake).
function(vexlo_file_bytes path bytes_var size_var)
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" len)
  math(EXPR size "${len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n"
         bytes "${bytes}")
  set(${bytes_var} "${bytes}" PARENT_SCOPE)
  set(${size_var} ${size} PARENT_SCOPE)
endfunction()
