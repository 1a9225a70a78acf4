#pragma once

// The static server on its request loop thread, as a preview runs it.

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "fixtures/fixtures.hpp"
#include "preview_local/servidor_estatico.hpp"
#include "tls_local/tls_local.hpp"

namespace teste {

using preview_local::EstadoServidor;
using preview_local::ServidorHttps;

// A server with its request loop thread; stopped and released with the object.
class ServidorRodando {
public:
    ServidorRodando(const tls_local::Certificado& cert, const std::filesystem::path& marcadas, const std::filesystem::path& site,
                    const std::string& raiz = "") {
        auto s = preview_local::criar_servidor_https(0, cert.cert_pem, ler(cert.caminho_chave));
        if (!s) throw std::runtime_error(s.error());
        srv_ = *s;
        porta_ = srv_->porta();
        preview_local::iniciar_laco_servidor(EstadoServidor{marcadas.string(), site.string(), raiz, srv_, porta_});
    }
    ~ServidorRodando() { parar_e_soltar(); }

    // Stop and release from another thread, as the preview's stop does; true
    // when the release (which joins the loop's thread) ends in time.
    bool parar_e_soltar() {
        if (!srv_) return true;
        auto liberar = std::async(std::launch::async, [s = std::move(srv_)]() mutable {
            s->parar();
            s.reset();
        });
        return liberar.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    }
    std::uint16_t porta() const { return porta_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(porta_); }

private:
    std::shared_ptr<ServidorHttps> srv_;
    std::uint16_t porta_ = 0;
};

}  // namespace teste
