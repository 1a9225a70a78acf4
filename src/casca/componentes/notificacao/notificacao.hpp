// Notifications ("notification") through libnotify: the application shows a
// title and an optional body; the page has the notification commands.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "casca/casca.hpp"
#include "comum/ajustes.hpp"

namespace casca::notificacao {

inline constexpr const char* NOME_PRODUTO = "Selvarine";
// The "desktop-entry" hint: the name of the desktop file without ".desktop".
inline constexpr const char* IDENTIDADE = ajustes::IDENTIFICADOR;
inline constexpr const char* SEM_CANAIS = "notification channels do not exist on this desktop";

// Shows one notification (any thread). The title is used as given, also when
// empty; without a body the notification has a title only.
std::expected<void, std::string> mostrar(const std::string& titulo, const std::optional<std::string>& corpo);

// Whether a notification server answers on the session bus.
bool servidor_disponivel();

class Notificacao : public casca::Componente {
public:
    Notificacao();
    ~Notificacao() override;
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
};

std::unique_ptr<casca::Componente> componente();

// The component under the name the application registers.
using Componente = Notificacao;

}  // namespace casca::notificacao
