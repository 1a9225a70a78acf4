#include "sandbox/perfil.hpp"

#include <algorithm>
#include <optional>

namespace sandbox {

namespace {

struct No {
    enum class Tipo { Lista, Simbolo, Texto, Regex } tipo = Tipo::Lista;
    std::string valor;
    std::vector<No> filhos;
};

class Leitor {
public:
    explicit Leitor(std::string_view t) : t_(t) {}

    // Every top-level form of the text.
    std::expected<std::vector<No>, std::string> formas() {
        std::vector<No> saida;
        for (;;) {
            pular();
            if (i_ >= t_.size()) return saida;
            if (t_[i_] != '(') return std::unexpected(erro("esperava \"(\""));
            auto no = ler();
            if (!no) return std::unexpected(no.error());
            saida.push_back(std::move(*no));
        }
    }

private:
    std::string erro(std::string_view o_que) const {
        return std::string(o_que) + " na posição " + std::to_string(i_);
    }
    void pular() {
        while (i_ < t_.size()) {
            char c = t_[i_];
            if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
                ++i_;
            } else if (c == ';') {
                while (i_ < t_.size() && t_[i_] != '\n') ++i_;
            } else {
                break;
            }
        }
    }
    std::expected<No, std::string> ler() {
        pular();
        if (i_ >= t_.size()) return std::unexpected(erro("fim inesperado do perfil"));
        char c = t_[i_];
        if (c == '(') {
            ++i_;
            No lista;
            for (;;) {
                pular();
                if (i_ >= t_.size()) return std::unexpected(erro("falta \")\""));
                if (t_[i_] == ')') {
                    ++i_;
                    return lista;
                }
                auto filho = ler();
                if (!filho) return filho;
                lista.filhos.push_back(std::move(*filho));
            }
        }
        if (c == ')') return std::unexpected(erro("\")\" sem par"));
        if (c == '"') return texto(No::Tipo::Texto);
        if (c == '#') {
            if (i_ + 1 < t_.size() && t_[i_ + 1] == '"') {
                ++i_;
                return texto(No::Tipo::Regex);
            }
            return std::unexpected(erro("\"#\" inesperado"));
        }
        No s{No::Tipo::Simbolo, {}, {}};
        while (i_ < t_.size()) {
            char d = t_[i_];
            if (d == ' ' || d == '\n' || d == '\t' || d == '\r' || d == '(' || d == ')' || d == '"' || d == ';')
                break;
            s.valor += d;
            ++i_;
        }
        return s;
    }
    // A quoted text from the quote at i_. Plain texts undo "\\" and "\""; a
    // regular expression keeps its backslashes (only "\"" is taken as a quote).
    std::expected<No, std::string> texto(No::Tipo tipo) {
        ++i_;  // the opening quote
        No n{tipo, {}, {}};
        while (i_ < t_.size()) {
            char c = t_[i_++];
            if (c == '"') return n;
            if (c == '\\') {
                if (i_ >= t_.size()) break;
                char d = t_[i_++];
                if (tipo == No::Tipo::Regex && d != '"') n.valor += '\\';
                else if (tipo == No::Tipo::Texto && d != '\\' && d != '"')
                    return std::unexpected(erro("escape desconhecido no texto"));
                n.valor += d;
                continue;
            }
            n.valor += c;
        }
        return std::unexpected(erro("texto sem aspas de fecho"));
    }

    std::string_view t_;
    std::size_t i_ = 0;
};

std::string mostrar(const No& n) {
    switch (n.tipo) {
        case No::Tipo::Simbolo: return n.valor;
        case No::Tipo::Texto: return "\"" + n.valor + "\"";
        case No::Tipo::Regex: return "#\"" + n.valor + "\"";
        case No::Tipo::Lista: break;
    }
    std::string s = "(";
    for (std::size_t i = 0; i < n.filhos.size(); ++i) {
        if (i) s += ' ';
        s += mostrar(n.filhos[i]);
    }
    return s + ")";
}

bool simbolo(const No& n, std::string_view v) { return n.tipo == No::Tipo::Simbolo && n.valor == v; }

// A path filter "(literal "P")" or "(subpath "P")".
std::optional<Filtro> filtro_caminho(const No& n) {
    if (n.tipo != No::Tipo::Lista || n.filhos.size() != 2 || n.filhos[1].tipo != No::Tipo::Texto) return std::nullopt;
    if (simbolo(n.filhos[0], "literal")) return Filtro{n.filhos[1].valor, false};
    if (simbolo(n.filhos[0], "subpath")) return Filtro{n.filhos[1].valor, true};
    return std::nullopt;
}

}  // namespace

