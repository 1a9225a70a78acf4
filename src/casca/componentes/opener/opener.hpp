// Opener ("opener"): addresses and paths in the desktop's default
// applications, and a file shown in the file manager.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "casca/app.hpp"
#include "casca/componente.hpp"
#include "casca/ponte.hpp"

namespace casca::opener {

// Opens an address with its scheme's default application (GIO, else xdg-open).
std::expected<void, std::string> abrir_url(const std::string& url);
// Opens an http or https address in the default web browser (the desktop's
// default application for https addresses); any other address is refused.
std::expected<void, std::string> abrir_no_navegador(const std::string& url);
// Opens a file or folder with its type's default application.
std::expected<void, std::string> abrir_caminho(const std::string& caminho);
// Shows the file selected in the file manager (org.freedesktop.FileManager1
// on the session bus), else opens the folder that holds it.
std::expected<void, std::string> revelar(const std::string& caminho);

// Schemes that the page may open with "plugin:opener|open_url" and that its
// click handler takes from the page.
bool esquema_permitido(const std::string& url);
// The address's scheme in lower case ("" when it has none); whether it is http or https.
std::string esquema_de(const std::string& url);
bool esquema_web(const std::string& url);

class Opener : public casca::Componente {
public:
    std::string nome() const override { return "opener"; }
    std::string script_pagina() const override;
    bool comando(App& app, const std::string& cmd, ChamadaPagina& c) override;
};

std::unique_ptr<casca::Componente> componente();

// The component under the name the application registers.
using Componente = Opener;

}  // namespace casca::opener
