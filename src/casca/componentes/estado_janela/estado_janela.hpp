// Window size and position persistence ("window-state"): the geometry of each
// window is restored when the window is created and saved when it closes, is
// destroyed, moves or is resized, and at exit, in one JSON file.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "casca/app.hpp"
#include "casca/componente.hpp"
#include "casca/eventos.hpp"
#include "casca/janela.hpp"
#include "casca/ponte.hpp"

namespace casca::estado_janela {

// State kinds of the mask.
inline constexpr unsigned TAMANHO = 1, POSICAO = 2, MAXIMIZADA = 4, VISIVEL = 8, DECORACOES = 16, TELA_CHEIA = 32;
inline constexpr unsigned TODOS = 63;
inline constexpr const char* ARQUIVO = ".window-state.json";

struct Opcoes {
    std::vector<std::string> negados;  // labels never saved nor restored
    unsigned mascara = TODOS;
    std::string pasta;  // empty: the per-user data folder
    std::string arquivo = ARQUIVO;  // the state file's name in that folder
};

using Mapa = std::map<std::string, Geometria>;

// A saved geometry placed for the monitors there are now: left as it is when
// the whole window lies on them; otherwise moved into the work area of the
// monitor that shows most of it (the nearest when none does), keeping its size
// where that fits and shrinking it to the work area where it does not. No
// monitors known: unchanged.
Geometria encaixar_em_monitores(Geometria g, const std::vector<Retangulo>& areas);

// Reads the state file: a missing or malformed file (or entry) gives no state.
Mapa ler_arquivo(const std::string& caminho);
// Writes it atomically (temporary file in the same folder, then rename).
std::expected<void, std::string> gravar_arquivo(const std::string& caminho, const Mapa& m);

class EstadoJanela : public casca::Componente {
public:
    explicit EstadoJanela(Opcoes o = {});
    EstadoJanela(std::vector<std::string> negados, unsigned mascara, std::string arquivo = ARQUIVO);
    std::string nome() const override { return "window-state"; }
    std::string script_pagina() const override;
    void iniciar(App& app) override;
    bool comando(App& app, const std::string& cmd, ChamadaPagina& c) override;
    void janela_criada(App& app, Janela& j) override;
    void evento_janela(App& app, Janela& j, const EventoJanela& e) override;
    void evento_app(App& app, const EventoApp& e) override;

    std::string caminho() const;  // the state file; empty when no folder can be named
    // Takes the window's current geometry into the saved state (not the file).
    void registrar(Janela& j);
    std::expected<void, std::string> gravar();  // every live window, then the file
    Mapa estado() const;

private:
    bool negado(const std::string& rotulo) const;
    void carregar();
    Opcoes o_;
    mutable std::mutex m_;
    Mapa estado_;
    bool carregado_ = false;
    App* app_ = nullptr;
};

std::unique_ptr<casca::Componente> componente(Opcoes o);

// The component under the name the application registers.
using Componente = EstadoJanela;

}  // namespace casca::estado_janela
