# Writes OUTPUT, a C++ source holding each file of INPUTS ("|"-separated) as an
# embedded recipe named "recipes/" + its file name.
string(REPLACE "|" ";" _inputs "${INPUTS}")
list(SORT _inputs)
set(_body "")
set(_table "")
set(_i 0)
foreach(_f IN LISTS _inputs)
  get_filename_component(_name "${_f}" NAME)
  file(READ "${_f}" _hex HEX)
  string(LENGTH "${_hex}" _len)
  math(EXPR _size "${_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(APPEND _body "const unsigned char kRecipe${_i}[] = {${_bytes}0x00};\n")
  string(APPEND _table "    {\"recipes/${_name}\", std::string_view(reinterpret_cast<const char*>(kRecipe${_i}), ${_size})},\n")
  math(EXPR _i "${_i} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from the files of internal/components/int/provisioner/recipes.\n"
"#include \"internal/components/int/provisioner/embedded.h\"\n\n"
"namespace tarvo::kinds::provisioner::embedded {\nnamespace {\n${_body}}  // namespace\n\n"
"const std::vector<Recipe>& Recipes() {\n  static const std::vector<Recipe> recipes = {\n${_table}  };\n  return recipes;\n}\n\n"
"}  // namespace tarvo::kinds::provisioner::embedded\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
