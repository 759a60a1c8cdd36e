# Writes OUTPUT, a source file holding every certificate in ROOTS_DIR/*.crt in
# name order, for the control-plane client's trust anchors.
file(GLOB files "${ROOTS_DIR}/*.crt")
list(SORT files)
list(LENGTH files count)
if(count EQUAL 0)
  message(FATAL_ERROR "no root certificates in ${ROOTS_DIR}: install ca-certificates")
endif()
set(pem "")
foreach(f IN LISTS files)
  file(READ "${f}" text)
  string(APPEND pem "${text}")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated from ${ROOTS_DIR} (${count} certificates). Do not edit.\n"
  "#include \"api/roots.hpp\"\n\n"
  "namespace tindrell::api {\n\n"
  "namespace {\nconstexpr char ROOTS[] = R\"pem(${pem})pem\";\n}\n\n"
  "std::string_view public_root_certificates() { return {ROOTS, sizeof ROOTS - 1}; }\n\n"
  "} // namespace tindrell::api\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
