# Writes the source that tells the installer which plug-in this program was built with.
#   -DPLUGIN_FILE=<plug-in file>   (absent: no plug-in in this build)
#   -DPLUGIN_OUTPUT=<path>         (the plug-in's build output, for developer builds; may be empty)
#   -DOUTPUT=<generated .cpp>
set(digest "")
if(DEFINED PLUGIN_FILE AND NOT PLUGIN_FILE STREQUAL "")
  file(SHA256 "${PLUGIN_FILE}" digest)
endif()
if(NOT DEFINED PLUGIN_OUTPUT)
  set(PLUGIN_OUTPUT "")
endif()
set(content "// Generated at build time from the game plug-in file; do not edit.
#include \"app/built_plugin.hpp\"

namespace drovara::app::installer {

std::string_view built_plugin_sha256() { return \"${digest}\"; }
std::string_view built_plugin_output() { return R\"drovara(${PLUGIN_OUTPUT})drovara\"; }

}  // namespace drovara::app::installer
")
# Rewritten only when it changes, so a rebuilt but identical plug-in recompiles nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
