// The application context: everything the shell needs to know about the
// application (identity, version, security, front-end address, packaging,
// component settings, package information, default window icon, access
// tables), built into the program and assembled once at start-up on a
// dedicated thread with an 8 MiB stack. Read-only once built.
#pragma once

#include <nlohmann/json.hpp>

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "casca/imagem.hpp"
#include "comum/url.hpp"
#include "comum/versao.hpp"
#include "lib/acesso.hpp"

namespace lib {

// ---------------------------------------------------------------- configuration

// A window declared in the configuration (the application declares none).
struct ConfigJanela {
    std::string rotulo;
    std::string url;
};

struct ProtocoloAtivos {
    bool ativo = false;
    std::vector<std::string> caminhos_permitidos;
};

// Reference to a capability by its identifier.
struct ReferenciaCapacidade {
    std::string identificador;
};

struct Seguranca {
    std::optional<std::string> csp;
    std::optional<std::string> csp_desenvolvimento;
    bool congelar_prototipo = false;
    bool desativar_modificacao_csp = false;
    ProtocoloAtivos protocolo_ativos;
    std::optional<std::string> isolamento;  // folder of an isolation page; none
    std::vector<ReferenciaCapacidade> capacidades;
    std::optional<std::map<std::string, std::string>> cabecalhos;
};

struct ConfigIconeBandeja {
    std::string caminho;
};

struct ConfigApp {
    std::vector<ConfigJanela> janelas;
    Seguranca seguranca;
    std::optional<ConfigIconeBandeja> icone_bandeja;
    bool api_global = false;        // the page API object is a global of every page
    bool apis_privadas_macos = false;
    bool id_app_linux = false;
};

struct ConfigBuild {
    std::optional<comum::Url> endereco_frontend;
    std::optional<comum::Url> endereco_desenvolvimento;
    std::optional<std::string> executor;
    std::optional<std::string> antes_desenvolvimento;
    std::optional<std::string> antes_build;
    std::optional<std::string> antes_empacotar;
    std::vector<std::string> recursos;  // features
    std::vector<std::string> pastas_observadas;
};

struct Posicao {
    int x = 0, y = 0;
};
struct Tamanho {
    int largura = 0, altura = 0;
};

// Layout of the macOS disk image.
struct LayoutDmg {
    std::optional<std::string> fundo;
    std::optional<Posicao> posicao_janela;
    Tamanho janela;
    Posicao icone_app;
    Posicao link_aplicativos;
};

struct Empacotamento {
    std::vector<std::string> icones;
    std::optional<std::string> editor;
    std::optional<std::string> pagina_inicial;
    std::vector<std::string> recursos;
    std::optional<std::string> direitos;
    std::optional<std::string> categoria;
    std::optional<std::string> descricao_curta;
    std::optional<std::string> descricao_longa;
    std::vector<std::string> associacoes_arquivos;
    std::vector<std::string> programas_externos;
    std::string rpm_release;
    std::optional<std::string> macos_versao_minima;
    LayoutDmg dmg;
    std::optional<std::string> ios_versao_minima;
    std::uint32_t android_sdk_minimo = 0;
};

struct Configuracao {
    // identity
    std::optional<std::string> esquema;
    std::optional<std::string> nome_produto;
    std::optional<std::string> nome_programa;
    std::optional<std::string> versao;
    std::string identificador;
    // groups
    ConfigApp app;
    ConfigBuild build;
    Empacotamento empacotamento;
    // Settings per component: "deep-link", "updater" (objects with keys in
    // lexical order, as nlohmann::json keeps them).
    std::map<std::string, nlohmann::json> componentes;
};

// ---------------------------------------------------------------- package information

// Semantic version (major.minor.patch, optional pre-release and build metadata).
using VersaoSemantica = comum::VersaoSemantica;
using comum::analisar_versao;

struct InfoPacote {
    std::string nome;
    VersaoSemantica versao;
    std::string_view autores;
    std::string_view descricao;
    std::string_view nome_pacote;
};

// ---------------------------------------------------------------- context

// The asset table of the shell's own page scheme. The pages come from the
// remote web application, so the application embeds nothing.
struct TabelaAtivos {
    std::map<std::string, std::vector<std::uint8_t>> arquivos;
    std::vector<std::string> hashes_csp_globais;
    std::map<std::string, std::vector<std::string>> hashes_csp_paginas;

    const std::vector<std::uint8_t>* buscar(const std::string& caminho) const;
};

struct Contexto {
    Configuracao configuracao;
    std::unique_ptr<TabelaAtivos> ativos;
    std::optional<casca::Imagem> icone_janela;
    std::optional<std::vector<std::uint8_t>> icone_app;
    std::optional<casca::Imagem> icone_bandeja;
    InfoPacote pacote;
    TabelaAcesso acesso;
    // The page scripts of the shell's components. The shell builds them
    // itself (its page API in src/casca/gtk, one script per component from
    // casca::Componente::script_pagina()); the application adds nothing, so
    // the list it hands over is empty.
    std::vector<std::string> scripts_pagina;
};

// The default window icon: 32 × 32 RGBA pixels (4,096 bytes), the application
// icon's small size, built into the program.
casca::Imagem icone_janela_padrao();
// The same icon at 16, 24, 48, 64, 128 and 256 pixels, PNG files built into the
// program (the build draws both from icons/selvarine.svg).
std::vector<std::span<const std::uint8_t>> icones_janela_png();

// Builds the whole context. A parse that fails (with the built-in values none
// does) ends the process with a message on standard error.
Contexto gerar_contexto(std::unique_ptr<TabelaAtivos> ativos);

// The shared result slot between start-up and the context thread.
struct SlotContexto {
    std::optional<Contexto> valor;
};

using GeradorContexto = Contexto (*)(std::unique_ptr<TabelaAtivos>);

// What the context thread receives: the asset table, one reference to the
// slot, and the function that builds the context (gerar_contexto; tests may
// wrap it to look at the thread it runs on).
struct PacoteContexto {
    std::unique_ptr<TabelaAtivos> ativos;
    std::shared_ptr<SlotContexto> slot;
    GeradorContexto gerar = &gerar_contexto;
};

// Main of the context thread: builds the context, stores it in the slot
// (releasing a value already there) and drops its slot reference.
void executar_thread_contexto(std::unique_ptr<PacoteContexto> pacote);

// Size of the context thread's stack.
inline constexpr std::size_t PILHA_CONTEXTO = 8u * 1024u * 1024u;

// Start-up's side: starts the context thread with an 8 MiB stack, waits for
// it and returns the context, ready to be handed to the shell. Ends the
// process with "unable to create thread with 8MiB stack" and the system's
// error when the thread cannot be started.
std::shared_ptr<const Contexto> construir_contexto_em_thread(std::unique_ptr<TabelaAtivos> ativos = std::make_unique<TabelaAtivos>(),
                                      GeradorContexto gerar = &gerar_contexto);

}  // namespace lib
