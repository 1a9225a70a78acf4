// The update flow: periodic and manual checks for a new release.
#pragma once

#include <chrono>
#include <expected>
#include <future>
#include <string>

#include "casca/app.hpp"

namespace atualizacao {

// The first periodic check comes this long after start-up, each later one this
// long after the end of the previous check.
inline constexpr std::chrono::seconds PRIMEIRA_VERIFICACAO{20};
inline constexpr std::chrono::seconds INTERVALO_VERIFICACOES{21600};

// One check. When an update is installed and waits for a restart (stored in
// Pronta, or installed by the page through the updater's own commands, which
// is then stored there), only re-announces it to the page. Otherwise asks the updater component: no update
// (a manual check says so in a notification), or an update that is downloaded,
// verified and installed, then remembered in Pronta, notified and announced.
// The error is the updater component's text.
std::expected<void, std::string> verificar(casca::App& app, bool manual);

// Checks after the first wait, then again after each interval, until the
// application's runtime shuts down.
void verificar_periodicamente(casca::App& app, std::chrono::milliseconds primeira = PRIMEIRA_VERIFICACAO,
                              std::chrono::milliseconds intervalo = INTERVALO_VERIFICACOES);

// Starts the periodic checks on the application's runtime and returns at once;
// the future is the task's join handle (drop it to let the task run detached).
std::future<void> agendar_verificacoes(casca::App& app);

// Starts a manual update check in the background and returns at once. A failed
// check writes the log line "[atualizacao] " and the error.
void procurar_atualizacao(casca::App& app);

}  // namespace atualizacao
