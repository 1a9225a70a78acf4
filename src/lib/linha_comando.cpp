/*
 * Handles the options read before the shell starts. analisar_linha_comando finds the first
 * argument starting with '-' and classifies it as help, version or unknown. atender_linha_comando
 * skips argv[0], classifies the rest and writes the matching text in the user's language. It
 * returns 0 after help or version, 2 after an unknown option, and no value when the application
 * should start. Texts come from per-language templates filled by preencher.
 */
#include "lib/linha_comando.hpp"

#include <cstdio>
#include <filesystem>

namespace lib {

namespace {

struct TextosLinha {
    std::string_view uso, descricao, opcoes, ajuda, versao, desconhecida, dica;
};

const TextosLinha& textos(menu::Idioma i) {
    static const TextosLinha pt{
        "Uso: {} [OPÇÃO] [ARQUIVO|LINK]...",
        "Abre a Selvarine. Os arquivos são entregues à página (até 5, de até 10 MiB cada) e\n"
        "os links selvarine: abrem a página correspondente. Com a Selvarine já aberta,\n"
        "arquivos e links vão para a janela que está aberta.",
        "Opções:",
        "mostra esta ajuda e sai",
        "mostra a versão e sai",
        "{}: opção desconhecida: {}",
        "Use \"{} --help\" para ver as opções.",
    };
    static const TextosLinha en{
        "Usage: {} [OPTION] [FILE|LINK]...",
        "Opens Selvarine. Files are handed to the page (up to 5, each up to 10 MiB) and\n"
        "selvarine: links open their page. When Selvarine is already running, files and\n"
        "links go to the open window.",
        "Options:",
        "show this help and exit",
        "show the version and exit",
        "{}: unknown option: {}",
        "Try \"{} --help\" for the options.",
    };
    static const TextosLinha es{
        "Uso: {} [OPCIÓN] [ARCHIVO|ENLACE]...",
        "Abre Selvarine. Los archivos se entregan a la página (hasta 5, de hasta 10 MiB cada\n"
        "uno) y los enlaces selvarine: abren su página. Con Selvarine ya abierta, archivos\n"
        "y enlaces van a la ventana abierta.",
        "Opciones:",
        "muestra esta ayuda y sale",
        "muestra la versión y sale",
        "{}: opción desconocida: {}",
        "Use \"{} --help\" para ver las opciones.",
    };
    // Portuguese and Spanish have their own tables; English and any other value fall through to
    // the English one.
    switch (i) {
        case menu::Idioma::Portugues: return pt;
        case menu::Idioma::Espanhol: return es;
        case menu::Idioma::Ingles: break;
    }
    return en;
}

// The pattern with each "{}" replaced by the next value.
std::string preencher(std::string_view modelo, std::initializer_list<std::string_view> valores) {
    std::string s;
    auto v = valores.begin();
    for (std::size_t i = 0; i < modelo.size(); ++i) {
        // Each "{}" takes the next value, and the ++i skips its '}'. Once values run out, later
        // "{}" are copied as they are: "{}: {} {}" with {"a", "b"} gives "a: b {}". compare near
        // the end reads a shorter substring and never overruns.
        if (modelo.compare(i, 2, "{}") == 0 && v != valores.end()) {
            s += *v++;
            ++i;
        } else {
            s += modelo[i];
        }
    }
    return s;
}

std::string nome_programa(const std::vector<std::string>& argumentos) {
    if (argumentos.empty()) return "selvarine";
    // "/usr/bin/x" gives "x"; a missing argv[0] or a path ending in a separator (empty filename)
    // gives the default name.
    std::string n = std::filesystem::path(argumentos.front()).filename().string();
    return n.empty() ? std::string("selvarine") : n;
}

}  // namespace

PedidoLinha analisar_linha_comando(const std::vector<std::string>& argumentos) {
    for (const auto& a : argumentos) {
        // Only the first argument starting with '-' decides and later ones are ignored: {"a.txt",
        // "--version", "--bogus"} gives Versao. A lone "-" counts as unknown.
        if (a.empty() || a[0] != '-') continue;
        if (a == "--help" || a == "-h") return {PedidoLinha::Tipo::Ajuda, a};
        if (a == "--version") return {PedidoLinha::Tipo::Versao, a};
        return {PedidoLinha::Tipo::Desconhecida, a};
    }
    return {};
}

std::string texto_ajuda(menu::Idioma i, std::string_view programa) {
    const auto& t = textos(i);
    // Usage line, description, a blank line, the options heading, then two fixed-width option
    // lines; only the descriptions are translated.
    std::string s = preencher(t.uso, {programa}) + "\n" + std::string(t.descricao) + "\n\n" + std::string(t.opcoes) +
                    "\n";
    s += "  -h, --help     " + std::string(t.ajuda) + "\n";
    s += "      --version  " + std::string(t.versao) + "\n";
    return s;
}

std::string texto_versao(std::string_view nome, std::string_view versao) {
    // Not translated: name "X" and version "1.2.0" give "X 1.2.0\n".
    return std::string(nome) + " " + std::string(versao) + "\n";
}

std::string texto_opcao_desconhecida(menu::Idioma i, std::string_view programa, std::string_view opcao) {
    const auto& t = textos(i);
    return preencher(t.desconhecida, {programa, opcao}) + "\n" + preencher(t.dica, {programa}) + "\n";
}

std::optional<int> atender_linha_comando(const std::vector<std::string>& argumentos, std::string_view nome,
                                         std::string_view versao) {
    // Drops argv[0]; with no arguments the rest is empty, so the answer is to start.
    std::vector<std::string> resto(argumentos.size() > 1 ? argumentos.begin() + 1 : argumentos.end(),
                                   argumentos.end());
    const PedidoLinha p = analisar_linha_comando(resto);
    const std::string programa = nome_programa(argumentos);
    auto escrever = [](std::FILE* f, const std::string& s) {
        std::fwrite(s.data(), 1, s.size(), f);
        // Flushed at once so the text is out before the caller ends the process.
        std::fflush(f);
    };
    switch (p.tipo) {
        case PedidoLinha::Tipo::Iniciar:
            return std::nullopt;
        case PedidoLinha::Tipo::Ajuda:
            escrever(stdout, texto_ajuda(menu::idioma(), programa));
            return 0;
        case PedidoLinha::Tipo::Versao:
            escrever(stdout, texto_versao(nome, versao));
            return 0;
        case PedidoLinha::Tipo::Desconhecida:
            escrever(stderr, texto_opcao_desconhecida(menu::idioma(), programa, p.opcao));
            // Unknown options go to standard error with status 2; help and version go to standard
            // output with status 0.
            return 2;
    }
    // Reached only for a value outside the listed types.
    return std::nullopt;
}

}  // namespace lib
