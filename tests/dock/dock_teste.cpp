// The launcher badge: the Unity launcher-entry signal on the session bus, as a
// dock listening on that bus receives it. Needs a session bus (dbus-run-session).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "casca/memoria.hpp"
#include "dock/dock.hpp"

namespace {

struct Sinal {
    std::string remetente_caminho;
    std::string app_uri;
    std::optional<std::int64_t> count;
    std::optional<bool> count_visible;
    std::optional<std::string> label;
};

// A separate connection to the session bus, subscribed to the launcher-entry
// signal, as a dock would be; the signals arrive in its own main context.
class Ouvinte {
public:
    Ouvinte() {
        ctx_ = g_main_context_new();
        g_main_context_push_thread_default(ctx_);
        GError* erro = nullptr;
        gchar* endereco = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &erro);
        if (endereco) {
            bus_ = g_dbus_connection_new_for_address_sync(
                endereco,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &erro);
            g_free(endereco);
        }
        if (erro) {
            motivo_ = erro->message;
            g_error_free(erro);
        }
        // Only this process's signals (the badge is sent on the shared session
        // connection): other test programs on the same bus send theirs too.
        // The reference is kept for the whole test program so that the shared
        // connection, and with it its unique name, stays the same.
        static GDBusConnection* propria = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (propria) remetente_ = g_dbus_connection_get_unique_name(propria);
        if (bus_) {
            inscricao_ = g_dbus_connection_signal_subscribe(
                bus_, remetente_.empty() ? nullptr : remetente_.c_str(), "com.canonical.Unity.LauncherEntry",
                "Update", nullptr, nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE, &Ouvinte::ao_sinal, this, nullptr);
            // A round trip to the bus daemon: the match rule is in place once it answers.
            GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (r) g_variant_unref(r);
        }
        g_main_context_pop_thread_default(ctx_);
    }
    ~Ouvinte() {
        if (bus_) {
            g_dbus_connection_signal_unsubscribe(bus_, inscricao_);
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
        while (g_main_context_iteration(ctx_, FALSE)) {
        }
        g_main_context_unref(ctx_);
    }
    bool conectado() const { return bus_ != nullptr; }
    const std::string& motivo() const { return motivo_; }

    // Runs the context until n signals arrived or the deadline passed.
    std::vector<Sinal> esperar(std::size_t n, std::chrono::seconds prazo = std::chrono::seconds(10)) {
        auto fim = std::chrono::steady_clock::now() + prazo;
        while (sinais_.size() < n && std::chrono::steady_clock::now() < fim) {
            if (!g_main_context_iteration(ctx_, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return sinais_;
    }
private:
    std::string remetente_;
    static void ao_sinal(GDBusConnection*, const gchar*, const gchar* caminho, const gchar*, const gchar*,
                         GVariant* params, gpointer dados) {
        auto* self = static_cast<Ouvinte*>(dados);
        Sinal s;
        s.remetente_caminho = caminho;
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv})"))) {
            s.app_uri = std::string("tipo inesperado ") + g_variant_get_type_string(params);
            self->sinais_.push_back(std::move(s));
            return;
        }
        const gchar* uri = nullptr;
        GVariant* props = nullptr;
        g_variant_get(params, "(&s@a{sv})", &uri, &props);
        s.app_uri = uri;
        gint64 c = 0;
        gboolean v = FALSE;
        const gchar* l = nullptr;
        if (g_variant_lookup(props, "count", "x", &c)) s.count = c;
        if (g_variant_lookup(props, "count-visible", "b", &v)) s.count_visible = v != FALSE;
        if (g_variant_lookup(props, "label", "&s", &l)) s.label = l;
        g_variant_unref(props);
        self->sinais_.push_back(std::move(s));
    }

    GMainContext* ctx_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    guint inscricao_ = 0;
    std::string motivo_;
    std::vector<Sinal> sinais_;
};

}  // namespace

TEST(Rotulo, ZeroVazioAte99NumeroAcimaNoventaENovePositivo) {
    EXPECT_EQ(dock::rotulo_badge(0), "");
    EXPECT_EQ(dock::rotulo_badge(1), "1");
    EXPECT_EQ(dock::rotulo_badge(7), "7");
    EXPECT_EQ(dock::rotulo_badge(99), "99");
    EXPECT_EQ(dock::rotulo_badge(100), "99+");
    EXPECT_EQ(dock::rotulo_badge(4294967295u), "99+");
}

TEST(Badge, SinalDoLancadorNoBarramentoDeSessao) {
    Ouvinte ouvinte;
    ASSERT_TRUE(ouvinte.conectado()) << "no session bus (run under dbus-run-session): " << ouvinte.motivo();

    casca::Construtor c;
    auto m = teste::construir(c);

    struct Caso {
        std::uint32_t quantidade;
        const char* rotulo;
        std::int64_t contagem;
        bool visivel;
    };
    const Caso casos[] = {
        {0, "", 0, false}, {7, "7", 7, true}, {99, "99", 99, true}, {100, "99+", 99, true},
        {4294967295u, "99+", 99, true},
    };
    for (const auto& k : casos) dock::definir_badge(*m.app, k.quantidade);

    auto sinais = ouvinte.esperar(std::size(casos));
    ASSERT_EQ(sinais.size(), std::size(casos));
    for (std::size_t i = 0; i < sinais.size(); ++i) {
        SCOPED_TRACE("quantidade " + std::to_string(casos[i].quantidade));
        EXPECT_EQ(sinais[i].app_uri, "application://com.selvarine.desktop.desktop");
        EXPECT_EQ(sinais[i].label, std::optional<std::string>(casos[i].rotulo));
        EXPECT_EQ(sinais[i].count, std::optional<std::int64_t>(casos[i].contagem));
        EXPECT_EQ(sinais[i].count_visible, std::optional<bool>(casos[i].visivel));
    }
}

TEST(Badge, ForaDaThreadPrincipalSoRegistra) {
    Ouvinte ouvinte;
    ASSERT_TRUE(ouvinte.conectado()) << "no session bus (run under dbus-run-session): " << ouvinte.motivo();

    casca::Construtor c;
    auto m = teste::construir(c);

    testing::internal::CaptureStderr();
    std::thread([&] { dock::definir_badge(*m.app, 5); }).join();
    std::string erro = testing::internal::GetCapturedStderr();
    EXPECT_EQ(erro, "[dock] badge ignorado: chamada fora da main thread\n");

    // A call on the main thread afterwards: signals of one sender keep their
    // order on the bus, so had the first call sent anything it would come first.
    dock::definir_badge(*m.app, 3);
    auto sinais = ouvinte.esperar(1);
    ASSERT_GE(sinais.size(), 1u);
    EXPECT_EQ(sinais[0].label, std::optional<std::string>("3"));
}
