// The preview window "preview": one plain viewer window for a running preview,
// another local server, or a subdomain of the product's web domain.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace casca {
class App;
}

namespace lib {

// Whether the preview window may show this (parsed) address: http or https,
// host exactly "localhost" or "127.0.0.1", or a subdomain of the public domain.
bool endereco_do_preview(const std::string& esquema, const std::string& host);

// Opens the preview window at url, or points the existing one at it. Errors:
// the URL parser's text, "endereço fora do preview", or the shell's text when
// the window cannot be built. Main thread.
std::expected<void, std::string> abrir_preview_janela(casca::App& app, const std::string& url,
                                                      std::optional<std::string> titulo = std::nullopt,
                                                      std::optional<double> largura = std::nullopt,
                                                      std::optional<double> altura = std::nullopt,
                                                      std::optional<bool> flutuante = std::nullopt);

}  // namespace lib
