# How every program and library of the project is compiled and linked.
#
# Every build is hardened as Debian builds its packages (dpkg-buildflags with
# hardening=+all): the stack protector on functions with arrays or address-taken
# locals, format-string checks, the checked variants of the C library's string
# and memory calls where the compiler optimises, the relocation tables read-only
# after start (full RELRO, with every symbol bound at start) and
# position-independent executables.
#
# Two build options instrument everything instead, each in a build folder of its
# own (scripts/preparar.sh asan|tsan):
#   SELV_ASAN  AddressSanitizer and UndefinedBehaviorSanitizer; an undefined
#              behaviour stops the program like a memory fault does.
#   SELV_TSAN  ThreadSanitizer.
# The checked C library calls stay off under a sanitizer: their checks would
# stand in front of the sanitizer's own interceptors.

option(SELV_ASAN "Instrument with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(SELV_TSAN "Instrument with ThreadSanitizer" OFF)
if(SELV_ASAN AND SELV_TSAN)
  message(FATAL_ERROR "SELV_ASAN and SELV_TSAN exclude each other: configure a build folder for each")
endif()

include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
add_link_options(LINKER:-z,relro LINKER:-z,now)

if(SELV_ASAN)
  # Without the vptr check: WebKitGTK's JavaScriptCore is built without RTTI,
  # and when it drops the last reference of one of its std::shared_ptr it calls
  # libstdc++'s inline _M_release_last_use_cold, which the dynamic linker
  # resolves to the instrumented copy in our program; that copy finds no type
  # information in JSC's control block and stops the program ("invalid vptr").
  # UBSan can suppress a vptr report only by the object's type, which such an
  # object does not have. AddressSanitizer still guards those objects' memory.
  set(_sanitizadores -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined)
elseif(SELV_TSAN)
  set(_sanitizadores -fsanitize=thread)
endif()

if(_sanitizadores)
  add_compile_options(${_sanitizadores} -fno-omit-frame-pointer)
  add_link_options(${_sanitizadores})
else()
  # _FORTIFY_SOURCE needs optimisation; an unoptimised (Debug) build goes without.
  add_compile_options(-U_FORTIFY_SOURCE "$<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>")
endif()

# The sandbox launcher and the probes it runs set memory limits on themselves
# (RLIMIT_DATA), which leave no room for AddressSanitizer's shadow memory: they
# are built without the sanitizers, and hardened as any other build.
function(selv_sem_sanitizador alvo)
  if(NOT _sanitizadores)
    return()
  endif()
  foreach(_prop COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(_opcoes ${alvo} ${_prop})
    if(_opcoes)
      list(REMOVE_ITEM _opcoes ${_sanitizadores})
      set_target_properties(${alvo} PROPERTIES ${_prop} "${_opcoes}")
    endif()
  endforeach()
  target_compile_options(${alvo} PRIVATE -U_FORTIFY_SOURCE "$<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>")
endfunction()
