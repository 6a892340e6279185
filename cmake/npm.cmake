# npm packages pinned by a package-lock.json, installed with `npm ci` into the build
# directory (so that build folders do not share one node_modules), again only when the lock
# changes. Sets <out_var> to the stamp file that build steps depend on; the packages land
# in <dest>/node_modules.
function(ledvar_npm_ci out_var source_dir dest)
  find_program(LEDVAR_NPM npm REQUIRED)
  set(stamp ${dest}/node_modules/.installed-lock.json)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dest}
    COMMAND ${CMAKE_COMMAND} -E copy ${source_dir}/package.json ${source_dir}/package-lock.json
            ${source_dir}/.npmrc ${dest}
    COMMAND ${LEDVAR_NPM} ci --no-audit --no-fund --loglevel=error
    COMMAND ${CMAKE_COMMAND} -E copy ${source_dir}/package-lock.json ${stamp}
    WORKING_DIRECTORY ${dest}
    DEPENDS ${source_dir}/package.json ${source_dir}/package-lock.json ${source_dir}/.npmrc
    COMMENT "npm ci for ${source_dir}"
    VERBATIM)
  set(${out_var} ${stamp} PARENT_SCOPE)
endfunction()
