// The online check that every main and extra window makes before it loads the
// web application, and the offline page it loads instead when the web
// application's host cannot be reached.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "comum/url.hpp"
#include "janela/sites.hpp"
#include "menu/textos/textos.hpp"

namespace janela {

// The offline page's texts in one language.
struct TextosOffline {
    std::string_view titulo;
    std::string_view mensagem;
    std::string_view botao;
    std::string_view status;
    std::string_view titulo_lista;
};
// Portuguese, Spanish, English.
extern const TextosOffline TEXTOS_OFFLINE[3];
const TextosOffline& textos_offline(menu::Idioma i);

// The address a window must load: the parsed endereco (or the base address
// when endereco does not parse) when the web application's host accepts a TCP
// connection, else the offline page's data address. Blocks for the check.
std::string resolver_destino(const std::string& endereco);

// True when the URL's host accepts a TCP connection on its port (the explicit
// one, else the scheme's default, else 443) within 2.5 s per resolved address.
// A URL without a host counts as reachable; nothing is sent.
bool verificar_conexao(const comum::Url& url);

// The offline page as "data:text/html;charset=utf-8;base64,…", in the UI
// language (or the one given), listing the first six sites.
std::string montar_pagina_offline(const comum::Url& alvo, const std::vector<Site>& sites);
std::string montar_pagina_offline(menu::Idioma idioma, const comum::Url& alvo, const std::vector<Site>& sites);
// The page's HTML document itself.
std::string documento_offline(menu::Idioma idioma, const comum::Url& alvo, const std::vector<Site>& sites);

// One row of the list of saved sites.
std::string montar_item_site(const Site& site);
// "&", "<", ">" and the quotation mark as entities; the apostrophe stays.
std::string escapar_html(std::string_view texto);

}  // namespace janela
