/*
 * Builds the tray icon and its menu, and routes tray menu clicks and the global shortcut to the
 * window and capture code. montar_bandeja checks the embedded PNG's header and writes the PNG into
 * the data folder. It then chains the builder's setters and hands the options to the shell on the
 * main thread. The builder only gathers options in o_ plus the menu callback, and nothing reaches
 * the shell until construir.
 */
#include "lib/bandeja.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "comum/ajustes.hpp"
#include "janela/janela.hpp"
#include "lib/captura.hpp"
#include "lib/icones.hpp"
#include "menu/menu.hpp"

namespace lib {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- builder

ConstrutorBandeja::ConstrutorBandeja(std::string id) { o_.id = std::move(id); }

ConstrutorBandeja& ConstrutorBandeja::icone(std::string caminho_png) {
    o_.icone = std::move(caminho_png);
    return *this;
}
ConstrutorBandeja& ConstrutorBandeja::icone_como_modelo(bool v) {
    o_.icone_modelo = v;
    return *this;
}
ConstrutorBandeja& ConstrutorBandeja::dica(std::string texto) {
    o_.dica = std::move(texto);
    return *this;
}
ConstrutorBandeja& ConstrutorBandeja::menu(std::vector<casca::ItemMenu> itens) {
    o_.menu = std::move(itens);
    return *this;
}
ConstrutorBandeja& ConstrutorBandeja::menu_no_clique_esquerdo(bool v) {
    o_.menu_clique_esquerdo = v;
    return *this;
}
ConstrutorBandeja& ConstrutorBandeja::ao_evento_menu(AoMenu f) {
    ao_menu_ = std::move(f);
    return *this;
}

// There are two error layers here. The outer result says whether the main thread ran the lambda at
// all, and r holds the shell's own answer from criar_bandeja. The menu handler is registered only
// after the tray exists, so a failed build leaves no listener behind.
std::expected<void, std::string> ConstrutorBandeja::construir(casca::App& app) {
    std::expected<void, std::string> r;
    if (auto feito = app.executar_na_principal([&] { r = app.backend().criar_bandeja(o_); }); !feito) return feito;
    if (!r) return r;
    // ao_menu_ is moved out, so calling construir a second time on the same builder registers no
    // handler.
    if (ao_menu_) app.ouvir_menu(std::move(ao_menu_));
    return {};
}

ConstrutorBandeja criar_construtor_bandeja() { return ConstrutorBandeja("selv"); }

// ---------------------------------------------------------------- icon

std::span<const std::uint8_t> icone_bandeja_png() { return icone_embutido("bandeja-44.png"); }

std::expected<DimensoesPng, std::string> decodificar_icone(std::span<const std::uint8_t> png) {
    // Offsets follow the fixed PNG layout: 8 signature bytes, the chunk length at 8, the type at
    // 12, the width at 16, the height at 20, the bit depth at 24 and the colour type at 25. The
    // 29-byte minimum keeps every index read below in range.
    static constexpr std::uint8_t ASSINATURA[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    // Signature, then the first chunk: length 13, "IHDR", width, height, depth, colour type.
    if (png.size() < 8 + 8 + 13 || !std::equal(std::begin(ASSINATURA), std::end(ASSINATURA), png.begin()))
        return std::unexpected(std::string("o ícone da bandeja não é um PNG"));
    // Big-endian 32-bit read: the bytes 0,0,0,44 starting at i give 44.
    auto u32 = [&](std::size_t i) {
        return (std::uint32_t(png[i]) << 24) | (std::uint32_t(png[i + 1]) << 16) | (std::uint32_t(png[i + 2]) << 8) |
               std::uint32_t(png[i + 3]);
    };
    if (u32(8) != 13 || std::string(png.begin() + 12, png.begin() + 16) != "IHDR")
        return std::unexpected(std::string("o ícone da bandeja não tem cabeçalho PNG"));
    DimensoesPng d{u32(16), u32(20)};
    if (d.largura == 0 || d.altura == 0) return std::unexpected(std::string("o ícone da bandeja está vazio"));
    // In the PNG standard, colour type 6 at depth 8 means RGBA with 8 bits per channel. Any other
    // combination is refused, even when it is a valid PNG.
    if (png[24] != 8 || png[25] != 6)
        return std::unexpected(std::string("o ícone da bandeja não é RGBA de 8 bits"));
    return d;
}

std::expected<std::string, std::string> gravar_icone_bandeja(const std::string& pasta,
                                                             std::span<const std::uint8_t> png) {
    if (pasta.empty()) return std::unexpected(std::string("sem pasta de dados para o ícone da bandeja"));
    const fs::path destino = fs::path(pasta) / "icones" / "bandeja-selv.png";
    {
        // An existing file is compared byte for byte. An identical icon is left untouched and its
        // path is returned, so repeated launches skip the write.
        std::ifstream f(destino, std::ios::binary);
        if (f) {
            std::string atual((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            if (atual.size() == png.size() && std::equal(png.begin(), png.end(), atual.begin(),
                                                         [](std::uint8_t a, char b) { return a == std::uint8_t(b); }))
                return destino.string();
        }
    }
    std::error_code ec;
    fs::create_directories(destino.parent_path(), ec);
    if (ec) return std::unexpected("pasta do ícone da bandeja: " + ec.message());
    // Written beside and renamed, so that the desktop never reads half a file.
    const fs::path temp = destino.string() + "." + std::to_string(::getpid()) + ".tmp";
    {
        // The process id in the temporary name keeps two running instances from writing to the
        // same temporary file.
        std::ofstream f(temp, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
        // A failed write leaves the stream bad, so this one check covers both the write and the
        // flush. The partial temporary is then removed.
        if (!f.flush()) {
            fs::remove(temp, ec);
            return std::unexpected("ícone da bandeja não gravado em " + temp.string());
        }
    }
    // On failure the temporary is removed using a separate error code, so the rename's own message
    // is the one reported.
    fs::rename(temp, destino, ec);
    if (ec) {
        std::error_code ec2;
        fs::remove(temp, ec2);
        return std::unexpected("ícone da bandeja não gravado: " + ec.message());
    }
    return destino.string();
}

// ---------------------------------------------------------------- tray

std::vector<casca::ItemMenu> itens_bandeja() {
    return {
        casca::ItemMenu::item("bandeja-abrir", menu::traduzir("abrir-selv")),
        casca::ItemMenu::item("bandeja-novo", menu::traduzir("novo-site")),
        casca::ItemMenu::item("bandeja-capturar", menu::traduzir("capturar"), ATALHO_CAPTURA),
        casca::ItemMenu::separador(),
        casca::ItemMenu::de_padrao(casca::ItemPadrao::Sair, menu::traduzir("encerrar")),
    };
}

// The icon is checked before it is written, so a malformed embedded PNG never reaches the data
// folder or the shell.
std::expected<void, std::string> montar_bandeja(casca::App& app) {
    // 1–2. The entries and the menu.
    auto itens = itens_bandeja();
    // 3. The icon.
    const auto png = icone_bandeja_png();
    if (auto d = decodificar_icone(png); !d) return std::unexpected(d.error());
    auto caminho = gravar_icone_bandeja(ajustes::pasta_dados(), png);
    if (!caminho) return std::unexpected(caminho.error());
    // 4–5. The builder, then the tray.
    return criar_construtor_bandeja()
        .icone(*caminho)
        .icone_como_modelo(true)
        .dica("Selvarine")
        .menu(std::move(itens))
        .menu_no_clique_esquerdo(true)
        .ao_evento_menu(tratar_evento_bandeja)
        .construir(app);
}

// Matches the ids set in itens_bandeja, so renaming an id there means renaming it here as well.
void tratar_evento_bandeja(casca::App& app, const std::string& id) {
    if (id == "bandeja-abrir")
        janela::mostrar_principal(app);
    else if (id == "bandeja-novo")
        janela::navegar(app, "/new");
    else if (id == "bandeja-capturar")
        iniciar_captura(app);
}

void tratar_atalho_global(casca::App& app, const casca::Atalho&,
                          casca::atalho_global::EstadoAtalho estado) {
    if (estado == casca::atalho_global::EstadoAtalho::Pressionado) iniciar_captura(app);
}

}  // namespace lib
