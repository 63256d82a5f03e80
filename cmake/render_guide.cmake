# Renders a Markdown guide as a page a browser shows: cmark's HTML in a
# UTF-8 document with the guide's first heading as its title. Links to the
# other guides (NAME.md) lead into DOC_DIR when it is given (where they are
# installed), else stay relative (they lie beside the page).
#   cmake -DCMARK=... -DINPUT=guide.md -DOUTPUT=guide.html [-DDOC_DIR=dir] -P render_guide.cmake
execute_process(COMMAND ${CMARK} --to html ${INPUT}
                OUTPUT_VARIABLE body RESULT_VARIABLE rc ERROR_VARIABLE why)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmark could not render ${INPUT}: ${why}")
endif()
if(DOC_DIR)
  string(REGEX REPLACE "href=\"([A-Za-z0-9_-]+\\.md)([\"#])" "href=\"file://${DOC_DIR}/\\1\\2" body "${body}")
endif()
file(STRINGS ${INPUT} heading REGEX "^# " LIMIT_COUNT 1)
string(REGEX REPLACE "^# +" "" title "${heading}")
file(WRITE ${OUTPUT}.new "<!DOCTYPE html>
<html>
<head>
<meta charset=\"utf-8\">
<title>${title}</title>
</head>
<body>
${body}</body>
</html>
")
file(RENAME ${OUTPUT}.new ${OUTPUT})
