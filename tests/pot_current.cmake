# Regenerates the message template from the sources and compares it with the committed one,
# apart from its creation date: a message added to the code must reach the template.
execute_process(COMMAND ${COMMAND} --output=${OUTPUT} WORKING_DIRECTORY ${SOURCE_DIR}
                RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "xgettext failed: ${errors}")
endif()
file(READ ${OUTPUT} fresh)
file(READ ${COMMITTED} committed)
string(REGEX REPLACE "\"POT-Creation-Date: [^\n]*\n" "" fresh "${fresh}")
string(REGEX REPLACE "\"POT-Creation-Date: [^\n]*\n" "" committed "${committed}")
if(NOT fresh STREQUAL committed)
  message(FATAL_ERROR "po/brindlekit.pot does not match the sources; regenerate it with "
                      "'cmake --build --preset release --target pot' and update the translations")
endif()
