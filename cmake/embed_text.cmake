# Writes a C++ source that holds the text of INPUT as the constant
# tw::SYMBOL (a std::string_view), for data files built into the program.
#   cmake -DINPUT=file -DOUTPUT=file.cpp -DSYMBOL=name -P embed_text.cmake
file(READ ${INPUT} content)
if(content MATCHES "\\)embedded\"")
  message(FATAL_ERROR "${INPUT} holds the raw string's closing mark")
endif()
get_filename_component(name ${INPUT} NAME)
file(WRITE ${OUTPUT}.tmp
  "// Written by the build from ${name}.\n#include <string_view>\n\nnamespace tw {\n\n"
  "extern const std::string_view ${SYMBOL};\n"
  "const std::string_view ${SYMBOL} = R\"embedded(${content})embedded\";\n\n}  // namespace tw\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
