// The tests' private session bus: a stand-in that does not start leaves
// neither its bus nor its folder behind.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "fixtures/barramento.hpp"
#include "fixtures/fixtures.hpp"

namespace {

// For both service modes, building the private bus with a setup callback that returns an error
// must throw `std::runtime_error`. Afterwards the address that bus had exported must no longer
// accept connections, and for the closed bus its socket folder must be gone.
TEST(BarramentoPrivado, QueNaoComecaNaoDeixaNada) {
    using S = teste::BarramentoPrivado::Servicos;
    struct Caso {
        const char* nome;
        S servicos;
    } casos[] = {{"closed bus", S::Nenhum}, {"the session's services", S::DaMaquina}};
    for (const auto& c : casos) {
        // Clears the session address for this scope, so whatever the callback reads from
        // `DBUS_SESSION_BUS_ADDRESS` can only have been set by the private bus itself.
        teste::VariavelAmbiente ambiente("DBUS_SESSION_BUS_ADDRESS", nullptr);
        std::string endereco;
        bool respondia = false;
        EXPECT_THROW(teste::BarramentoPrivado(c.servicos,
                                              [&](GDBusConnection* con) -> std::string {
                                                  endereco = std::getenv("DBUS_SESSION_BUS_ADDRESS");
                                                  respondia = !g_dbus_connection_is_closed(con);
                                                  return "the stand-in refuses";
                                              }),
                     std::runtime_error)
            << c.nome;
        // Shows the callback ran on a live connection, so a failed connect afterwards means
        // teardown happened, not that the bus never came up.
        ASSERT_TRUE(respondia) << c.nome;
        GError* e = nullptr;
        GDBusConnection* outra = teste::BarramentoPrivado::conectar(endereco, &e);
        EXPECT_EQ(outra, nullptr) << c.nome << ": the bus at " << endereco << " still answers";
        if (outra) g_object_unref(outra);
        if (e) g_error_free(e);
        // The closed bus's socket lies in a folder of its own.
        const std::string prefixo = "unix:path=";
        if (c.servicos == S::Nenhum && endereco.starts_with(prefixo)) {
            // Takes the path up to the first comma: "unix:path=/tmp/d/s,guid=1" gives "/tmp/d/s",
            // whose parent is "/tmp/d". With no comma, `find` returns `npos`, and `substr` clamps
            // the huge count to the end of the text.
            auto pasta = std::filesystem::path(endereco.substr(prefixo.size(), endereco.find(',') - prefixo.size()))
                             .parent_path();
            EXPECT_FALSE(std::filesystem::exists(pasta)) << pasta;
        }
    }
}

}  // namespace
