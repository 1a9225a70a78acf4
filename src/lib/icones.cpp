/*
 * Gives read-only access to the icon files compiled into the program as a GLib resource. On first
 * use, arquivos() registers the resource, lists the files under one resource folder and loads each
 * into a GBytes kept for the program's life, in a map sorted by name. icone_embutido looks a name
 * up there and returns a span over those bytes; icones_janela_png collects six PNG sizes in order.
 * Any lookup failure is treated as a build fault and aborts.
 */
#include "lib/icones.hpp"

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "lib/contexto.hpp"

// Made by glib-compile-resources from the drawn icons (cmake/icones.cmake).
extern "C" {
GResource* selv_icones_get_resource(void);
void selv_icones_register_resource(void);
}

namespace lib {

namespace {

// Resource folder; each file path is this prefix, "/" and the file name.
constexpr std::string_view PASTA = "/com/selvarine/desktop/icones";

[[noreturn]] void falha_da_build(const std::string& texto) {
    std::fflush(stdout);
    std::fprintf(stderr, "the built-in icons: %s\n", texto.c_str());
    std::abort();
}

// Every file of the resource, read once; the bytes are kept for the program's
// life, so the spans handed out never dangle.
const std::map<std::string, GBytes*, std::less<>>& arquivos() {
    // A function-local static is initialised once, safely across threads; the lambda runs only on
    // the first call.
    static const std::map<std::string, GBytes*, std::less<>> tabela = [] {
        selv_icones_register_resource();
        GResource* recurso = selv_icones_get_resource();
        GError* erro = nullptr;
        gchar** nomes =
            g_resource_enumerate_children(recurso, std::string(PASTA).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &erro);
        // The GError is never freed, since abort follows at once.
        if (!nomes) falha_da_build(erro ? erro->message : "no files");
        std::map<std::string, GBytes*, std::less<>> t;
        // g_resource_enumerate_children returns a null-terminated array of names.
        for (gchar** n = nomes; *n; ++n) {
            const std::string caminho = std::string(PASTA) + "/" + *n;
            GBytes* b = g_resource_lookup_data(recurso, caminho.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &erro);
            if (!b) falha_da_build(caminho + ": " + (erro ? erro->message : "unreadable"));
            // Keys are bare file names without the folder. The GBytes references are never
            // released, which keeps every span valid.
            t.emplace(*n, b);
        }
        // The names were copied into the map keys, so the array can be freed.
        g_strfreev(nomes);
        return t;
    }();
    return tabela;
}

}  // namespace

std::span<const std::uint8_t> icone_embutido(std::string_view nome) {
    const auto& t = arquivos();
    // std::less<> lets find take the string_view without building a std::string.
    auto it = t.find(nome);
    if (it == t.end()) falha_da_build("no file " + std::string(nome));
    gsize tamanho = 0;
    const auto* dados = static_cast<const std::uint8_t*>(g_bytes_get_data(it->second, &tamanho));
    return {dados, tamanho};
}

std::vector<std::span<const std::uint8_t>> icones_janela_png() {
    std::vector<std::span<const std::uint8_t>> r;
    // Fixed order, smallest to largest; a missing file aborts through icone_embutido.
    for (std::string_view nome : {"janela-16.png", "janela-24.png", "janela-48.png", "janela-64.png", "janela-128.png",
                                  "janela-256.png"})
        r.push_back(icone_embutido(nome));
    return r;
}

}  // namespace lib
