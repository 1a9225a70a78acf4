// The tray icon with its small menu, and the global shortcut's handler.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "casca/app.hpp"
#include "casca/bandeja.hpp"
#include "casca/componentes/atalho_global/atalho_global.hpp"
#include "casca/menu.hpp"

namespace lib {

// The global shortcut that starts a screen capture.
inline constexpr const char* ATALHO_CAPTURA = "CmdOrCtrl+Shift+U";

// A tray builder: the steps set the tray's settings, construir() hands them to
// the shell, which keeps the tray until the process ends.
class ConstrutorBandeja {
public:
    using AoMenu = std::function<void(casca::App&, const std::string& id)>;
    explicit ConstrutorBandeja(std::string id);
    ConstrutorBandeja& icone(std::string caminho_png);
    ConstrutorBandeja& icone_como_modelo(bool v);
    ConstrutorBandeja& dica(std::string texto);
    ConstrutorBandeja& menu(std::vector<casca::ItemMenu> itens);
    ConstrutorBandeja& menu_no_clique_esquerdo(bool v);
    ConstrutorBandeja& ao_evento_menu(AoMenu f);
    // Builds the tray; on success the menu handler joins the app's menu
    // handlers (after those registered before it).
    std::expected<void, std::string> construir(casca::App& app);
    const casca::OpcoesBandeja& opcoes() const { return o_; }

private:
    casca::OpcoesBandeja o_;
    AoMenu ao_menu_;
};

// A new builder with the shell's defaults and the id "selv".
ConstrutorBandeja criar_construtor_bandeja();

// The tray icon built into the program: a 44 × 44 RGBA PNG.
std::span<const std::uint8_t> icone_bandeja_png();

struct DimensoesPng {
    std::uint32_t largura = 0, altura = 0;
};
// Reads a PNG's header: the signature and an 8-bit RGBA image header.
std::expected<DimensoesPng, std::string> decodificar_icone(std::span<const std::uint8_t> png);
// Writes the icon as pasta/icones/bandeja-selv.png unless the file already holds
// these bytes; answers its path.
std::expected<std::string, std::string> gravar_icone_bandeja(const std::string& pasta,
                                                             std::span<const std::uint8_t> png);

// The tray menu: three items, a separator and Quit, in the UI language.
std::vector<casca::ItemMenu> itens_bandeja();
// Builds the tray (the setup hook logs a failure with "[bandeja] ").
std::expected<void, std::string> montar_bandeja(casca::App& app);

// The tray's menu handler: acts on its own three ids, ignores every other.
void tratar_evento_bandeja(casca::App& app, const std::string& id);
// The global shortcut: a press starts a capture; a release does nothing.
void tratar_atalho_global(casca::App& app, const casca::Atalho& atalho,
                          casca::atalho_global::EstadoAtalho estado);

}  // namespace lib