std::expected<Perfil, std::string> ler_perfil(std::string_view texto) {
    auto formas = Leitor(texto).formas();
    if (!formas) return std::unexpected("perfil inválido: " + formas.error());
    if (formas->empty()) return std::unexpected(std::string("perfil vazio"));

    const auto& primeira = formas->front();
    if (primeira.filhos.size() != 2 || !simbolo(primeira.filhos[0], "version") || !simbolo(primeira.filhos[1], "1"))
        return std::unexpected("o perfil deve começar por (version 1): " + mostrar(primeira));

    Perfil p;
    for (std::size_t k = 1; k < formas->size(); ++k) {
        const No& f = (*formas)[k];
        auto recusa = [&](std::string_view porque) {
            return std::unexpected(std::string(porque) + ": " + mostrar(f));
        };
        if (f.filhos.size() < 2 || f.filhos[0].tipo != No::Tipo::Simbolo || f.filhos[1].tipo != No::Tipo::Simbolo)
            return recusa("regra não reconhecida");
        const bool permitir = f.filhos[0].valor == "allow";
        if (!permitir && f.filhos[0].valor != "deny") return recusa("regra não reconhecida");
        const std::string& op = f.filhos[1].valor;
        const std::size_t n_filtros = f.filhos.size() - 2;
        auto filtro = [&](std::size_t i) -> const No& { return f.filhos[i + 2]; };

        if (op == "default") {
            if (!permitir || n_filtros) return recusa("só (allow default) é aceite");
        } else if (op == "file-read*") {
            if (!permitir) {
                if (p.leitura_restrita) return recusa("mais de uma recusa de leitura");
                std::optional<Filtro> fl;
                if (n_filtros == 1) fl = filtro_caminho(filtro(0));
                if (!fl || !fl->subpath) return recusa("a recusa de leitura deve ter um só (subpath ...)");
                p.leitura_restrita = true;
                p.pasta_negada = fl->caminho;
            } else {
                if (!p.leitura_restrita) return recusa("permissão de leitura antes da recusa");
                if (!n_filtros) return recusa("permissão de leitura sem caminhos");
                for (std::size_t i = 0; i < n_filtros; ++i) {
                    auto fl = filtro_caminho(filtro(i));
                    if (!fl) return recusa("filtro de leitura não reconhecido");
                    p.leitura.push_back(*fl);
                }
            }
        } else if (op == "file-read-metadata") {
            // Landlock never restricts reading metadata: nothing to do.
            if (!permitir) return recusa("recusa de metadados não suportada");
            for (std::size_t i = 0; i < n_filtros; ++i)
                if (!filtro_caminho(filtro(i))) return recusa("filtro de metadados não reconhecido");
        } else if (op == "file-write*") {
            if (!permitir) {
                if (n_filtros) return recusa("a recusa de escrita não leva filtros");
                p.escrita_restrita = true;
            } else {
                if (!p.escrita_restrita) return recusa("permissão de escrita antes da recusa");
                if (!n_filtros) return recusa("permissão de escrita sem caminhos");
                for (std::size_t i = 0; i < n_filtros; ++i) {
                    const No& x = filtro(i);
                    // The open descriptors ("/dev/fd/N") stay usable: Landlock does
                    // not restrict descriptors opened before it nor pipes.
                    if (x.tipo == No::Tipo::Lista && x.filhos.size() == 2 && simbolo(x.filhos[0], "regex") &&
                        x.filhos[1].tipo == No::Tipo::Regex && x.filhos[1].valor == "^/dev/fd/")
                        continue;
                    auto fl = filtro_caminho(x);
                    if (!fl) return recusa("filtro de escrita não reconhecido");
                    p.escrita.push_back(*fl);
                }
            }
        } else if (op == "process-exec") {
            if (!permitir) {
                if (n_filtros) return recusa("a recusa de execução não leva filtros");
                p.execucao_restrita = true;
            } else {
                if (!p.execucao_restrita) return recusa("permissão de execução antes da recusa");
                if (!n_filtros) return recusa("permissão de execução sem caminhos");
                for (std::size_t i = 0; i < n_filtros; ++i) {
                    auto fl = filtro_caminho(filtro(i));
                    if (!fl) return recusa("filtro de execução não reconhecido");
                    p.execucao.push_back(*fl);
                }
            }
        } else if (op == "lsopen" || op == "appleevent-send") {
            // Opening applications through the system and Apple events have no
            // Linux counterpart to deny.
            if (permitir || n_filtros) return recusa("só a recusa simples é aceite");
        } else if (op == "mach-lookup") {
            // System services of macOS; nothing of the kind on Linux.
            if (permitir) return recusa("só a recusa é aceite");
            for (std::size_t i = 0; i < n_filtros; ++i) {
                const No& x = filtro(i);
                if (x.tipo != No::Tipo::Lista || x.filhos.size() != 2 ||
                    !(simbolo(x.filhos[0], "global-name") || simbolo(x.filhos[0], "global-name-regex")))
                    return recusa("filtro de serviço não reconhecido");
            }
        } else if (op == "network*" || op == "network-outbound" || op == "network-bind") {
            if (permitir || n_filtros) return recusa("só a recusa simples de rede é aceite");
            if (op != "network-bind") p.rede_connect_negada = true;
            if (op != "network-outbound") p.rede_bind_negada = true;
        } else {
            return recusa("operação não reconhecida");
        }
    }
    return p;
}

