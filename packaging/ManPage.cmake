# Writes one program's manual page with help2man, when the program answers --help without a
# display, as it must on a build machine without one; else it says so and leaves no page (a window
# program that asks Qt for a display first would end the build here otherwise).
#
#   cmake -DHELP2MAN=... -DPROGRAM=... -DNAME=... -DVERSION=... -DPAGE=.../prog.1 -DSTAMP=...
#         -P ManPage.cmake
set(quiet_env ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY
              --unset=QT_QPA_PLATFORM)
file(REMOVE ${PAGE} ${PAGE}.gz)
execute_process(
  COMMAND ${quiet_env} ${PROGRAM} --help
  RESULT_VARIABLE answered
  OUTPUT_VARIABLE help
  ERROR_VARIABLE help
  TIMEOUT 20)
get_filename_component(program_name ${PROGRAM} NAME)
if(NOT answered EQUAL 0)
  message(WARNING "${program_name} --help does not answer without a display (${answered}): "
                  "no manual page for it")
else()
  execute_process(
    COMMAND ${quiet_env} ${HELP2MAN} --no-info --no-discard-stderr --version-string=${VERSION}
            --name=${NAME} --output=${PAGE} ${PROGRAM}
    COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND gzip -9nf ${PAGE} COMMAND_ERROR_IS_FATAL ANY)
endif()
file(TOUCH ${STAMP})
