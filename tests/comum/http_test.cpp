// The HTTP client against hostile servers on 127.0.0.1: answers far above the
// request's bound, announced or not, plain or as a gzip bomb. The exchange
// must end with the bound's error without reading (or inflating) the rest.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "comum/http.hpp"
#include "fixtures/gzip.hpp"

using namespace comum;

namespace {

// A plain HTTP server that answers one request per connection with what
// enviar() writes to the socket; counts the bytes it managed to send.
class ServidorBruto {
public:
    using Enviar = std::function<void(int fd, std::atomic<std::size_t>& enviados)>;
    explicit ServidorBruto(Enviar enviar) : enviar_(std::move(enviar)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0)
            throw std::runtime_error("bind");
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        porta_ = ntohs(a.sin_port);
        t_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                // The request's head, up to its empty line.
                std::string pedido;
                char b[4096];
                while (pedido.find("\r\n\r\n") == std::string::npos) {
                    ssize_t r = ::recv(c, b, sizeof b, 0);
                    if (r <= 0) break;
                    pedido.append(b, static_cast<std::size_t>(r));
                }
                enviar_(c, enviados_);
                ::close(c);
            }
        });
    }
    ~ServidorBruto() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        t_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(porta_) + "/x"; }
    std::size_t enviados() const { return enviados_.load(); }

    // Sends everything or stops at the first failure (the client went away).
    static bool mandar(int fd, std::string_view s, std::atomic<std::size_t>& enviados) {
        while (!s.empty()) {
            ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            enviados += static_cast<std::size_t>(n);
            s.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

private:
    Enviar enviar_;
    int fd_ = -1;
    int porta_ = 0;
    std::thread t_;
    std::atomic<std::size_t> enviados_{0};
};


std::expected<RespostaHttp, std::string> pedir(const std::string& url, std::size_t limite) {
    ClienteHttp cliente(std::chrono::seconds(60), std::nullopt);
    PedidoHttp p;
    p.url = url;
    p.limite_resposta = limite;
    return cliente.enviar(p);
}

TEST(ClienteHttp, RespostasAcimaDoLimiteTerminamATroca) {
    // A body that never ends, with no length announced.
    ServidorBruto sem_fim([](int fd, std::atomic<std::size_t>& n) {
        if (!ServidorBruto::mandar(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", n)) return;
        const std::string bloco(1 << 20, 'a');
        for (int i = 0; i < 4096 && ServidorBruto::mandar(fd, bloco, n); ++i) {
        }
    });
    // A length far above the bound, announced first; the body never comes.
    ServidorBruto anunciado([](int fd, std::atomic<std::size_t>& n) {
        ServidorBruto::mandar(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5368709120\r\nConnection: close\r\n\r\n", n);
        char b;
        (void)::recv(fd, &b, 1, 0);  // until the client closes
    });
    // A 2 MB gzip body that inflates to 2 GiB.
    const std::string bomba = teste::gzip_de_zeros(std::size_t{2} << 30);
    ASSERT_LT(bomba.size(), std::size_t{3} << 20);
    ServidorBruto gzip([&](int fd, std::atomic<std::size_t>& n) {
        if (!ServidorBruto::mandar(fd,
                                   "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                       std::to_string(bomba.size()) + "\r\nConnection: close\r\n\r\n",
                                   n))
            return;
        ServidorBruto::mandar(fd, bomba, n);
    });

    struct Caso {
        const char* nome;
        ServidorBruto& servidor;
        std::size_t limite;
        std::string texto_limite;
    } casos[] = {
        {"sem fim", sem_fim, std::size_t{1} << 20, "1 MiB"},
        {"tamanho anunciado", anunciado, 4 * MiB, "4 MiB"},
        {"bomba gzip", gzip, LIMITE_MANIFESTO, "4 MiB"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        auto r = pedir(c.servidor.url(), c.limite);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "a resposta de " + c.servidor.url() + " passa do limite de " + c.texto_limite);
    }
    // The endless one was cut off near the bound (socket buffers aside), not read to its end.
    EXPECT_LT(sem_fim.enviados(), std::size_t{256} << 20);
}

TEST(ClienteHttp, RespostaDoTamanhoDoLimitePassa) {
    const std::size_t limite = 1 << 20;
    for (std::size_t tamanho : {limite, limite + 1}) {
        SCOPED_TRACE(tamanho);
        ServidorBruto s([&](int fd, std::atomic<std::size_t>& n) {
            // No length: the bound is met while the body arrives.
            if (ServidorBruto::mandar(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", n))
                ServidorBruto::mandar(fd, std::string(tamanho, 'b'), n);
        });
        auto r = pedir(s.url(), limite);
        if (tamanho == limite) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->corpo.size(), limite);
        } else {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().find("passa do limite de 1 MiB"), std::string::npos) << r.error();
        }
    }
    // A client that refused an answer serves its next request normally.
    ServidorBruto curto([](int fd, std::atomic<std::size_t>& n) {
        ServidorBruto::mandar(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", n);
    });
    ServidorBruto longo([](int fd, std::atomic<std::size_t>& n) {
        if (ServidorBruto::mandar(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", n))
            ServidorBruto::mandar(fd, std::string(3 << 20, 'c'), n);
    });
    ClienteHttp cliente(std::chrono::seconds(60), std::nullopt);
    EXPECT_FALSE(cliente.enviar(PedidoHttp{.url = longo.url(), .limite_resposta = 1 << 20}));
    auto r = cliente.enviar(PedidoHttp{.url = curto.url(), .limite_resposta = 1 << 20});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->corpo, "ok");
}

}  // namespace
