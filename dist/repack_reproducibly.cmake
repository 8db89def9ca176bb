# Run by CPack once the packages are made: CPack dates the archive members of a .deb with the time
# of the build, so each package (and -dbgsym package) is unpacked and packed again by dpkg-deb with
# SOURCE_DATE_EPOCH set to the release's date. dpkg-deb then dates the members by it, clamps every
# file's date to it and sorts the files by name, so two builds of one commit give the same bytes.
set(ENV{SOURCE_DATE_EPOCH} ${CPACK_VELTO_SOURCE_DATE_EPOCH})
file(GLOB debug_packages ${CPACK_PACKAGE_DIRECTORY}/*.ddeb)
set(packages ${CPACK_PACKAGE_FILES} ${debug_packages})
list(REMOVE_DUPLICATES packages)
foreach(package IN LISTS packages)
  set(tree ${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/repack)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${package} ${tree} RESULT_VARIABLE failed)
  if(NOT failed)
    execute_process(COMMAND dpkg-deb --root-owner-group -b ${tree} ${package}
                    OUTPUT_QUIET RESULT_VARIABLE failed)
  endif()
  file(REMOVE_RECURSE ${tree})
  if(failed)
    message(FATAL_ERROR "could not pack ${package} again")
  endif()
endforeach()
