# Fails unless the file README contains the file SNIPPET verbatim (cmake -DREADME=... -DSNIPPET=...
# -P check_readme.cmake), so the program the README shows is the one that is built and tested.
file(READ "${README}" readme)
file(READ "${SNIPPET}" snippet)
string(FIND "${readme}" "${snippet}" at)
if(at EQUAL -1)
  get_filename_component(name "${SNIPPET}" NAME)
  message(FATAL_ERROR "${README} does not show ${name} verbatim; copy the file into its code block")
endif()
