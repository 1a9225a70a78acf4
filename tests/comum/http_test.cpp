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
#include "fixtures/servidor_bruto.hpp"

using namespace comum;

namespace {

using teste::ServidorBruto;

// Where a request to the server goes.
std::string url(const ServidorBruto& s) { return s.base() + "/x"; }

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
        auto r = pedir(url(c.servidor), c.limite);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "a resposta de " + url(c.servidor) + " passa do limite de " + c.texto_limite);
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
        auto r = pedir(url(s), limite);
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
    EXPECT_FALSE(cliente.enviar(PedidoHttp{.url = url(longo), .limite_resposta = 1 << 20}));
    auto r = cliente.enviar(PedidoHttp{.url = url(curto), .limite_resposta = 1 << 20});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->corpo, "ok");
}

}  // namespace