std::vector<std::string> caminhos_linux(const std::string& caminho, const std::string& tmpdir) {
    auto sob = [&](std::string_view base) {
        return caminho == base || (caminho.size() > base.size() && caminho.starts_with(base) &&
                                   caminho[base.size()] == '/');
    };
    if (sob("/private/tmp")) return {"/tmp" + caminho.substr(std::string_view("/private/tmp").size())};
    if (sob("/private/var/folders")) {
        if (caminho.size() == std::string_view("/private/var/folders").size() && !tmpdir.empty()) return {tmpdir};
        return {};
    }
    return {caminho};
}

namespace acesso {
std::uint64_t escrita(int abi) {
    std::uint64_t a = WRITE_FILE | REMOVE_DIR | REMOVE_FILE | MAKE_CHAR | MAKE_DIR | MAKE_REG | MAKE_SOCK |
                      MAKE_FIFO | MAKE_BLOCK | MAKE_SYM;
    if (abi >= 2) a |= REFER;
    if (abi >= 3) a |= TRUNCATE;
    return a;
}
}  // namespace acesso

namespace {
bool dentro(const std::string& caminho, const std::string& pasta) {
    if (pasta.empty()) return false;
    if (pasta == "/") return true;
    return caminho == pasta || (caminho.starts_with(pasta) && caminho.size() > pasta.size() && caminho[pasta.size()] == '/');
}
}  // namespace

std::expected<Plano, std::string> montar_plano(const Perfil& perfil, const std::string& tmpdir, int abi,
                                               const std::vector<std::string>& carregadores) {
    using namespace acesso;
    Plano plano;
    if (perfil.leitura_restrita) plano.tratado_fs |= LEITURA;
    if (perfil.escrita_restrita) plano.tratado_fs |= escrita(abi);
    if (perfil.execucao_restrita) plano.tratado_fs |= EXECUTE;
    if (perfil.rede_bind_negada || perfil.rede_connect_negada) {
        if (abi < 4)
            return std::unexpected("o perfil restringe a rede, mas o Landlock deste kernel (versão " +
                                   std::to_string(abi) + ") não o permite");
        if (perfil.rede_bind_negada) plano.tratado_rede |= NET_BIND_TCP;
        if (perfil.rede_connect_negada) plano.tratado_rede |= NET_CONNECT_TCP;
    }
    if (abi >= 6) plano.escopos = ESCOPO_UNIX_ABSTRATO | ESCOPO_SINAL;

    static const std::string TERMINAL = "/dev/tty";
    auto juntar = [&](const std::string& caminho, std::uint64_t a, bool literal) {
        a &= plano.tratado_fs;
        if (!a) return;
        for (auto& linux_ : caminhos_linux(caminho, tmpdir))
            if (!linux_.empty()) plano.regras.push_back({linux_, a, literal});
    };

    // What any dynamic program needs to read to start and run, outside the
    // profile's own entries: the shared libraries and the system's data
    // (/usr/lib*, /usr/share, /lib*), the system's configuration (/etc: name
    // service, certificates, time zones), the process's own information and the
    // processor and memory limits (/proc, whose entries of other processes
    // Landlock's ptrace rule keeps closed; /sys/devices/system/cpu,
    // /sys/fs/cgroup), the device files every runtime opens, and the resolver's
    // configuration that /etc/resolv.conf often points at. The folders of
    // programs (/bin, /sbin, /usr/bin, /usr/sbin, /usr/libexec, /usr/local/bin)
    // are left out: a program there can neither run nor be read and mapped by
    // the dynamic loader started by hand. Only the loader itself may run (the
    // kernel checks the right to run on it for every dynamic program), and the
    // profile's own programs and folders. None of it is granted when it lies
    // inside the folder whose reading the profile denies.
    static const char* const sistema[] = {
        "/usr/lib",   "/usr/lib32", "/usr/lib64",  "/usr/libx32", "/usr/share", "/usr/local/lib",
        "/usr/local/share", "/lib", "/lib32",      "/lib64",      "/libx32",    "/etc",
        "/proc",      "/sys/devices/system/cpu",   "/sys/fs/cgroup",            "/run/systemd/resolve",
    };
    static const char* const dispositivos[] = {"/dev/null", "/dev/zero", "/dev/random", "/dev/urandom"};
    for (const char* c : sistema) {
        if (perfil.leitura_restrita && dentro(c, perfil.pasta_negada)) continue;
        juntar(c, LEITURA, false);
    }
    for (const char* c : dispositivos) {
        if (perfil.leitura_restrita && dentro(c, perfil.pasta_negada)) continue;
        juntar(c, READ_FILE, true);
    }
    for (const auto& c : carregadores) juntar(c, EXECUTE | READ_FILE, true);

    for (const auto& f : perfil.leitura) juntar(f.caminho, LEITURA, !f.subpath);
    // What may be written may be read back.
    // The terminal stays closed, whatever the profile allows: the program's
    // output goes to the project's log, and a program that could open the
    // terminal of the application's session would write on the user's
    // screen and read what the user types.
    for (const auto& f : perfil.escrita)
        if (f.subpath || f.caminho != TERMINAL) juntar(f.caminho, LEITURA | escrita(abi), !f.subpath);
    // A program must be readable to run; a runnable folder is read through the
    // profile's read rules.
    for (const auto& f : perfil.execucao) juntar(f.caminho, f.subpath ? EXECUTE : EXECUTE | READ_FILE, !f.subpath);
    return plano;
}

}  // namespace sandbox

