# vobrent_embed_page(<out_var>): builds the page in web/ with npm (into the build tree, never into
# web/), compresses each emitted file with brotli and sets <out_var> to a generated C++ source that
# holds the compressed files. The source defines
#   std::optional<std::span<const unsigned char>>
#   vobrent::shell::detail::compressed_page_asset(std::string_view path);
# for the paths "/index.html" and "/assets/...".

set(VOBRENT_EMBED_PAGE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/EmbedPageBuild.cmake)

function(vobrent_embed_page out_var)
  set(web_dir ${CMAKE_SOURCE_DIR}/web)
  if(NOT EXISTS ${web_dir}/node_modules)
    message(FATAL_ERROR
      "web/node_modules is missing, so the page cannot be built. "
      "Run scripts/install-deps.sh (it runs `npm ci` in web/), then configure again.")
  endif()
  find_program(VOBRENT_NPM npm)
  find_program(VOBRENT_BROTLI brotli)
  if(NOT VOBRENT_NPM OR NOT VOBRENT_BROTLI)
    message(FATAL_ERROR "npm and the brotli tool are needed to build the page: run scripts/install-deps.sh")
  endif()

  file(GLOB_RECURSE page_sources CONFIGURE_DEPENDS ${web_dir}/src/*)
  set(page_inputs ${page_sources})
  foreach(f index.html package.json package-lock.json vite.config.ts tsconfig.json
            node_modules/.package-lock.json)
    if(EXISTS ${web_dir}/${f})
      list(APPEND page_inputs ${web_dir}/${f})
    endif()
  endforeach()

  set(out_cpp ${CMAKE_CURRENT_BINARY_DIR}/page_assets_data.cpp)
  add_custom_command(
    OUTPUT ${out_cpp}
    COMMAND ${CMAKE_COMMAND}
      -DWEB_DIR=${web_dir}
      -DNPM=${VOBRENT_NPM}
      -DBROTLI=${VOBRENT_BROTLI}
      -DDIST_DIR=${CMAKE_BINARY_DIR}/web-dist
      -DBR_DIR=${CMAKE_CURRENT_BINARY_DIR}/page-br
      -DOUT_CPP=${out_cpp}
      -P ${VOBRENT_EMBED_PAGE_SCRIPT}
    DEPENDS ${page_inputs} ${VOBRENT_EMBED_PAGE_SCRIPT}
    COMMENT "Building the page (web/) and embedding it"
    VERBATIM)
  set(${out_var} ${out_cpp} PARENT_SCOPE)
endfunction()
