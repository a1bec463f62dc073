# Run by vobrent_embed_page (cmake -P): npm build, brotli, then the C++ source with the table.
# Inputs: WEB_DIR NPM BROTLI DIST_DIR BR_DIR OUT_CPP.

foreach(v WEB_DIR NPM BROTLI DIST_DIR BR_DIR OUT_CPP)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "EmbedPageBuild: ${v} is not set")
  endif()
endforeach()

# The build must work offline once node_modules is installed.
set(ENV{npm_config_update_notifier} false)
set(ENV{npm_config_audit} false)
set(ENV{npm_config_fund} false)

file(REMOVE_RECURSE ${DIST_DIR} ${BR_DIR})
execute_process(
  COMMAND ${NPM} run --silent build -- --outDir ${DIST_DIR} --emptyOutDir
  WORKING_DIRECTORY ${WEB_DIR}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm run build in web/ failed (${rc})")
endif()
if(NOT EXISTS ${DIST_DIR}/index.html)
  message(FATAL_ERROR "the page build produced no index.html in ${DIST_DIR}")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${DIST_DIR} ${DIST_DIR}/*)
list(SORT files)

set(asm "")
set(table "")
set(i 0)
foreach(rel IN LISTS files)
  if(rel MATCHES "[\"\\\\]")
    message(FATAL_ERROR "unsupported character in page file name: ${rel}")
  endif()
  set(br ${BR_DIR}/${rel}.br)
  get_filename_component(br_dir ${br} DIRECTORY)
  file(MAKE_DIRECTORY ${br_dir})
  # -n: the output gets its own timestamp, not the input's, so rebuild checks stay sound.
  execute_process(
    COMMAND ${BROTLI} -f -n -q 11 -o ${br} ${DIST_DIR}/${rel}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "brotli failed on ${rel} (${rc})")
  endif()
  file(SIZE ${br} size)
  if(br MATCHES "[\"\\\\]")
    message(FATAL_ERROR "unsupported character in build path: ${br}")
  endif()
  set(sym vobrent_page_asset_${i})
  string(APPEND asm
    "asm(\".pushsection .rodata\\n\"\n"
    "    \".globl ${sym}\\n\"\n"
    "    \".hidden ${sym}\\n\"\n"
    "    \".type ${sym}, @object\\n\"\n"
    "    \"${sym}:\\n\"\n"
    "    \".incbin \\\"${br}\\\"\\n\"\n"
    "    \".size ${sym}, ${size}\\n\"\n"
    "    \".popsection\\n\");\n"
    "extern \"C\" const unsigned char ${sym}[${size}];\n\n")
  string(APPEND table "    {\"/${rel}\", {${sym}, ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()

file(WRITE ${OUT_CPP}
  "// Generated from web/ by cmake/EmbedPageBuild.cmake; do not edit.\n"
  "#include <optional>\n"
  "#include <span>\n"
  "#include <string_view>\n\n"
  "${asm}"
  "namespace vobrent::shell::detail {\n\n"
  "namespace {\n"
  "struct CompressedAsset {\n"
  "  std::string_view path;\n"
  "  std::span<const unsigned char> bytes;\n"
  "};\n\n"
  "const CompressedAsset kAssets[] = {\n"
  "${table}"
  "};\n"
  "}  // namespace\n\n"
  "std::optional<std::span<const unsigned char>> compressed_page_asset(std::string_view path) {\n"
  "  for (const auto& a : kAssets) {\n"
  "    if (a.path == path) return a.bytes;\n"
  "  }\n"
  "  return std::nullopt;\n"
  "}\n\n"
  "}  // namespace vobrent::shell::detail\n")
