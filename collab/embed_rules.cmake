# Writes the default rule file into a C++ source file, so the library needs no data file at run
# time. Called as: cmake -DIN=rules.yaml -DOUT=rules.cpp -P embed_rules.cmake
file(READ "${IN}" text)
string(FIND "${text}" ")SENTREL_RULES\"" clash)
if (NOT clash EQUAL -1)
    message(FATAL_ERROR "${IN} contains the raw-string delimiter )SENTREL_RULES\"")
endif()
file(WRITE "${OUT}.tmp" "// Generated from sentrel_rules.yaml; do not edit.\n"
    "namespace vorlane::sentrel::detail {\n"
    "extern const char default_rules_yaml[];\n"
    "const char default_rules_yaml[] = R\"SENTREL_RULES(${text})SENTREL_RULES\";\n"
    "}  // namespace vorlane::sentrel::detail\n")
file(RENAME "${OUT}.tmp" "${OUT}")
