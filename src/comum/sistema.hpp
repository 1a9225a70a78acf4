// System calls as every part of the program makes them: whole writes that
// survive signals, the texts of errno values, relative paths that stay below
// the folder they are taken under. Needs nothing but the C++ library, so that
// the sandbox launcher can link it and stay small.
#pragma once

#include <cerrno>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace comum {

// Writes all of dados to fd, calling write(2) again after a short write and
// after a signal interrupted the call (EINTR). The error is the errno of the
// call that failed (EIO when a call wrote nothing), left in errno as well.
// Calls only write(2): usable in a child between fork and exec.
std::expected<void, int> escrever_tudo(int fd, std::string_view dados);

// The same through send(2) with MSG_NOSIGNAL, for a socket whose peer may be
// gone: that comes back as EPIPE instead of a SIGPIPE.
std::expected<void, int> enviar_tudo(int fd, std::string_view dados);

// The system's text for an errno value ("No such file or directory").
std::string texto_erro(int e);

// "o_que: <the system's text>", the form of a failed system call's error;
// without e, the current errno.
std::string erro_sistema(std::string_view o_que, int e = errno);

// The components of a relative path, split at each of the separadores, with
// empty and "." components left out. Nothing when the path starts with a
// separator (it is not relative) or has a ".." component (it could climb out
// of the folder it is taken under).
std::optional<std::vector<std::string_view>> componentes_relativos(std::string_view caminho,
                                                                   std::string_view separadores = "/");

}  // namespace comum
