#include "nativo/nativo.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "comum/base64.hpp"
#include "comum/texto.hpp"
#include "janela/janela.hpp"

namespace nativo {

std::shared_ptr<casca::Janela> obter_janela_atual(casca::App& app) { return janela::janela_atual(app); }

std::string script_evento(const casca::Json& detalhe) {
    // nlohmann's object keeps its members sorted by name: the compact dump is the
    // form the page expects.
    return "window.dispatchEvent(new CustomEvent('selv:nativo', { detail: " +
           detalhe.dump(-1, ' ', false, casca::Json::error_handler_t::replace) + " }))";
}

void disparar_evento_pagina(const std::shared_ptr<casca::Janela>& j, const casca::Json& detalhe) {
    if (!j) return;
    j->avaliar_script(script_evento(detalhe));
}

void emitir_evento(casca::App& app, casca::Json detalhe) {
    auto enviar = [&app, detalhe = std::move(detalhe)] {
        auto j = obter_janela_atual(app);
        if (j) disparar_evento_pagina(j, detalhe);
    };
    if (app.na_thread_principal())
        enviar();
    else
        app.postar(std::move(enviar));
}

std::string tipo_mime(const std::string& nome) {
    static const std::map<std::string, std::string> tabela = {
        {"md", "text/markdown"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"svg", "image/svg+xml"},
        {"pdf", "application/pdf"},
        {"txt", "text/plain"},
        {"csv", "text/csv"},
        {"doc", "application/msword"},
        {"xls", "application/vnd.ms-excel"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    };
    auto ponto = nome.rfind('.');
    if (ponto == std::string::npos) return "application/octet-stream";
    std::string ext = nome.substr(ponto + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    auto it = tabela.find(ext);
    return it == tabela.end() ? "application/octet-stream" : it->second;
}

std::vector<Arquivo> ler_arquivos(const std::vector<std::string>& caminhos) {
    std::vector<Arquivo> saida;
    std::size_t orcamento = MAXIMO_FILA;
    for (const auto& caminho : caminhos) {
        if (orcamento == 0) break;
        struct stat st {};
        if (caminho.empty() || ::stat(caminho.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (static_cast<std::uint64_t>(st.st_size) > LIMITE_ARQUIVO) continue;
        --orcamento;
        std::ifstream f(caminho, std::ios::binary);
        if (!f) continue;
        std::string conteudo((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (f.bad()) continue;
        std::string nome = std::filesystem::path(caminho).filename().string();
        if (nome.empty()) continue;
        nome = comum::utf8_com_perdas(nome);
        saida.push_back({nome, tipo_mime(nome), comum::base64_codificar(conteudo), "arquivo"});
    }
    return saida;
}

void enfileirar_arquivos(casca::App& app, std::vector<Arquivo> arquivos) {
    if (arquivos.empty()) return;
    if (auto* fila = app.estado<Fila>()) {
        std::lock_guard trava(fila->m);
        for (auto& a : arquivos) fila->itens.push_back(std::move(a));
        if (fila->itens.size() > MAXIMO_FILA)
            fila->itens.erase(fila->itens.begin(),
                              fila->itens.begin() + static_cast<long>(fila->itens.size() - MAXIMO_FILA));
    }
    janela::mostrar_principal(app);
    emitir_evento(app, casca::Json{{"tipo", "arquivos"}});
}

void receber_caminhos(casca::App& app, const std::vector<std::string>& caminhos) {
    enfileirar_arquivos(app, ler_arquivos(caminhos));
}

std::string escrever_arquivos(const std::vector<Arquivo>& arquivos) {
    // Records keep their field order: written by hand rather than as sorted objects.
    std::string s = "[";
    bool primeiro = true;
    auto str = [](const std::string& v) {
        return casca::Json(v).dump(-1, ' ', false, casca::Json::error_handler_t::replace);
    };
    for (const auto& a : arquivos) {
        if (!primeiro) s += ",";
        primeiro = false;
        s += "{\"nome\":" + str(a.nome) + ",\"tipo\":" + str(a.tipo) + ",\"base64\":" + str(a.base64) +
             ",\"origem\":" + str(a.origem) + "}";
    }
    return s + "]";
}

}  // namespace nativo
