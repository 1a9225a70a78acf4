#include "preview_local/falhas.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "comum/json.hpp"
#include "comum/sistema.hpp"
#include "comum/texto.hpp"
#include "preview_local/caminhos_seguros.hpp"

namespace preview_local {

namespace fs = std::filesystem;

namespace {

std::string minusculas(std::string_view s) {
    std::string r(s);
    std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return r;
}

bool contem(std::string_view texto, std::string_view parte) { return texto.find(parte) != std::string_view::npos; }

std::string cortar(std::string_view texto) { return comum::primeiros_caracteres(texto, LIMITE_FALHA); }

// Colour and cursor sequences (CSI, OSC and two-byte escapes) removed;
// carriage returns end a line as line feeds do.
std::string sem_controles(std::string_view s) {
    std::string r;
    r.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\x1b' && i + 1 < s.size()) {
            char k = s[i + 1];
            if (k == '[') {
                i += 2;
                while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7e)) ++i;
            } else if (k == ']') {
                i += 2;
                while (i < s.size() && s[i] != '\a' && !(s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\')) ++i;
                if (i < s.size() && s[i] == '\x1b') ++i;
            } else {
                ++i;
            }
            continue;
        }
        r.push_back(c == '\r' ? '\n' : c);
    }
    return r;
}

std::vector<std::string> linhas_de(std::string_view texto) {
    std::vector<std::string> r;
    std::string limpo = sem_controles(texto);
    std::size_t i = 0;
    while (i <= limpo.size()) {
        std::size_t f = limpo.find('\n', i);
        if (f == std::string::npos) f = limpo.size();
        std::string_view l = comum::aparar(std::string_view(limpo).substr(i, f - i));
        if (!l.empty()) r.emplace_back(l);
        i = f + 1;
    }
    return r;
}

// Lines that say nothing about a failure: stack frames, pnpm's progress
// lines and bars, the sandbox launcher's note on the Landlock version and
// the messages of the sandbox's network program, which the launcher passes
// on to the log (its own line says why it refused to run the program).
bool linha_sem_motivo(std::string_view l) {
    if (l.starts_with("at ") || l.starts_with("Progress: ") || l.starts_with("selv-sandbox: Landlock ABI ") ||
        l.starts_with("selv-sandbox: pasta: "))
        return true;
    return l.find_first_not_of("+-") == std::string_view::npos;
}

// "…:<digits>": the place Node.js names above the source line that threw.
bool local_de_codigo(std::string_view l) {
    auto p = l.rfind(':');
    if (p == std::string_view::npos || p == 0 || p + 1 == l.size()) return false;
    return l.find_first_not_of("0123456789", p + 1) == std::string_view::npos;
}

// A Node.js report of an uncaught exception: the place ("file:line"), the
// source line, a line of carets under it, then (after a blank line) the error
// ("TypeError: …", "Error [ERR_…]: …", or the thrown value itself), its stack
// and its properties, and last "Node.js v…". Lines [inicio, fim) hold it.
struct RelatoNode {
    std::size_t inicio = 0, fim = 0;
    std::string local, erro;
};

std::optional<RelatoNode> relato_node(const std::vector<std::string>& linhas) {
    for (std::size_t i = linhas.size(); i-- > 2;) {
        if (linhas[i].find_first_not_of('^') != std::string::npos || !local_de_codigo(linhas[i - 2])) continue;
        RelatoNode r;
        r.inicio = i - 2;
        r.local = linhas[i - 2];
        std::size_t j = i + 1;
        while (j < linhas.size() && linha_sem_motivo(linhas[j])) ++j;
        if (j == linhas.size()) return std::nullopt;
        r.erro = linhas[j];
        r.fim = j + 1;
        while (r.fim < linhas.size() && !linhas[r.fim - 1].starts_with("Node.js v")) ++r.fim;
        if (!linhas[r.fim - 1].starts_with("Node.js v")) r.fim = j + 1;
        return r;
    }
    return std::nullopt;
}

