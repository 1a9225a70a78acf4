// Notifications ("notification") through libnotify: the application shows a
// title and an optional body; the page has the notification commands.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "casca/app.hpp"
#include "casca/componente.hpp"
#include "casca/ponte.hpp"
#include "comum/ajustes.hpp"

namespace casca::notificacao {

inline constexpr const char* NOME_PRODUTO = "Selvarine";
// The "desktop-entry" hint: the name of the desktop file without ".desktop".
inline constexpr const char* IDENTIDADE = ajustes::IDENTIFICADOR;
inline constexpr const char* SEM_CANAIS = "notification channels do not exist on this desktop";

// What a click on a notification does (its default action); it runs on the
// main thread.
using Acao = std::function<void()>;

// Shows one notification (any thread). The title is used as given, also when
// empty; without a body the notification has a title only. A click runs
// ao_clicar, or, when there is none, the action the application gave the
// component (bringing its main window forward).
std::expected<void, std::string> mostrar(const std::string& titulo, const std::optional<std::string>& corpo,
                                         Acao ao_clicar = {});

// Whether a notification server answers on the session bus.
bool servidor_disponivel();

class Notificacao : public casca::Componente {
public:
    // ao_clicar: the default action of every notification that names none.
    explicit Notificacao(std::function<void(App&)> ao_clicar = {});
    ~Notificacao() override;
    void iniciar(App& app) override;
    std::string nome() const override { return "notification"; }
    std::string script_pagina() const override;
    bool comando(App& app, const std::string& cmd, ChamadaPagina& c) override;

    struct Ativa {
        std::int64_t id = 0;
        std::string titulo;
        std::optional<std::string> corpo;
        void* objeto = nullptr;  // NotifyNotification, one reference
    };
    std::vector<Json> ativas() const;

private:
    std::expected<void, std::string> notificar(const Json& opcoes);
    void fechar(std::int64_t id);
    struct Estado;
    std::shared_ptr<Estado> estado_;
    std::function<void(App&)> ao_clicar_;
};

std::unique_ptr<casca::Componente> componente();

// The component under the name the application registers.
using Componente = Notificacao;

}  // namespace casca::notificacao
