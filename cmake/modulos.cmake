# The module tree of src/. A module is a folder of src/ (or a file stem: "main"
# is src/main.cpp, the program's entry point) built as one static
# library named selv_<module, "/" as "_">; a file belongs to the longest module
# that holds it. A module names the modules it uses (USA), which must be
# declared before it, so the tree has no circle, and the outside libraries it
# links (LIBS). The build and the test suite check every include against it
# (cmake/verificar_modulos.cmake).

include(${CMAKE_CURRENT_LIST_DIR}/modulos_regras.cmake)

set(SELV_MODULOS "")

# selv_modulo(<module> [USA <module>...] [LIBS <item>...] [SEM_ALVO])
# SEM_ALVO: checked here, built elsewhere (the programs and the sandbox launcher).
macro(selv_modulo caminho)
  cmake_parse_arguments(_M "SEM_ALVO" "" "USA;LIBS" ${ARGN})
  foreach(_u ${_M_USA})
    if(NOT _u IN_LIST SELV_MODULOS)
      message(FATAL_ERROR "module ${caminho} uses ${_u}, which is not declared before it")
    endif()
  endforeach()
  selv_id_modulo("${caminho}" _id)
  list(APPEND SELV_MODULOS "${caminho}")
  set(SELV_MODULO_${_id}_USA ${_M_USA})
  set(SELV_MODULO_${_id}_LIBS ${_M_LIBS})
  set(SELV_MODULO_${_id}_ALVO TRUE)
  if(_M_SEM_ALVO)
    set(SELV_MODULO_${_id}_ALVO FALSE)
  endif()
endmacro()

# Makes the libraries of the declared modules, writes the modules file of the
# check and runs the check before anything is compiled.
function(selv_criar_modulos)
  set(raiz ${CMAKE_SOURCE_DIR}/src)
  file(GLOB_RECURSE todos CONFIGURE_DEPENDS RELATIVE ${raiz} ${raiz}/*.cpp ${raiz}/*.hpp ${raiz}/*.h)
  set(manifesto "set(SELV_MODULOS \"${SELV_MODULOS}\")\n")
  foreach(m ${SELV_MODULOS})
    selv_id_modulo("${m}" id)
    string(APPEND manifesto "set(SELV_MODULO_${id}_USA \"${SELV_MODULO_${id}_USA}\")\n")
    string(APPEND manifesto "set(SELV_MODULO_${id}_LIBS \"${SELV_MODULO_${id}_LIBS}\")\n")
    set(fontes_${id} "")
  endforeach()
  foreach(a ${todos})
    if(a MATCHES "\\.cpp$")
      selv_modulo_do_caminho("${a}" "${SELV_MODULOS}" m)
      if(m)
        selv_id_modulo("${m}" id)
        list(APPEND fontes_${id} ${raiz}/${a})
      endif()
    endif()
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/modulos/manifesto.cmake CONTENT "${manifesto}")

  set(verificado ${CMAKE_BINARY_DIR}/modulos/verificado)
  list(TRANSFORM todos PREPEND ${raiz}/)
  add_custom_command(OUTPUT ${verificado}
    COMMAND ${CMAKE_COMMAND} -DFONTES=${raiz} -DMANIFESTO=${CMAKE_BINARY_DIR}/modulos/manifesto.cmake
            -P ${CMAKE_SOURCE_DIR}/cmake/verificar_modulos.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${verificado}
    DEPENDS ${todos} ${CMAKE_BINARY_DIR}/modulos/manifesto.cmake ${CMAKE_SOURCE_DIR}/cmake/verificar_modulos.cmake
            ${CMAKE_SOURCE_DIR}/cmake/modulos_regras.cmake
    COMMENT "Checking the includes against the module tree"
    VERBATIM)
  add_custom_target(selv_verificar_modulos ALL DEPENDS ${verificado})

  foreach(m ${SELV_MODULOS})
    selv_id_modulo("${m}" id)
    if(NOT SELV_MODULO_${id}_ALVO)
      continue()
    endif()
    if(NOT fontes_${id})
      message(FATAL_ERROR "module ${m} has no source file")
    endif()
    add_library(selv_${id} STATIC ${fontes_${id}})
    target_include_directories(selv_${id} PUBLIC ${raiz} ${CMAKE_BINARY_DIR}/gerado)
    set(usa "")
    foreach(u ${SELV_MODULO_${id}_USA})
      selv_id_modulo("${u}" uid)
      list(APPEND usa selv_${uid})
    endforeach()
    target_link_libraries(selv_${id} PUBLIC ${usa} ${SELV_MODULO_${id}_LIBS} Threads::Threads)
    add_dependencies(selv_${id} selv_verificar_modulos)
  endforeach()
endfunction()

# The libraries that a program needs, read from the includes of its sources:
# the module of every quoted include that names one (headers of the program's
# own tree, looked up beside the including file and under the extra folders,
# are read in turn), and the outside library of every angled include that the
# rules know.
function(selv_bibliotecas_incluidas saida)
  cmake_parse_arguments(_B "" "" "FONTES;PASTAS" ${ARGN})
  set(fila ${_B_FONTES})
  set(lidos "")
  set(libs "")
  while(fila)
    list(POP_FRONT fila arq)
    if(arq IN_LIST lidos)
      continue()
    endif()
    list(APPEND lidos ${arq})
    get_filename_component(pasta ${arq} DIRECTORY)
    selv_inclusoes(${arq} inc)
    foreach(i ${inc_ASPAS})
      set(local "")
      foreach(p ${pasta} ${_B_PASTAS})
        if(EXISTS ${p}/${i} AND NOT IS_DIRECTORY ${p}/${i})
          set(local ${p}/${i})
          break()
        endif()
      endforeach()
      if(local)
        list(APPEND fila ${local})
        continue()
      endif()
      selv_modulo_do_caminho("${i}" "${SELV_MODULOS}" m)
      if(m)
        selv_id_modulo("${m}" id)
        if(SELV_MODULO_${id}_ALVO)
          list(APPEND libs selv_${id})
        endif()
      endif()
    endforeach()
    foreach(i ${inc_ANGULOS})
      selv_biblioteca_externa("${i}" item)
      if(item)
        list(APPEND libs ${item})
      endif()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES libs)
  set(${saida} ${libs} PARENT_SCOPE)
endfunction()