// "scheme://host[:port]" of the first http or https address in the text.
std::string origem_da_url(std::string_view texto) {
    std::size_t i = texto.find("://");
    if (i == std::string_view::npos) return {};
    std::size_t inicio = i;
    while (inicio > 0 && std::isalpha(static_cast<unsigned char>(texto[inicio - 1]))) --inicio;
    std::size_t fim = i + 3;
    while (fim < texto.size() && texto[fim] != '/' && texto[fim] != ' ' && texto[fim] != ':') ++fim;
    if (fim < texto.size() && texto[fim] == ':') {
        std::size_t porta = fim + 1;
        while (porta < texto.size() && std::isdigit(static_cast<unsigned char>(texto[porta]))) ++porta;
        if (porta > fim + 1) fim = porta;
    }
    return std::string(texto.substr(inicio, fim - inicio));
}

std::string decodificar_nome(std::string_view s) {
    std::string r;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            r.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            r.push_back(s[i]);
        }
    }
    return r;
}

// The package that the registry does not have: pnpm names it in a line of its
// own ("{name} is not in the npm registry…"), else the path of the address it
// asked for.
std::string pacote_ausente(const std::vector<std::string>& linhas, std::string_view linha_erro,
                           std::string_view registro) {
    for (const auto& l : linhas) {
        auto f = l.find(" is not in the npm registry");
        if (f != std::string::npos && f > 0 && l.find(' ') == f) return l.substr(0, f);
    }
    auto i = linha_erro.find(registro);
    if (registro.empty() || i == std::string_view::npos) return {};
    std::string_view resto = linha_erro.substr(i + registro.size());
    while (!resto.empty() && resto.front() == '/') resto.remove_prefix(1);
    resto = resto.substr(0, resto.find_first_of(": "));
    return decodificar_nome(resto);
}

// Why the registry could not be reached, when the output shows a network
// failure; empty otherwise.
std::string motivo_de_rede(std::string_view texto) {
    struct Sinal {
        const char* marca;
        const char* motivo;
    };
    static constexpr Sinal SINAIS[] = {
        {"ECONNREFUSED", "recusou a conexão"},
        {"ENOTFOUND", "endereço não encontrado"},
        {"EAI_AGAIN", "endereço não encontrado"},
        {"EHOSTUNREACH", "rede inalcançável"},
        {"ENETUNREACH", "rede inalcançável"},
        {"ETIMEDOUT", "não respondeu a tempo"},
        {"aborted due to timeout", "não respondeu a tempo"},
        {"ECONNRESET", "fechou a conexão"},
        {"socket hang up", "fechou a conexão"},
        {"fetch failed", "falha de rede"},
    };
    for (const auto& s : SINAIS)
        if (contem(texto, s.marca)) return s.motivo;
    return {};
}

std::string ultimas_linhas_de(const std::vector<std::string>& linhas, std::size_t limite);

std::string texto_sem_registro(std::string_view registro, std::string_view motivo) {
    std::string onde = registro.empty() ? std::string() : " " + std::string(registro);
    return cortar("não foi possível falar com o registro de pacotes" + onde + " (" + std::string(motivo) +
                  "): verifique a conexão com a internet e tente de novo");
}

}  // namespace

bool disco_cheio(std::string_view texto) {
    // inotify's limit on watches is reported as ENOSPC too; the disk is not full then.
    if (contem(texto, "limit for number of file watchers")) return false;
    if (contem(texto, "ENOSPC")) return true;
    if (contem(minusculas(texto), "no space left on device")) return true;
    // The system's own text, in whatever language the process runs with.
    const std::string local = comum::texto_erro(ENOSPC);
    return !local.empty() && contem(texto, local);
}

std::string texto_disco_cheio(const fs::path& pasta_preview) {
    return cortar("o disco da pasta do preview está cheio: libere espaço e tente de novo (" +
                  comum::utf8_com_perdas(pasta_preview.string()) + ")");
}

