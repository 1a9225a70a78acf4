# Shared by the build (cmake/modulos.cmake) and the include check
# (cmake/verificar_modulos.cmake): which module a path of src/ belongs to, the
# includes of a file, and the outside libraries that a system header stands for.

# Outside headers and the link item that provides them, in pairs: a regular
# expression on the path between the angle brackets, then the item. The first
# match counts.
set(SELV_BIBLIOTECAS_EXTERNAS
  "^openssl/ssl\\.h$"        OpenSSL::SSL
  "^openssl/"                OpenSSL::Crypto
  "^curl/"                   PkgConfig::CURL
  "^archive(_entry)?\\.h$"   PkgConfig::ARCHIVE
  "^sodium"                  PkgConfig::SODIUM
  "^idn2\\.h$"               PkgConfig::IDN2
  "^libnotify/"              PkgConfig::NOTIFY
  "^(gio|glib|gobject)/"     PkgConfig::GIO
  "^glib(-unix)?\\.h$"       PkgConfig::GIO
  "^(gtk|gdk)/"              PkgConfig::GTK
  "^(webkit2|jsc)/"          PkgConfig::WEBKIT
  "^keybinder\\.h$"          PkgConfig::KEYBINDER
  "^libayatana-appindicator/" PkgConfig::APPIND
  "^nlohmann/"               nlohmann_json::nlohmann_json
  "^httplib\\.h$"            PkgConfig::HTTPLIB
)

# The module of a path relative to src/ (a file of src/ or the text of an
# include): the longest module whose folder holds it, or whose file stem it is
# ("main" holds main.cpp). Empty when none.
function(selv_modulo_do_caminho caminho modulos saida)
  set(melhor "")
  string(LENGTH "" tam_melhor)
  foreach(m ${modulos})
    set(casa FALSE)
    if(caminho MATCHES "^${m}/" OR caminho MATCHES "^${m}\\.(hpp|cpp|h)$")
      set(casa TRUE)
    endif()
    string(LENGTH "${m}" tam)
    if(casa AND tam GREATER tam_melhor)
      set(melhor "${m}")
      set(tam_melhor ${tam})
    endif()
  endforeach()
  set(${saida} "${melhor}" PARENT_SCOPE)
endfunction()

# The includes of a file: quoted ones in <saida>_ASPAS, angled ones in
# <saida>_ANGULOS.
function(selv_inclusoes arquivo saida)
  file(STRINGS "${arquivo}" linhas REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  set(aspas "")
  set(angulos "")
  foreach(l IN LISTS linhas)
    if(l MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
      list(APPEND aspas "${CMAKE_MATCH_1}")
    elseif(l MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
      list(APPEND angulos "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${saida}_ASPAS "${aspas}" PARENT_SCOPE)
  set(${saida}_ANGULOS "${angulos}" PARENT_SCOPE)
endfunction()

# The link item that an angled include stands for, or empty.
function(selv_biblioteca_externa inclusao saida)
  set(regras ${SELV_BIBLIOTECAS_EXTERNAS})
  list(LENGTH regras n)
  set(i 0)
  while(i LESS n)
    list(GET regras ${i} regex)
    math(EXPR j "${i} + 1")
    list(GET regras ${j} item)
    if(inclusao MATCHES "${regex}")
      set(${saida} "${item}" PARENT_SCOPE)
      return()
    endif()
    math(EXPR i "${i} + 2")
  endwhile()
  set(${saida} "" PARENT_SCOPE)
endfunction()

# "casca/gtk" -> "casca_gtk": the part of variable and target names.
function(selv_id_modulo m saida)
  string(REPLACE "/" "_" id "${m}")
  set(${saida} "${id}" PARENT_SCOPE)
endfunction()
