#include "lib/preview_janela.hpp"

#include <algorithm>

#include "casca/app.hpp"
#include "casca/imagem.hpp"
#include "casca/janela.hpp"
#include "comum/ajustes.hpp"
#include "comum/url.hpp"
#include "janela/janela.hpp"
#include "tls_local/tls_local.hpp"

namespace lib {

namespace {
constexpr const char* ROTULO = "preview";
constexpr const char* TITULO_PADRAO = "Preview";
constexpr const char* FORA = "endereço fora do preview";

// Clamps then truncates toward zero. Examples with 320..1920: 2500 gives 1920, 100 gives 320,
// 1280.7 gives 1280.
int limitar(double v, double minimo, double maximo) {
    // A value that is not a number falls to the minimum.
    double r = std::max(minimo, v);
    r = std::min(r, maximo);
    if (!(r >= minimo)) r = minimo;
    return static_cast<int>(r);
}
}  // namespace

// The host must be longer than "." plus the domain: a subdomain passes, while the bare domain and
// ".domain" itself fail.
bool endereco_do_preview(const std::string& esquema, const std::string& host) {
    if (esquema != "http" && esquema != "https") return false;
    if (host == "localhost" || host == "127.0.0.1") return true;
    const std::string sufixo = "." + ajustes::dominio_publico();
    return host.size() > sufixo.size() && host.ends_with(sufixo);
}

std::expected<void, std::string> abrir_preview_janela(casca::App& app, const std::string& url,
                                                      std::optional<std::string> titulo, std::optional<double> largura,
                                                      std::optional<double> altura, std::optional<bool> flutuante) {
    auto analisada = comum::analisar_url(url);
    if (!analisada) return std::unexpected(analisada.error());
    // An address with no host is refused with the same text as one outside the allowed hosts.
    if (!analisada->host || !endereco_do_preview(analisada->esquema, *analisada->host))
        return std::unexpected(std::string(FORA));
    const std::string endereco = analisada->href();
    const std::string titulo_final = titulo.value_or(TITULO_PADRAO);

    // Reuse path: the requested width and height are ignored. The always-on-top flag is reset to
    // false when flutuante is not given, and the result of navegar is discarded.
    if (auto j = app.janela(ROTULO)) {
        (void)j->navegar(endereco);
        j->definir_titulo(titulo_final);
        j->definir_sempre_no_topo(flutuante.value_or(false));
        janela::focar(*j);
        return {};
    }

    casca::OpcoesJanela o;
    o.rotulo = ROTULO;
    o.endereco = endereco;
    o.titulo = titulo_final;
    // Defaults 1280x820 when not given, clamped to 320..1920 wide and 480..1200 high.
    o.largura = limitar(largura.value_or(1280), 320, 1920);
    o.altura = limitar(altura.value_or(820), 480, 1200);
    o.tamanho_minimo = std::pair{320, 400};
    o.cor_fundo = casca::Cor{0x14, 0x16, 0x1E, 0xFF};
    o.sempre_no_topo = flutuante.value_or(false);
    // A plain viewer: no menu bar, no page start script, no navigation filter,
    // no download handler.
    o.barra_menu = false;
    o.user_agent = janela::user_agent();
    o.nova_janela = [&app](const std::string& u) { janela::tratar_nova_janela(app, u); };

    auto nova = app.criar_janela(std::move(o));
    if (!nova) return std::unexpected(nova.error());
    // The trust is installed only when the shell returned an actual window.
    if (*nova) tls_local::instalar_confianca(**nova);
    return {};
}

}  // namespace lib