std::string ultimas_linhas(std::string_view saida, std::size_t limite) {
    std::vector<std::string> linhas = linhas_de(comum::utf8_com_perdas(saida));
    // The cause comes first: the error of a Node.js report (with where it was
    // thrown), else the line that shows a full disk; the report's other lines
    // (source, stack, properties) say no more.
    std::string causa;
    if (auto r = relato_node(linhas)) {
        // A place inside Node.js itself ("node:fs:…") tells the user nothing.
        causa = r->local.starts_with("node:") ? r->erro : r->erro + " | em " + r->local;
        linhas.erase(linhas.begin() + static_cast<std::ptrdiff_t>(r->inicio),
                     linhas.begin() + static_cast<std::ptrdiff_t>(r->fim));
    } else if (auto it = std::find_if(linhas.begin(), linhas.end(), [](const std::string& l) { return disco_cheio(l); });
               it != linhas.end()) {
        causa = *it;
        linhas.erase(it);
    }
    if (!causa.empty()) {
        causa = comum::primeiros_caracteres(causa, limite);
        const std::size_t usado = comum::contar_caracteres(causa);
        if (usado + 3 >= limite) return causa;
        std::string resto = ultimas_linhas_de(linhas, limite - usado - 3);
        return resto.empty() ? causa : causa + " | " + resto;
    }
    return ultimas_linhas_de(linhas, limite);
}

namespace {

std::string ultimas_linhas_de(const std::vector<std::string>& linhas, std::size_t limite) {
    std::vector<std::string> escolhidas;
    std::size_t total = 0;
    for (auto it = linhas.rbegin(); it != linhas.rend(); ++it) {
        if (linha_sem_motivo(*it)) continue;
        const std::size_t n = comum::contar_caracteres(*it) + (escolhidas.empty() ? 0 : 3);
        if (total + n > limite) {
            // A single line longer than the room says most at its start.
            if (escolhidas.empty()) escolhidas.push_back(comum::primeiros_caracteres(*it, limite));
            break;
        }
        escolhidas.push_back(*it);
        total += n;
    }
    std::string r;
    for (auto it = escolhidas.rbegin(); it != escolhidas.rend(); ++it) {
        if (!r.empty()) r += " | ";
        r += *it;
    }
    return r;
}

}  // namespace

