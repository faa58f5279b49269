# Script mode: writes a C++ source that holds the given files as byte arrays.
#   cmake -DOUTPUT=<file.cpp> -DINPUTS=<a;b;...> -DTEXT_FILES=<names> -P EmbedFiles.cmake
# TEXT_FILES names the files that are served as UTF-8 text; the others are
# served byte per character.
set(body "// Generated at build time from the files under resources/. Do not edit.\n")
string(APPEND body "#include \"resources/EmbeddedFiles.h\"\n\nnamespace {\n")
set(table "")
set(index 0)
foreach(path IN LISTS INPUTS)
  get_filename_component(name "${path}" NAME)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Break the array into lines of 32 bytes so compilers and editors cope.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
  string(APPEND body "const unsigned char file${index}[] = {\n${bytes}0x00};\n")
  list(FIND TEXT_FILES "${name}" textIndex)
  if(textIndex EQUAL -1)
    set(encoding "EmbeddedEncoding::Latin1")
  else()
    set(encoding "EmbeddedEncoding::Utf8")
  endif()
  string(APPEND table "    {\"${name}\", file${index}, ${size}, ${encoding}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "} // namespace\n\nconst EmbeddedFile kEmbeddedFiles[] = {\n${table}};\n")
string(APPEND body "const std::size_t kEmbeddedFileCount = ${index};\n")

# Rewrite only when the content changed, so that unchanged resources do not
# force a rebuild.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL body)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${body}")
