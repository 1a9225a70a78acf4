# The application icon, drawn at build time from icons/selvarine.svg: the
# window icon's sizes (PNG files, and its 32 × 32 pixels as RGBA bytes) and the
# tray icon in a GLib resource compiled into the application's library, and the
# sizes that the hicolor theme installs. ImageMagick draws them
# (icons/desenhar.sh, which draws the committed files of icons/ too), the
# resource compiler of GLib embeds them.

# Debian's ImageMagick first: another copy earlier on PATH may draw other
# pixels than the committed files of icons/.
find_program(SELV_CONVERT convert HINTS /usr/bin DOC "ImageMagick's convert, which draws the application's icons")
if(NOT SELV_CONVERT)
  message(FATAL_ERROR "ImageMagick's convert is missing (Debian: imagemagick): it draws the application's icons")
endif()
execute_process(COMMAND ${SELV_CONVERT} -list format OUTPUT_VARIABLE _formatos RESULT_VARIABLE _status ERROR_QUIET)
if(NOT _status EQUAL 0 OR NOT _formatos MATCHES "\n *SVG +SVG +r")
  message(FATAL_ERROR "${SELV_CONVERT} cannot read SVG files (Debian: libmagickcore-6.q16-6-extra): "
                      "it draws the application's icons from icons/selvarine.svg")
endif()
find_program(SELV_GLIB_COMPILE_RESOURCES glib-compile-resources
  DOC "GLib's resource compiler (Debian: libglib2.0-dev-bin)" REQUIRED)

set(SELV_ICONES ${CMAKE_BINARY_DIR}/icones)
# The window icon's PNG sizes, smallest first (lib::icones_janela_png gives
# them in this order), and the sizes the package installs into hicolor.
set(SELV_ICONES_JANELA 16 24 48 64 128 256)
set(SELV_ICONES_BANDEJA 44)
set(SELV_ICONES_HICOLOR 32 128 256)
set(_tamanhos ${SELV_ICONES_JANELA} ${SELV_ICONES_BANDEJA} ${SELV_ICONES_HICOLOR})
list(REMOVE_DUPLICATES _tamanhos)
list(SORT _tamanhos COMPARE NATURAL)
set(_desenhos "")
foreach(_t ${_tamanhos})
  list(APPEND _desenhos ${SELV_ICONES}/${_t}.png)
endforeach()
add_custom_command(OUTPUT ${_desenhos} ${SELV_ICONES}/32.rgba
  COMMAND sh ${CMAKE_SOURCE_DIR}/icons/desenhar.sh ${SELV_CONVERT} ${SELV_ICONES} ${_tamanhos}
  COMMAND ${SELV_CONVERT} ${SELV_ICONES}/32.png -depth 8 rgba:${SELV_ICONES}/32.rgba
  DEPENDS ${CMAKE_SOURCE_DIR}/icons/selvarine.svg ${CMAKE_SOURCE_DIR}/icons/desenhar.sh
  COMMENT "Drawing the application icon from icons/selvarine.svg"
  VERBATIM)

# The resource: /com/selvarine/desktop/icones/ holds janela-<size>.png,
# janela-32.rgba and bandeja-44.png (src/lib/icones.cpp reads them).
set(_xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/com/selvarine/desktop/icones\">\n")
foreach(_t ${SELV_ICONES_JANELA})
  string(APPEND _xml "    <file alias=\"janela-${_t}.png\">${_t}.png</file>\n")
endforeach()
string(APPEND _xml "    <file alias=\"janela-32.rgba\">32.rgba</file>\n")
string(APPEND _xml "    <file alias=\"bandeja-${SELV_ICONES_BANDEJA}.png\">${SELV_ICONES_BANDEJA}.png</file>\n")
string(APPEND _xml "  </gresource>\n</gresources>\n")
file(CONFIGURE OUTPUT ${SELV_ICONES}/icones.gresource.xml CONTENT "${_xml}")

set(SELV_ICONES_FONTE ${SELV_ICONES}/icones_recurso.c)
add_custom_command(OUTPUT ${SELV_ICONES_FONTE}
  COMMAND ${SELV_GLIB_COMPILE_RESOURCES} --sourcedir=${SELV_ICONES} --generate-source --manual-register --internal
          --c-name=selv_icones --target=${SELV_ICONES_FONTE} ${SELV_ICONES}/icones.gresource.xml
  DEPENDS ${SELV_ICONES}/icones.gresource.xml ${_desenhos} ${SELV_ICONES}/32.rgba
  COMMENT "Embedding the application icon"
  VERBATIM)
add_custom_target(selv_icones ALL DEPENDS ${_desenhos} ${SELV_ICONES_FONTE})

# The library that carries the icons.
function(selv_embutir_icones alvo)
  target_sources(${alvo} PRIVATE ${SELV_ICONES_FONTE})
  add_dependencies(${alvo} selv_icones)
endfunction()

# The hicolor theme's sizes, under the application's id.
function(selv_instalar_icones id)
  foreach(_t ${SELV_ICONES_HICOLOR})
    install(FILES ${SELV_ICONES}/${_t}.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_t}x${_t}/apps
            RENAME ${id}.png)
  endforeach()
  install(FILES ${CMAKE_SOURCE_DIR}/icons/selvarine.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
          RENAME ${id}.svg)
endfunction()