std::string ultimas_linhas_do_arquivo(const fs::path& arquivo, std::size_t limite) {
    int fd = ::open(arquivo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    constexpr off_t FIM = 16384;
    const off_t tamanho = ::lseek(fd, 0, SEEK_END);
    const off_t inicio = tamanho > FIM ? tamanho - FIM : 0;
    std::string dados(static_cast<std::size_t>(tamanho > 0 ? tamanho - inicio : 0), '\0');
    std::size_t lidos = 0;
    while (lidos < dados.size()) {
        ssize_t n = ::pread(fd, dados.data() + lidos, dados.size() - lidos, inicio + static_cast<off_t>(lidos));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        lidos += static_cast<std::size_t>(n);
    }
    ::close(fd);
    dados.resize(lidos);
    // A line cut by the start of the window is left out.
    if (inicio > 0) dados.erase(0, dados.find('\n') == std::string::npos ? dados.size() : dados.find('\n') + 1);
    return ultimas_linhas(dados, limite);
}

std::string explicar_falha_instalacao(std::string_view saida, int status, const fs::path& pasta_preview) {
    const std::string texto = sem_controles(comum::utf8_com_perdas(saida));
    if (disco_cheio(texto)) return texto_disco_cheio(pasta_preview);

    const std::vector<std::string> linhas = linhas_de(texto);
    // pnpm's error line: "[ERR_PNPM_CODE] message" (append-only reporter) or
    // " ERR_PNPM_CODE  message" (default reporter).
    for (const auto& l : linhas) {
        auto i = l.find("ERR_PNPM_");
        if (i == std::string::npos) continue;
        std::size_t f = i;
        while (f < l.size() && (std::isupper(static_cast<unsigned char>(l[f])) ||
                                std::isdigit(static_cast<unsigned char>(l[f])) || l[f] == '_'))
            ++f;
        const std::string codigo = l.substr(i, f - i);
        std::string_view mensagem = l;
        mensagem.remove_prefix(f);
        while (!mensagem.empty() && (mensagem.front() == ']' || mensagem.front() == ' ')) mensagem.remove_prefix(1);
        const std::string registro = origem_da_url(mensagem);
        if (codigo == "ERR_PNPM_FETCH_404") {
            const std::string pacote = pacote_ausente(linhas, mensagem, registro);
            if (!pacote.empty())
                return cortar("o pacote \"" + pacote + "\" não existe no registro de pacotes" +
                              (registro.empty() ? std::string() : " (" + registro + ")") +
                              ": confira o nome em package.json");
        }
        // The retries' warnings carry the network error's code; the final
        // line often only says that the fetch failed.
        if (auto motivo = motivo_de_rede(texto); !motivo.empty() && contem(codigo, "FETCH"))
            return texto_sem_registro(registro, motivo);
        return cortar("a instalação dos pacotes falhou: " + codigo + " " + std::string(mensagem));
    }
    // No error of pnpm's own: corepack may have failed to fetch pnpm itself.
    if (auto motivo = motivo_de_rede(texto); !motivo.empty()) return texto_sem_registro(origem_da_url(texto), motivo);
    const std::string inicio = "a instalação dos pacotes falhou: ";
    const std::string fim = ultimas_linhas(texto, LIMITE_FALHA - comum::contar_caracteres(inicio));
    if (!fim.empty()) return inicio + fim;
    return "a instalação dos pacotes falhou sem dizer por quê (código " + std::to_string(status) + ")";
}

std::string texto_sem_manifesto(const fs::path& raiz) {
    const std::string sem = "site sem package.json";
    auto bytes = ler_arquivo_na_raiz(raiz, "package.json");
    if (!bytes || !comum::json::verificar_profundidade(*bytes)) return sem;
    if (comum::aparar(*bytes).empty()) return "package.json está vazio";
    try {
        (void)nlohmann::json::parse(*bytes);
    } catch (const nlohmann::json::parse_error& e) {
        // e.byte: the position (from 1) of the last byte read, one past the end
        // when the text ended too soon.
        const std::size_t fim = std::min<std::size_t>(e.byte > 0 ? e.byte - 1 : 0, bytes->size());
        const std::string_view antes = std::string_view(*bytes).substr(0, fim);
        const std::size_t linha = static_cast<std::size_t>(std::count(antes.begin(), antes.end(), '\n')) + 1;
        const auto inicio_linha = antes.rfind('\n');
        const std::string_view na_linha =
            inicio_linha == std::string_view::npos ? antes : antes.substr(inicio_linha + 1);
        const std::size_t coluna = comum::contar_caracteres(comum::utf8_com_perdas(na_linha)) + 1;
        return "package.json não é JSON válido: linha " + std::to_string(linha) + ", coluna " + std::to_string(coluna);
    } catch (const nlohmann::json::exception&) {
        return "package.json não é JSON válido";
    }
    return sem;
}

std::string texto_servidor_parou(int estado_wait, const fs::path& log) {
    std::string como;
    if (WIFSIGNALED(estado_wait)) {
        const char* nome = ::sigabbrev_np(WTERMSIG(estado_wait));
        como = nome ? std::string("sinal SIG") + nome : "sinal " + std::to_string(WTERMSIG(estado_wait));
    } else {
        como = "código " + std::to_string(WEXITSTATUS(estado_wait));
    }
    const std::string base = "o servidor do preview parou (" + como + ")";
    const std::string linhas = ultimas_linhas_do_arquivo(log, LIMITE_FALHA - comum::contar_caracteres(base) - 2);
    return linhas.empty() ? base : base + ": " + linhas;
}

}  // namespace preview_local
