#include "janela/offline.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "comum/base64.hpp"
#include "janela/janela.hpp"

namespace janela {

const TextosOffline TEXTOS_OFFLINE[3] = {
    {"Você está sem internet",
     "Seus sites continuam salvos. A Selvarine volta sozinha assim que a conexão voltar.", "Tentar de novo",
     "Tentando de novo sozinho", "Seus sites"},
    {"Estás sin internet", "Tus sitios siguen guardados. Selvarine vuelve sola en cuanto regrese la conexión.",
     "Intentar de nuevo", "Reintentando automáticamente", "Tus sitios"},
    {"You're offline", "Your sites are safe. Selvarine comes back on its own as soon as you're connected.",
     "Try again", "Retrying automatically", "Your sites"},
};

const TextosOffline& textos_offline(menu::Idioma i) {
    const auto codigo = menu::codigo_idioma(i);
    if (codigo == "pt") return TEXTOS_OFFLINE[0];
    if (codigo == "es") return TEXTOS_OFFLINE[1];
    return TEXTOS_OFFLINE[2];
}

namespace {

constexpr auto ESPERA_CONEXAO = std::chrono::milliseconds(2500);
constexpr std::size_t SITES_NA_PAGINA = 6;

// Attribute by which the shell lets a press on the page background move the window.
constexpr const char* REGIAO_ARRASTO = "data-selv-drag-region";

// The pulsing dot is an animated WebP drawn by the image decoder: a 1.4 s
// cycle, eased in and out, of the #7142F8 dot at 28 x 28 pixels going down to
// opacity 0.3 and scale 0.7 and back. A CSS animation of the same dot makes the
// web view render and composite the whole page at the display's frame rate.
// Every frame the image shows still costs a fixed amount, however small the
// dot: a rendering update in the page process, a bitmap sent to the
// application, a redraw of the window and the memory allocator's scavenger
// waking in both processes. So the image shows six frames a cycle, not ten:
// the ends of the pulse, where the easing hardly moves, are held for 420 ms,
// and the middle steps every 140 ms. The frames are frames 0, 2, 3, 5, 7 and 8
// of the ten-frame pulse of 140 ms steps, pixel for pixel:
//   f = (1 - cos(2*pi*k/10)) / 2, k = 0..9
//   convert -size 28x28 xc:none -fill "rgba(113,66,248,1-0.7f)" -draw "circle 14,14 14+14(1-0.3f),14" PNG32:fk.png
//   convert -delay 14 -loop 0 -dispose background f0.png … f9.png -define webp:lossless=true ponto.webp
// each decoded whole (28 x 28, libwebp's WebPAnimDecoder) and encoded alone
// with `convert -define webp:lossless=true -define webp:exact=true`. The file
// is a VP8X header (animation and alpha, 28 x 28), an ANIM chunk (loop
// forever) and, per frame, an ANMF chunk at 0,0 of 28 x 28, not blended,
// holding that frame's VP8L chunk and lasting 420, 140, 140, 420, 140, 140 ms
// (ImageMagick's WebP animation writer gives each -delay to the wrong frame).
constexpr const char* ESTILO =
    "*{box-sizing:border-box;margin:0;padding:0}"
    "html{height:100%;background:#0b0c12}"
    "body{min-height:100%;display:flex;flex-direction:column;align-items:center;justify-content:center;"
    "gap:40px;padding:72px 24px 48px;color:#fff;font:14px/1.5 system-ui,-apple-system,'Segoe UI',sans-serif;"
    "-webkit-user-select:none;user-select:none;cursor:default;"
    "background:radial-gradient(900px 520px at 20% -10%,rgba(113,66,248,.38),transparent 70%),"
    "radial-gradient(800px 480px at 95% -5%,rgba(0,117,255,.26),transparent 70%),#0b0c12;"
    "background-attachment:fixed}"
    "main{display:flex;flex-direction:column;align-items:center;text-align:center;max-width:440px}"
    "main svg{width:52px;height:52px;margin-bottom:26px;filter:drop-shadow(0 10px 30px rgba(113,66,248,.45))}"
    "h1{font-size:28px;line-height:1.15;margin-bottom:10px}"
    "p{color:#9a9cad;font-size:15px;margin-bottom:26px}"
    ".acoes{display:flex;flex-direction:row;align-items:center;justify-content:center;gap:14px}"
    "button{height:42px;padding:0 22px;border:none;border-radius:9999px;background:#fff;color:#000;"
    "font:inherit;font-size:14px;cursor:pointer;transition:opacity .2s}"
    "button:hover{opacity:.88}"
    "button:disabled{opacity:.5;cursor:wait}"
    ".status{display:flex;flex-direction:row;align-items:center;justify-content:center;gap:8px;color:#6c6e7e;"
    "font-size:13px}"
    ".status i{display:block;width:7px;height:7px;border-radius:50%;"
    "background:url(data:image/webp;base64,"
    "UklGRkYEAABXRUJQVlA4WAoAAAASAAAAGwAAGwAAQU5JTQYAAAAAAAAAAABBTk1GqgAAAAAAAAAAABsAABsAAKQBAAJWUDhMkgAA"
    "AC8bwAYQVzBCEzf4SiNJUqPHd2/fM+oPwAUJEwsDDwUfGQrHtW2ryY0U4MnUBapxHcE0jbAow+W1+eWudBDRf4Vt2zZK9679BQAE"
    "6+ttH0OP4i0qWp2X6OErLmIwOkDwNZEcOIuF0Zg3pwuxMl/YOd3tyJPwJnwJP8J/UvGdtO1JuBOYPkw7pivRnPnBvCI+Uo8BQU5N"
    "RrAAAAAAAAAAAAAbAAAbAACMAAACVlA4TJgAAAAvG8AGEFcwQhM3+IraRnKD25dAXwT3vAAcQVAkAo6PxuHBba1tT/KRoaNjjVhR"
    "UVOZU+Wx0y1sHSPrOybhfR0hov8K27ZtlO5d+wv7IyxfbWrC6Qfg7I6ZYRSHEelnDLKBKybcnJ7PFESTeTJ9Z8C1NyW0HyXJQWla"
    "TjfjHI6ciyrUsNqm/qk0UPoI7ZSuSnPhh/BK+ag9NkFOTUamAAAAAAAAAAAAGwAAGwAAjAAAAlZQOEyNAAAALxvABhBPMEITN/iK"
    "2jZik21vEFjv43ABnBAEwyHxWBRc1batKudpDre/hxODX1q4xXA4eW0zSBDRf4Vt2zZK9679Bf0hRtPAITsyX2vLmyVSzZ4V10gY"
    "vhpeChs2XJ15O52xQ0+08lirGXfi5sEBPVwierrEqEDDYBv6J9IA6QO0Q7oizYEfwCvk4w9BAEFOTUacAAAAAAAAAAAAGwAAGwAA"
    "pAEAAlZQOEyDAAAALxvABhBPMEITN/gK27ZB4ZghACc4CoGHYeFIMI1s28kjahQ6FoCEPhj6QOKw2MxrN/1EAxH9Z+C2bSN297bv"
    "F/Bvqaa5M+g/RByU4kEupbSgsEbCI2EujqMysk3b2aFhTC6DlNwGGQA8Brmts23bLrN8py0DWz627Cy5WjK3/Y/ABQAAQU5NRqYA"
    "AAAAAAAAAAAbAAAbAACMAAACVlA4TI0AAAAvG8AGEE8wQhM3+IraNmKTbW8QWO/jcAGcEATDIfFYFFzVtq0q52kOt7+HE4NfWrjF"
    "cDh5bTNIENF/hW3bNkr3rv0F/SFG08AhOzJfa8ubJVLNnhXXSBi+Gl4KGzZcnXk7nbFDT7TyWKsZd+LmwQE9XCJ6usSoQMNgG/on"
    "0gDpA7RDuiLNgR/AK+TjD0EAQU5NRrAAAAAAAAAAAAAbAAAbAACMAAACVlA4TJgAAAAvG8AGEFcwQhM3+IraRnKD25dAXwT3vAAc"
    "QVAkAo6PxuHBba1tT/KRoaNjjVhRUVOZU+Wx0y1sHSPrOybhfR0hov8K27ZtlO5d+wv7IyxfbWrC6Qfg7I6ZYRSHEelnDLKBKybc"
    "nJ7PFESTeTJ9Z8C1NyW0HyXJQWlaTjfjHI6ciyrUsNqm/qk0UPoI7ZSuSnPhh/BK+ag9Ng=="
    ") center/7px 7px no-repeat}"
    "section{width:100%;max-width:520px}"
    "h2{font-size:12px;color:#6c6e7e;text-transform:uppercase;margin:0 0 10px 4px}"
    "ul{list-style:none;border:1px solid rgba(255,255,255,.08);border-radius:18px;"
    "background:rgba(255,255,255,.025);overflow:hidden}"
    "li{display:flex;flex-direction:row;align-items:center;gap:16px;padding:12px 16px;"
    "border-top:1px solid rgba(255,255,255,.06)}"
    "li:first-child{border-top:none}"
    "li span{display:flex;flex-direction:column;flex:1;min-width:0}"
    "li strong,li small{white-space:nowrap;overflow:hidden;text-overflow:ellipsis}"
    "li strong{font-size:14px}"
    "li small{font-size:12px;color:#8a8c9c}"
    "li em{flex-shrink:0;font-style:normal;font-size:12px;color:#6c6e7e}";

constexpr const char* LOGO =
    "<svg viewBox=\"0 0 934 934\" xmlns=\"http://www.w3.org/2000/svg\" aria-hidden=\"true\">"
    "<defs><linearGradient id=\"selv\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\">"
    "<stop offset=\"0\" stop-color=\"#F842DB\"/><stop offset=\"0.5\" stop-color=\"#7142F8\"/>"
    "<stop offset=\"1\" stop-color=\"#0075FF\"/></linearGradient></defs>"
    "<path fill=\"url(#selv)\" fill-rule=\"evenodd\" d=\"M467 40C733 40 894 214 894 467C894 716 716 894 467 894"
    "H96C65 894 40 869 40 838V467C40 214 214 40 467 40ZM250 684C368 566 486 448 604 330L640 366"
    "C522 484 404 602 286 720Z\"/></svg>";

constexpr const char* SCRIPT_TENTAR =
    "function tentar(){var b=document.getElementById('b');b.disabled=true;"
    "fetch(alvo,{mode:'no-cors',cache:'no-store'}).then(function(){location.replace(alvo)})"
    ".catch(function(){b.disabled=false})}";
constexpr const char* SCRIPT_INICIO =
    "document.getElementById('b').onclick=tentar;window.addEventListener('online',tentar);"
    "setInterval(tentar,5000);";

// One attempt to connect to one address within the time limit.
bool conectar(const addrinfo& a) {
    int fd = ::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
    if (fd < 0) return false;
    bool ok = false;
    if (::connect(fd, a.ai_addr, a.ai_addrlen) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        const auto limite = std::chrono::steady_clock::now() + ESPERA_CONEXAO;
        for (;;) {
            auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(limite -
                                                                               std::chrono::steady_clock::now());
            if (resta.count() < 0) break;
            pollfd p{fd, POLLOUT, 0};
            int r = ::poll(&p, 1, static_cast<int>(resta.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r > 0) {
                int erro = 0;
                socklen_t n = sizeof erro;
                ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &erro, &n) == 0 && erro == 0;
            }
            break;
        }
    }
    ::close(fd);
    return ok;
}

std::string endereco_curto(std::string_view url) {
    while (url.starts_with("https://")) url.remove_prefix(8);
    while (url.ends_with('/')) url.remove_suffix(1);
    return std::string(url);
}

}  // namespace

bool verificar_conexao(const comum::Url& url) {
    if (!url.host) return true;
    std::string host = *url.host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::uint16_t porta = url.porta_ou_padrao().value_or(443);

    addrinfo dicas{};
    dicas.ai_family = AF_UNSPEC;
    dicas.ai_socktype = SOCK_STREAM;
    dicas.ai_flags = AI_NUMERICSERV;
    addrinfo* lista = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(porta).c_str(), &dicas, &lista) != 0) return false;
    bool ok = false;
    for (addrinfo* a = lista; a && !ok; a = a->ai_next) ok = conectar(*a);
    ::freeaddrinfo(lista);
    return ok;
}

