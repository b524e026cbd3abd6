# Run by cpack on the staged files before they are packed.
set(prefix "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
# The mark that tells the updater this copy came from the Debian package. Only the package has
# it, never a plain `cmake --install`.
file(WRITE "${prefix}/share/brindlecast/packaged-as" "deb\n")
# The compilers' notes in the program (stripping keeps them) are of no use to anyone.
execute_process(COMMAND objcopy --remove-section=.comment "${prefix}/bin/brindlecast"
  COMMAND_ERROR_IS_FATAL ANY)