namespace sandbox {

Execucao ler_execucao(const std::vector<std::string>& argumentos) {
    Execucao e;
    for (std::size_t i = 0; i < argumentos.size(); ++i) {
        const std::string& a = argumentos[i];
        std::string valor;
        if (a == "--port" && i + 1 < argumentos.size()) valor = argumentos[i + 1];
        else if (a.starts_with("--port=")) valor = a.substr(7);
        if (!valor.empty()) {
            int n = 0;
            bool ok = valor.size() <= 5;
            for (char c : valor) {
                if (c < '0' || c > '9') ok = false;
                else n = n * 10 + (c - '0');
            }
            if (ok && n > 0 && n < 65536) {
                e.tipo = Execucao::Tipo::Servidor;
                e.porta = n;
                return e;
            }
        }
    }
    if (std::find(argumentos.begin(), argumentos.end(), "install") != argumentos.end())
        e.tipo = Execucao::Tipo::Instalacao;
    return e;
}

void restringir_raizes(Perfil& perfil, const std::function<std::vector<std::string>(const std::string&)>& listar) {
    std::vector<Filtro> nova;
    for (const auto& f : perfil.leitura) {
        std::vector<Filtro> dentro_raiz;
        if (f.subpath)
            for (const auto& e : perfil.execucao)
                if (e.subpath && e.caminho != f.caminho && dentro(e.caminho, f.caminho)) dentro_raiz.push_back(e);
        if (dentro_raiz.empty()) {
            nova.push_back(f);
            continue;
        }
        nova.insert(nova.end(), dentro_raiz.begin(), dentro_raiz.end());
        for (const auto& arq : listar(f.caminho)) nova.push_back(Filtro{arq, false});
    }
    perfil.leitura = std::move(nova);
}

Espaco planejar_espaco(const Plano& plano, const Perfil& perfil, const Execucao& execucao, int abi,
                       const std::string& home) {
    (void)perfil;
    Espaco e;
    e.home = home;
    const std::uint64_t escreve = acesso::escrita(abi) & ~(acesso::REFER | acesso::TRUNCATE);
    auto juntar = [](std::vector<std::string>& v, const std::string& c) {
        if (std::find(v.begin(), v.end(), c) == v.end()) v.push_back(c);
    };
    for (const auto& r : plano.regras) {
        if (r.caminho == "/tmp") continue;  // the private /tmp itself
        juntar(e.mantidos, r.caminho);
        if (!r.literal && (r.acesso & escreve)) juntar(e.escrita, r.caminho);
    }
    for (const auto& r : plano.regras) {
        if (r.literal || !(r.acesso & acesso::EXECUTE)) continue;
        const bool em_escrita = std::any_of(e.escrita.begin(), e.escrita.end(),
                                            [&](const std::string& w) { return dentro(r.caminho, w); });
        if (!em_escrita) continue;
        const bool instalacao = r.caminho.ends_with("/node_modules");
        // The installation being written is not run while it is written.
        if (instalacao && execucao.tipo == Execucao::Tipo::Instalacao) continue;
        juntar(e.executaveis, r.caminho);
        // The caches that the development tools keep in the installation.
        if (instalacao)
            for (const char* c : {"/.cache", "/.vite"}) juntar(e.caches, r.caminho + c);
    }
    return e;
}

}  // namespace sandbox
