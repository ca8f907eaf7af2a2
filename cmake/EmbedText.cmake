# Turns a text file into a C++ source defining one string constant:
#   cmake -DINPUT=file -DOUTPUT=file.cpp -DNAMESPACE=ns -DSYMBOL=name -P EmbedText.cmake
# The text goes into raw string literals cut into pieces, since compilers
# limit the length of one literal.
file(READ "${INPUT}" _text)
set(_delimiter "lr_embed")
string(FIND "${_text}" ")${_delimiter}\"" _clash)
if(NOT _clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string delimiter )${_delimiter}\"")
endif()
string(LENGTH "${_text}" _length)
set(_pieces "")
set(_at 0)
while(_at LESS _length)
  string(SUBSTRING "${_text}" ${_at} 8000 _piece)
  string(APPEND _pieces "R\"${_delimiter}(${_piece})${_delimiter}\"\n")
  math(EXPR _at "${_at} + 8000")
endwhile()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\nnamespace ${NAMESPACE} {\n"
  "extern const char *const ${SYMBOL};\nconst char *const ${SYMBOL} =\n${_pieces};\n}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
