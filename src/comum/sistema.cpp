/*
 * Writes whole buffers through one retry loop shared by write(2) and send(2), turns errno values
 * into text, and splits relative paths, rejecting absolute ones and any ".." component.
 */
#include "comum/sistema.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace comum {

namespace {

template <typename Escrita>
std::expected<void, int> escrever_em_partes(std::string_view dados, Escrita escrita) {
    while (!dados.empty()) {
        const ssize_t n = escrita(dados.data(), dados.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno);
        // A call that reports zero bytes would repeat forever, so the write ends as EIO, and errno
        // is set too, as the header promises.
        if (n == 0) {
            errno = EIO;
            return std::unexpected(EIO);
        }
        dados.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

std::expected<void, int> escrever_tudo(int fd, std::string_view dados) {
    return escrever_em_partes(dados, [fd](const char* p, std::size_t n) { return ::write(fd, p, n); });
}

std::expected<void, int> enviar_tudo(int fd, std::string_view dados) {
    return escrever_em_partes(dados, [fd](const char* p, std::size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL); });
}

std::string texto_erro(int e) {
    char b[256];
    // The GNU strerror_r: the text of e, in b or in static storage, never shared
    // with another thread's call.
    return ::strerror_r(e, b, sizeof b);
}

std::string erro_sistema(std::string_view o_que, int e) {
    std::string r(o_que);
    r += ": ";
    r += texto_erro(e);
    return r;
}

std::optional<std::vector<std::string_view>> componentes_relativos(std::string_view caminho,
                                                                   std::string_view separadores) {
    if (!caminho.empty() && separadores.find(caminho.front()) != std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> partes;
    std::size_t i = 0;
    // The <= lets the piece after the last separator, or the whole string when it has none, still
    // be read; i then passes the size and the loop ends. Example: "a//b/" yields "a", "b".
    while (i <= caminho.size()) {
        std::size_t fim = caminho.find_first_of(separadores, i);
        if (fim == std::string_view::npos) fim = caminho.size();
        const std::string_view parte = caminho.substr(i, fim - i);
        i = fim + 1;
        // A ".." anywhere rejects the whole path, even "a/../b", which would stay inside the
        // folder.
        if (parte == "..") return std::nullopt;
        if (!parte.empty() && parte != ".") partes.push_back(parte);
    }
    return partes;
}

}  // namespace comum
