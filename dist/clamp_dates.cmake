# Run by CPack on the staged files before it packs them: no file or directory is dated after the
# release (CPACK_VELTO_SOURCE_DATE_EPOCH), so the packages do not change with the time of the build.
execute_process(
  COMMAND find ${CPACK_TEMPORARY_INSTALL_DIRECTORY} -newermt @${CPACK_VELTO_SOURCE_DATE_EPOCH}
          -exec touch -h -d @${CPACK_VELTO_SOURCE_DATE_EPOCH} {} +
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "could not date the staged files")
endif()