std::string escapar_html(std::string_view texto) {
    std::string s;
    s.reserve(texto.size());
    for (char c : texto) {
        switch (c) {
            case '&': s += "&amp;"; break;
            case '<': s += "&lt;"; break;
            case '>': s += "&gt;"; break;
            case '"': s += "&quot;"; break;
            default: s += c;
        }
    }
    return s;
}

std::string montar_item_site(const Site& site) {
    return "<li><span><strong>" + escapar_html(site.nome) + "</strong><small>" +
           escapar_html(endereco_curto(site.url)) + "</small></span><em>" + escapar_html(site.editado) +
           "</em></li>";
}

std::string documento_offline(menu::Idioma idioma, const comum::Url& alvo, const std::vector<Site>& sites) {
    const auto& t = textos_offline(idioma);
    std::string secao;
    if (!sites.empty()) {
        std::string linhas;
        for (std::size_t i = 0; i < sites.size() && i < SITES_NA_PAGINA; ++i) linhas += montar_item_site(sites[i]);
        secao = "<section><h2>" + std::string(t.titulo_lista) + "</h2><ul>" + linhas + "</ul></section>";
    }
    std::string d;
    d.reserve(8192);
    d += "<!doctype html><html lang=\"";
    d += menu::codigo_idioma(idioma);
    d += "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width\">"
         "<title>Selvarine</title><style>";
    d += ESTILO;
    d += "</style></head><body ";
    d += REGIAO_ARRASTO;
    d += "><main>";
    d += LOGO;
    d += "<h1>";
    d += t.titulo;
    d += "</h1><p>";
    d += t.mensagem;
    d += "</p><div class=\"acoes\"><button id=\"b\">";
    d += t.botao;
    d += "</button><span class=\"status\"><i></i>";
    d += t.status;
    d += "</span></div></main>";
    d += secao;
    d += "<script>var alvo=" + literal_json(alvo.href()) + ";\n";
    d += SCRIPT_TENTAR;
    d += "\n";
    d += SCRIPT_INICIO;
    d += "</script></body></html>";
    return d;
}

std::string montar_pagina_offline(menu::Idioma idioma, const comum::Url& alvo, const std::vector<Site>& sites) {
    return "data:text/html;charset=utf-8;base64," + comum::base64_codificar(documento_offline(idioma, alvo, sites));
}

std::string montar_pagina_offline(const comum::Url& alvo, const std::vector<Site>& sites) {
    return montar_pagina_offline(menu::idioma(), alvo, sites);
}

std::string resolver_destino(const std::string& endereco) {
    auto url = comum::analisar_url(endereco);
    if (!url) url = comum::analisar_url(obter_url_base());
    if (!url) return endereco;  // the base address always parses; kept for safety
    if (verificar_conexao(*url)) return url->href();
    auto pagina = comum::analisar_url(montar_pagina_offline(*url, ler_sites_offline()));
    return pagina ? pagina->href() : url->href();
}

}  // namespace janela
