// The build installed as a desktop application (cmake --install into a
// DESTDIR, prefix /usr), seen the way a desktop sees it: the files in their
// folders, the validators of the desktop file and the metainfo, the icon
// through the hicolor theme, the handler of selvarine: links through GIO, and
// the installed program itself, started by `gio open` on a link, finding the
// sandbox launcher in its helpers' folder; the Debian package as lintian sees
// it and as dpkg installs and purges it, and the launcher's AppArmor profile.
#include <gtest/gtest.h>
#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "casca/componentes/notificacao/notificacao.hpp"
#include "comum/ajustes.hpp"
#include "comum/base64.hpp"
#include "comum/processo.hpp"
#include "e2e/aplicacao.hpp"
#include "fixtures/fixtures.hpp"
#include "preview_local/node.hpp"
#include "preview_local/sandbox.hpp"
#include "tls_local/tls_local.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Json;

namespace {

const std::string ID = ajustes::IDENTIFICADOR;
const std::string ARQUIVO_DESKTOP = ID + ".desktop";

// ------------------------------------------------------------ GLib queries
// GLib reads XDG_DATA_DIRS once per process, so each question about the
// installed files is asked by a fresh run of this program with the variables
// set; it answers on standard output, one "key value" line per answer, before
// the tests start.

void consultar_icones() {
    gtk_init_check(nullptr, nullptr);
    GDesktopAppInfo* info = g_desktop_app_info_new(ARQUIVO_DESKTOP.c_str());
    if (!info) {
        std::printf("erro sem-desktop\n");
        return;
    }
    GIcon* icone = g_app_info_get_icon(G_APP_INFO(info));
    gchar* nome = icone ? g_icon_to_string(icone) : nullptr;
    std::printf("nome %s\n", nome ? nome : "");
    g_free(nome);
    GtkIconTheme* tema = gtk_icon_theme_new();
    struct Pedido {
        const char* chave;
        int tamanho;
        GtkIconLookupFlags flags;
    };
    const Pedido pedidos[] = {{"32", 32, GTK_ICON_LOOKUP_FORCE_SIZE},
                              {"128", 128, GTK_ICON_LOOKUP_FORCE_SIZE},
                              {"256", 256, GTK_ICON_LOOKUP_FORCE_SIZE},
                              {"svg", 48, GTK_ICON_LOOKUP_FORCE_SVG}};
    for (const auto& p : pedidos) {
        GtkIconInfo* achado = icone ? gtk_icon_theme_lookup_by_gicon(tema, icone, p.tamanho, p.flags) : nullptr;
        const char* arquivo = achado ? gtk_icon_info_get_filename(achado) : nullptr;
        int largura = 0;
        if (achado) {
            GdkPixbuf* px = gtk_icon_info_load_icon(achado, nullptr);
            if (px) {
                largura = gdk_pixbuf_get_width(px);
                g_object_unref(px);
            }
            g_object_unref(achado);
        }
        std::printf("%s %s %d\n", p.chave, arquivo ? arquivo : "-", largura);
    }
    g_object_unref(tema);
    g_object_unref(info);
}

void consultar_esquema() {
    GAppInfo* app = g_app_info_get_default_for_uri_scheme("selvarine");
    if (!app) {
        std::printf("erro sem-manipulador\n");
        return;
    }
    std::printf("id %s\n", g_app_info_get_id(app) ? g_app_info_get_id(app) : "");
    const char* arquivo = G_IS_DESKTOP_APP_INFO(app) ? g_desktop_app_info_get_filename(G_DESKTOP_APP_INFO(app)) : "";
    std::printf("arquivo %s\n", arquivo ? arquivo : "");
    std::printf("executavel %s\n", g_app_info_get_executable(app));
    std::printf("uris %d\n", g_app_info_supports_uris(app) ? 1 : 0);
    std::printf("wmclass %s\n", G_IS_DESKTOP_APP_INFO(app) && g_desktop_app_info_get_startup_wm_class(G_DESKTOP_APP_INFO(app))
                                    ? g_desktop_app_info_get_startup_wm_class(G_DESKTOP_APP_INFO(app))
                                    : "");
    g_object_unref(app);
}

const bool CONSULTA = [] {
    const char* c = std::getenv("SELV_CONSULTA_INSTALACAO");
    if (!c) return false;
    const std::string pedido = c;
    if (pedido == "icones") consultar_icones();
    if (pedido == "esquema") consultar_esquema();
    if (pedido == "lancador") std::printf("%s\n", preview_local::programa_sandbox().c_str());
    std::fflush(stdout);
    std::_Exit(0);
}();

// ------------------------------------------------------------ helpers

// This process's environment with some variables replaced.
std::map<std::string, std::string> ambiente_com(const std::map<std::string, std::string>& trocas) {
    std::map<std::string, std::string> a;
    for (char** e = environ; e && *e; ++e) {
        std::string par = *e;
        auto igual = par.find('=');
        if (igual != std::string::npos) a[par.substr(0, igual)] = par.substr(igual + 1);
    }
    for (auto& [k, v] : trocas) a[k] = v;
    return a;
}

comum::Resultado rodar(std::vector<std::string> argv, const std::map<std::string, std::string>& trocas = {}) {
    comum::OpcoesProcesso o;
    o.argv = std::move(argv);
    o.ambiente = ambiente_com(trocas);
    auto r = comum::executar(o);
    if (!r) return comum::Resultado{-1, "", r.error()};
    return *r;
}

std::string descrever(const comum::Resultado& r) {
    return "status " + std::to_string(r.status) + "\nstdout:\n" + r.saida + "\nstderr:\n" + r.erro;
}

// This test program (run again for the GLib queries).
std::string este_programa() { return fs::read_symlink("/proc/self/exe").string(); }

// "key value…" lines into a map.
std::map<std::string, std::string> respostas(const std::string& texto) {
    std::map<std::string, std::string> m;
    std::istringstream in(texto);
    for (std::string linha; std::getline(in, linha);) {
        auto esp = linha.find(' ');
        m[linha.substr(0, esp)] = esp == std::string::npos ? "" : linha.substr(esp + 1);
    }
    return m;
}

// Width and height of a PNG file, from its header.
std::pair<unsigned, unsigned> tamanho_png(const fs::path& p) {
    std::string b = teste::ler(p);
    if (b.size() < 24 || b.compare(1, 3, "PNG") != 0) return {0, 0};
    auto be32 = [&](std::size_t i) {
        return (unsigned(std::uint8_t(b[i])) << 24) | (unsigned(std::uint8_t(b[i + 1])) << 16) |
               (unsigned(std::uint8_t(b[i + 2])) << 8) | unsigned(std::uint8_t(b[i + 3]));
    };
    return {be32(16), be32(20)};
}

// The value of one key of the desktop file's main group.
std::string chave_desktop(const fs::path& arquivo, const std::string& chave) {
    std::ifstream f(arquivo);
    for (std::string linha; std::getline(f, linha);)
        if (linha.rfind(chave + "=", 0) == 0) return linha.substr(chave.size() + 1);
    return {};
}

// The build installed once for the whole program, under DESTDIR/usr, with the
// caches that the Debian triggers keep (desktop database, icon cache) made on
// it the same way.
class Instalado {
public:
    static Instalado& obter() {
        static Instalado i;
        return i;
    }
    fs::path raiz() const { return pasta_ / "destino"; }
    fs::path usr() const { return raiz() / "usr"; }
    fs::path share() const { return usr() / "share"; }
    fs::path vazia() const { return pasta_ / "vazia"; }
    const std::string& falha() const { return falha_; }
    // The variables under which a desktop sees only the installed files. GIO
    // takes a desktop file only when its program is on PATH, as /usr/bin is.
    std::map<std::string, std::string> ambiente_desktop() const {
        const char* path = std::getenv("PATH");
        return {{"PATH", (usr() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
                {"XDG_DATA_DIRS", share().string()},
                {"XDG_DATA_HOME", vazia().string()},
                {"XDG_CONFIG_HOME", vazia().string()},
                {"XDG_CONFIG_DIRS", vazia().string()}};
    }

private:
    Instalado() {
        fs::create_directories(vazia());
        auto r = rodar({"cmake", "--install", SELV_PASTA_BINARIOS, "--prefix", "/usr"},
                       {{"DESTDIR", raiz().string()}});
        if (r.status != 0) {
            falha_ = "cmake --install: " + descrever(r);
            return;
        }
        r = rodar({"update-desktop-database", (share() / "applications").string()});
        if (r.status != 0) {
            falha_ = "update-desktop-database: " + descrever(r);
            return;
        }
        r = rodar({"gtk-update-icon-cache", "--force", "--ignore-theme-index", (share() / "icons/hicolor").string()});
        if (r.status != 0) falha_ = "gtk-update-icon-cache: " + descrever(r);
    }
    teste::PastaTemp pasta_;
    std::string falha_;
};

#define EXIGIR_INSTALACAO()                                                  \
    const Instalado& inst = Instalado::obter();                              \
    ASSERT_TRUE(inst.falha().empty()) << inst.falha()

// ------------------------------------------------------------ files

TEST(Instalacao, ArquivosNosLugaresDeUmaAplicacaoDesktop) {
    EXIGIR_INSTALACAO();
    // The program on PATH; the launcher, which is not run by hand, in the
    // application's helpers' folder, and its AppArmor profile for the package.
    for (const char* programa : {"bin/selvarine", "libexec/selvarine/selv-sandbox"}) {
        const fs::path p = inst.usr() / programa;
        ASSERT_TRUE(fs::is_regular_file(p)) << p;
        EXPECT_EQ(::access(p.c_str(), X_OK), 0) << p;
    }
    EXPECT_FALSE(fs::exists(inst.usr() / "bin/selv-sandbox")) << "the launcher is not a command";
    EXPECT_EQ(teste::ler(inst.share() / "selvarine/apparmor/selv-sandbox"),
              teste::ler(fs::path(SELV_PASTA_FONTES) / "packaging/apparmor/selv-sandbox"));
    // The icons under the application's id, each of its folder's size.
    struct Icone {
        const char* pasta;
        unsigned tamanho;
    };
    for (const Icone& i : {Icone{"32x32", 32}, Icone{"128x128", 128}, Icone{"256x256", 256}}) {
        const fs::path p = inst.share() / "icons/hicolor" / i.pasta / "apps" / (ID + ".png");
        ASSERT_TRUE(fs::is_regular_file(p)) << p;
        EXPECT_EQ(tamanho_png(p), std::make_pair(i.tamanho, i.tamanho)) << p;
    }
    const fs::path svg = inst.share() / "icons/hicolor/scalable/apps" / (ID + ".svg");
    ASSERT_TRUE(fs::is_regular_file(svg));
    EXPECT_NE(teste::ler(svg).find("<svg"), std::string::npos);

    // One id: the desktop file's name, its icon and window class, the
    // metainfo's id and launchable, the notifications' desktop-entry hint.
    const fs::path desktop = inst.share() / "applications" / ARQUIVO_DESKTOP;
    ASSERT_TRUE(fs::is_regular_file(desktop));
    EXPECT_EQ(chave_desktop(desktop, "Icon"), ID);
    EXPECT_EQ(chave_desktop(desktop, "StartupWMClass"), ID);
    EXPECT_EQ(chave_desktop(desktop, "Exec"), "selvarine %U");
    const fs::path meta = inst.share() / "metainfo" / (ID + ".metainfo.xml");
    ASSERT_TRUE(fs::is_regular_file(meta));
    const std::string xml = teste::ler(meta);
    EXPECT_NE(xml.find("<id>" + ID + "</id>"), std::string::npos);
    EXPECT_NE(xml.find("<launchable type=\"desktop-id\">" + ARQUIVO_DESKTOP + "</launchable>"), std::string::npos);
    EXPECT_EQ(std::string(casca::notificacao::IDENTIDADE), ID);
    EXPECT_FALSE(fs::exists(inst.share() / "applications/selvarine.desktop"));
}

TEST(Instalacao, ValidadoresAceitamDesktopEMetainfo) {
    EXIGIR_INSTALACAO();
    auto d = rodar({"desktop-file-validate", (inst.share() / "applications" / ARQUIVO_DESKTOP).string()});
    EXPECT_EQ(d.status, 0) << descrever(d);
    EXPECT_EQ(d.saida + d.erro, "") << "the validator has remarks";
    auto m = rodar({"appstreamcli", "validate", "--no-net", (inst.share() / "metainfo" / (ID + ".metainfo.xml")).string()});
    EXPECT_EQ(m.status, 0) << descrever(m);
    EXPECT_NE(m.saida.find("Validation was successful"), std::string::npos) << descrever(m);
}

// ------------------------------------------------------------ the programs and the package

// What Debian's hardening leaves in a program, read by readelf.
struct Endurecimento {
    bool pie = false;             // position-independent executable
    bool relro = false;           // a GNU_RELRO segment…
    bool agora = false;           // …with every symbol bound at start: full RELRO
    bool protetor_pilha = false;  // calls the stack protector's failure handler
    bool fortify = false;         // calls checked variants of the C library (__memcpy_chk…)
    std::vector<std::string> falhas;
};

Endurecimento ler_endurecimento(const fs::path& programa) {
    Endurecimento e;
    auto ler = [&](std::vector<std::string> argv) {
        argv.push_back(programa.string());
        auto r = rodar(argv);
        if (r.status != 0) e.falhas.push_back(descrever(r));
        return r.saida;
    };
    std::istringstream dinamica(ler({"readelf", "--dynamic", "--wide"}));
    for (std::string l; std::getline(dinamica, l);) {
        if (l.find("(FLAGS_1)") != std::string::npos) {
            e.pie = e.pie || l.find(" PIE") != std::string::npos;
            e.agora = e.agora || l.find(" NOW") != std::string::npos;
        }
        if (l.find("(FLAGS)") != std::string::npos && l.find("BIND_NOW") != std::string::npos) e.agora = true;
        if (l.find("(BIND_NOW)") != std::string::npos) e.agora = true;
    }
    e.relro = ler({"readelf", "--program-headers", "--wide"}).find("GNU_RELRO") != std::string::npos;
    std::istringstream simbolos(ler({"readelf", "--dyn-syms", "--wide"}));
    for (std::string l; std::getline(simbolos, l);) {
        // "Num: Value Size Type Bind Vis Ndx Name[@version] [(index)]"
        std::istringstream linha(l);
        std::vector<std::string> campos;
        for (std::string c; linha >> c;) campos.push_back(c);
        if (campos.size() < 8) continue;
        const std::string nome = campos[7].substr(0, campos[7].find('@'));
        if (nome == "__stack_chk_fail") e.protetor_pilha = true;
        else if (nome.starts_with("__") && nome.ends_with("_chk")) e.fortify = true;
    }
    return e;
}

TEST(Instalacao, ProgramasEndurecidosComoOsPacotesDoDebian) {
    EXIGIR_INSTALACAO();
    for (const char* programa : {"bin/selvarine", "libexec/selvarine/selv-sandbox"}) {
        SCOPED_TRACE(programa);
        const Endurecimento e = ler_endurecimento(inst.usr() / programa);
        ASSERT_TRUE(e.falhas.empty()) << e.falhas.front();
        EXPECT_TRUE(e.pie) << "not a position-independent executable";
        EXPECT_TRUE(e.relro && e.agora) << "no full RELRO (relro " << e.relro << ", bind now " << e.agora << ")";
        EXPECT_TRUE(e.protetor_pilha) << "no stack protector";
#if defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // The checked calls come with optimisation, and a sanitizer build goes without them.
        EXPECT_TRUE(e.fortify) << "no checked C library call (_FORTIFY_SOURCE)";
#endif
    }
}

// The Debian package made from this build (cpack), once for the whole program.
class PacoteDeb {
public:
    static PacoteDeb& obter() {
        static PacoteDeb p;
        return p;
    }
    const fs::path& deb() const { return deb_; }
    fs::path pasta() const { return pasta_.caminho(); }
    const std::string& falha() const { return falha_; }

private:
    PacoteDeb() {
        auto r = rodar({"cpack", "-G", "DEB", "--config", std::string(SELV_PASTA_BINARIOS) + "/CPackConfig.cmake", "-B",
                        pasta_.caminho().string()});
        if (r.status != 0) {
            falha_ = "cpack: " + descrever(r);
            return;
        }
        for (const auto& e : fs::directory_iterator(pasta_.caminho()))
            if (e.path().extension() == ".deb") deb_ = e.path();
        if (deb_.empty()) falha_ = "cpack made no .deb: " + descrever(r);
    }
    teste::PastaTemp pasta_;
    fs::path deb_;
    std::string falha_;
};

#define EXIGIR_PACOTE()                                                      \
    const PacoteDeb& pacote = PacoteDeb::obter();                            \
    ASSERT_TRUE(pacote.falha().empty()) << pacote.falha();                   \
    const fs::path deb = pacote.deb()

// The package as an archive and as lintian sees it.
TEST(Instalacao, PacoteDebianCompletoESemErrosDoLintian) {
    EXIGIR_PACOTE();
    teste::PastaTemp pasta;

    auto campo = [&](const char* nome) {
        auto c = rodar({"dpkg-deb", "--field", deb.string(), nome});
        return c.saida.substr(0, c.saida.find('\n'));
    };
    EXPECT_EQ(campo("Package"), "selvarine");
    EXPECT_EQ(campo("Version"), SELV_VERSAO_PROJETO) << "the package carries the project's version";

    const auto conteudo = rodar({"dpkg-deb", "--contents", deb.string()});
    ASSERT_EQ(conteudo.status, 0) << descrever(conteudo);
    for (const char* arquivo : {"./usr/bin/selvarine", "./usr/libexec/selvarine/selv-sandbox",
                                "./usr/share/selvarine/apparmor/selv-sandbox", "./usr/share/man/man1/selvarine.1.gz",
                                "./usr/share/man/man1/selv-sandbox.1.gz",
                                "./usr/share/doc/selvarine/copyright", "./usr/share/doc/selvarine/changelog.gz",
                                "./usr/share/applications/com.selvarine.desktop.desktop"})
        EXPECT_NE(conteudo.saida.find(std::string(" ") + arquivo + "\n"), std::string::npos)
            << arquivo << " is not in the package:\n" << conteudo.saida;
    EXPECT_EQ(conteudo.saida.find(" ./usr/bin/selv-sandbox\n"), std::string::npos) << "the launcher is not a command";
    // Nothing under /etc: the maintainer scripts place the profile where the
    // system's AppArmor reads it.
    EXPECT_EQ(conteudo.saida.find(" ./etc/"), std::string::npos) << conteudo.saida;

    // The maintainer scripts that place, load and remove the profile, as the
    // package carries them.
    const fs::path controle = pasta / "controle";
    ASSERT_EQ(rodar({"dpkg-deb", "--control", deb.string(), controle.string()}).status, 0);
    for (const char* script : {"postinst", "prerm", "postrm"}) {
        SCOPED_TRACE(script);
        ASSERT_TRUE(fs::is_regular_file(controle / script));
        EXPECT_EQ(teste::ler(controle / script), teste::ler(fs::path(SELV_PASTA_FONTES) / "packaging/debian" / script));
        EXPECT_EQ(fs::status(controle / script).permissions() & fs::perms::all, fs::perms(0755));
    }

    // The manual pages as man shows them: formatted without a warning, each
    // naming its program and the version.
    auto extraido = pasta / "extraido";
    ASSERT_EQ(rodar({"dpkg-deb", "--extract", deb.string(), extraido.string()}).status, 0);
    for (const std::string programa : {"selvarine", "selv-sandbox"}) {
        SCOPED_TRACE(programa);
        auto man = rodar({"man", "--warnings", "-E", "UTF-8", "-l",
                          (extraido / "usr/share/man/man1" / (programa + ".1.gz")).string()},
                         {{"MANWIDTH", "80"}, {"MAN_DISABLE_SECCOMP", "1"}, {"PAGER", "cat"}});
        EXPECT_EQ(man.status, 0) << descrever(man);
        EXPECT_EQ(man.erro, "") << "the manual page has remarks";
        EXPECT_NE(man.saida.find("\n       " + programa + " "), std::string::npos) << man.saida;
        EXPECT_NE(man.saida.find(std::string("Selvarine ") + SELV_VERSAO_PROJETO), std::string::npos) << man.saida;
    }

    if (::access("/usr/bin/lintian", X_OK) != 0) GTEST_SKIP() << "lintian is not installed";
    auto l = rodar({"lintian", "--fail-on", "error,warning", "--tag-display-limit", "0", deb.string()});
    EXPECT_EQ(l.status, 0) << "lintian finds errors or warnings in the package:\n" << descrever(l);
    EXPECT_EQ(("\n" + l.saida).find("\nE: "), std::string::npos) << descrever(l);
    EXPECT_EQ(("\n" + l.saida).find("\nW: "), std::string::npos) << descrever(l);
}

// ------------------------------------------------------------ where the program finds the launcher

// The program asks for its launcher from the places it may lie in: this test
// program, linked (same file, own path) into each layout, answers as the
// application would from there.
TEST(Instalacao, ProgramaAchaOLancadorEmLibexecOuAoLado) {
    struct Caso {
        const char* nome;
        const char* programa;                 // where the program lies
        std::vector<std::string> arquivos;    // launchers present (regular files)
        std::vector<std::string> pastas;      // folders in the launcher's places
        const char* esperado;
    };
    const Caso casos[] = {
        {"installed", "usr/bin/selvarine", {"usr/libexec/selvarine/selv-sandbox"}, {}, "usr/libexec/selvarine/selv-sandbox"},
        {"installed, an old launcher left on PATH", "usr/bin/selvarine",
         {"usr/libexec/selvarine/selv-sandbox", "usr/bin/selv-sandbox"}, {}, "usr/libexec/selvarine/selv-sandbox"},
        {"build tree", "build/selvarine", {"build/selv-sandbox"}, {}, "build/selv-sandbox"},
        {"installed without its launcher: the path where it is missing", "usr/bin/selvarine", {}, {},
         "usr/libexec/selvarine/selv-sandbox"},
        {"build tree without its launcher", "build/selvarine", {}, {}, "build/selv-sandbox"},
        {"a folder in the helpers' place is not a launcher", "usr/bin/selvarine", {"usr/bin/selv-sandbox"},
         {"usr/libexec/selvarine/selv-sandbox"}, "usr/bin/selv-sandbox"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        teste::PastaTemp pasta;
        const fs::path programa = pasta / c.programa;
        fs::create_directories(programa.parent_path());
        std::error_code ec;
        fs::create_hard_link(este_programa(), programa, ec);
        if (ec) fs::copy_file(este_programa(), programa);
        for (const auto& a : c.arquivos) teste::escrever(pasta / a, "#!/bin/sh\n");
        for (const auto& d : c.pastas) fs::create_directories(pasta / d);
        auto r = rodar({programa.string()}, {{"SELV_CONSULTA_INSTALACAO", "lancador"}});
        ASSERT_EQ(r.status, 0) << descrever(r);
        EXPECT_EQ(r.saida, (pasta / c.esperado).string() + "\n");
    }
}

// ------------------------------------------------------------ the launcher's AppArmor profile

const fs::path PERFIL_FONTE = fs::path(SELV_PASTA_FONTES) / "packaging/apparmor/selv-sandbox";

// The profile's text without comments, one trimmed statement a line.
std::vector<std::string> instrucoes_do_perfil(const std::string& texto) {
    std::vector<std::string> saida;
    std::istringstream in(texto);
    for (std::string linha; std::getline(in, linha);) {
        linha = linha.substr(0, linha.find('#'));
        const auto ini = linha.find_first_not_of(" \t");
        if (ini == std::string::npos) continue;
        saida.push_back(linha.substr(ini, linha.find_last_not_of(" \t") + 1 - ini));
    }
    return saida;
}

// Whether this machine's AppArmor parser compiles a profile file (without
// loading it or touching the cache).
comum::Resultado compilar_perfil(const fs::path& arquivo) {
    return rodar({"apparmor_parser", "-Q", "-K", "-T", arquivo.string()});
}

bool tem_apparmor_parser() {
    return ::access("/usr/sbin/apparmor_parser", X_OK) == 0 || ::access("/sbin/apparmor_parser", X_OK) == 0;
}

// The profile, statement by statement: the rules of the AppArmor 4 ABI, the
// global tunables, one profile named for the launcher and attached to where
// the package installs it, unconfined but for the user-namespace rule, and the
// local additions.
TEST(Instalacao, PerfilAppArmorDoLancadorConcedeUserns) {
    const std::vector<std::string> esperadas = {
        "abi <abi/4.0>,",
        "include <tunables/global>",
        "profile selv-sandbox /usr/libexec/selvarine/selv-sandbox flags=(unconfined) {",
        "userns,",
        "include if exists <local/selv-sandbox>",
        "}",
    };
    EXPECT_EQ(instrucoes_do_perfil(teste::ler(PERFIL_FONTE)), esperadas);
}

// The real parser reads the profile. A parser that knows the rule (AppArmor 4,
// Ubuntu 24.04 and later) compiles it as it is; Debian 12's (AppArmor 3)
// refuses exactly the two things it predates, the ABI 4 file and the userns
// rule, and compiles everything else: the same text with the ABI it has and
// without that one rule.
TEST(Instalacao, PerfilAppArmorLidoPeloParserDoSistema) {
    if (!tem_apparmor_parser()) GTEST_SKIP() << "apparmor_parser is not installed (package apparmor)";
    auto r = compilar_perfil(PERFIL_FONTE);
    if (r.status == 0) return;  // a parser that knows the rule compiled it
    // Refused at the ABI line (its file is missing) or at the rule's line.
    std::string texto = teste::ler(PERFIL_FONTE);
    auto linha_de = [&](const std::string& trecho) {
        const auto p = texto.find(trecho);
        return p == std::string::npos ? 0 : 1 + std::count(texto.begin(), texto.begin() + long(p), '\n');
    };
    const std::string recusa = r.saida + r.erro;
    const bool sem_abi4 = recusa.find("Could not open 'abi/4.0'") != std::string::npos;
    const bool sem_userns = recusa.find("at line " + std::to_string(linha_de("  userns,")) + ":") != std::string::npos;
    ASSERT_TRUE(sem_abi4 || sem_userns) << "refused for another reason: " << descrever(r);
    std::cout << "[   NOTE   ] this apparmor_parser predates the userns rule:\n" << recusa;

    teste::PastaTemp pasta;
    const std::string abi4 = "abi <abi/4.0>,", userns = "  userns,\n";
    ASSERT_NE(texto.find(abi4), std::string::npos);
    ASSERT_NE(texto.find(userns), std::string::npos);
    // Only the ABI: still refused, now for the rule.
    texto.replace(texto.find(abi4), abi4.size(), "abi <abi/3.0>,");
    teste::escrever(pasta / "so-abi", texto);
    auto so_abi = compilar_perfil(pasta / "so-abi");
    EXPECT_NE(so_abi.status, 0) << "Debian 12's parser read the userns rule: the test should take the first branch";
    // Without the rule: every other statement is read.
    texto.erase(texto.find(userns), userns.size());
    teste::escrever(pasta / "sem-regra", texto);
    auto sem_regra = compilar_perfil(pasta / "sem-regra");
    EXPECT_EQ(sem_regra.status, 0) << descrever(sem_regra);
    // And the same parser refuses a broken profile, so its yes means something.
    teste::escrever(pasta / "quebrado", texto.substr(0, texto.rfind('}')));
    EXPECT_NE(compilar_perfil(pasta / "quebrado").status, 0);
}

// ------------------------------------------------------------ dpkg on a copy of this system

struct CasoDpkg {
    const char* nome;
    bool sem_pacote_apparmor;  // the apparmor package purged first
    bool substitutos;          // stand-ins for aa-enabled and apparmor_parser
    bool parser_aceita;        // …whose parser reads the rule
    const char* securityfs;    // nullptr: no AppArmor in the kernel; else the namespaces mask
    bool ativo;                // aa-enabled says yes
    int carga;                 // status of the stand-in's load
    bool perfil_colocado;
    std::vector<std::string> chamadas_instalar;  // the stand-ins' calls (aa-enabled and apparmor_parser)
    std::vector<std::string> chamadas_purgar;
};

const std::string Q = "apparmor_parser -Q -K -T /usr/share/selvarine/apparmor/selv-sandbox";
const std::string ATIVO = "aa-enabled --quiet";
const std::string CARGA = "apparmor_parser -r -T -W /etc/apparmor.d/selv-sandbox";
const std::string DESCARGA = "apparmor_parser -R /etc/apparmor.d/selv-sandbox";

// Installs and purges the package with dpkg in a throw-away copy of this
// system (an overlay on /, in a mount namespace of its own), with and without
// the apparmor package, and with stand-ins for AppArmor where this machine
// cannot run it: the profile is placed only where the parser reads the rule,
// loaded only where AppArmor runs and mediates user namespaces, a failed load
// does not fail the installation, and the purge leaves nothing behind.
TEST(Instalacao, DpkgInstalaEPurgaComESemAppArmor) {
    if (::geteuid() != 0) GTEST_SKIP() << "dpkg on a copy of the system needs root (mounts in a namespace of its own)";
    if (rodar({"unshare", "--mount", "--propagation", "private", "true"}).status != 0)
        GTEST_SKIP() << "no mount namespace can be made here (a container without CAP_SYS_ADMIN?)";
    EXIGIR_PACOTE();
    const bool tem_pacote_apparmor =
        rodar({"dpkg-query", "-W", "-f=${db:Status-Status}", "apparmor"}).saida == "installed";
    const bool parser_do_sistema_aceita = tem_apparmor_parser() && compilar_perfil(PERFIL_FONTE).status == 0;
    const std::string Y = "userns_create", N = "pivot_root profile";
    const std::vector<CasoDpkg> casos = {
        {"without the apparmor package", true, false, false, nullptr, false, 0, false, {}, {}},
        {"with the apparmor package", false, false, false, nullptr, false, 0, parser_do_sistema_aceita, {}, {}},
        {"a parser that predates the rule, on a kernel that has it", false, true, false, Y.c_str(), true, 0, false,
         {Q}, {}},
        {"a parser that reads the rule, no AppArmor in the kernel", false, true, true, nullptr, true, 0, true, {Q}, {}},
        {"AppArmor present but disabled", false, true, true, Y.c_str(), false, 0, true, {Q, ATIVO}, {ATIVO}},
        {"AppArmor that does not mediate user namespaces", false, true, true, N.c_str(), true, 0, true, {Q, ATIVO},
         {ATIVO, DESCARGA}},
        {"AppArmor that mediates user namespaces", false, true, true, Y.c_str(), true, 0, true, {Q, ATIVO, CARGA},
         {ATIVO, DESCARGA}},
        {"a load that fails", false, true, true, Y.c_str(), true, 1, true, {Q, ATIVO, CARGA}, {ATIVO, DESCARGA}},
    };
    const fs::path fontes = fs::path(SELV_PASTA_FONTES) / "tests/instalacao";
    for (const CasoDpkg& c : casos) {
        SCOPED_TRACE(c.nome);
        if (!c.sem_pacote_apparmor && !c.substitutos && !tem_pacote_apparmor) {
            ADD_FAILURE() << "the apparmor package is not installed on this machine (scripts/preparar.sh installs it)";
            continue;
        }
        teste::PastaTemp pasta;
        const fs::path sobreposicao = pasta / "raiz";
        fs::create_directories(sobreposicao);
        const fs::path copia_deb = pasta / "selvarine.deb";
        fs::copy_file(deb, copia_deb);
        std::vector<std::string> argv = {"unshare",   "--mount",
                                         "--propagation", "private",
                                         "sh",        (fontes / "raiz_descartavel.sh").string(),
                                         sobreposicao.string(), (fontes / "instalar_e_purgar.sh").string(),
                                         copia_deb.string(),    "--"};
        if (c.sem_pacote_apparmor) argv.push_back("SELV_SEM_APPARMOR=1");
        if (c.substitutos) {
            argv.push_back("SELV_SUBSTITUTOS=1");
            argv.push_back(std::string("SELV_ACEITA=") + (c.parser_aceita ? "1" : "0"));
            argv.push_back(std::string("SELV_ATIVO=") + (c.ativo ? "Yes" : "No"));
            argv.push_back("SELV_CARGA=" + std::to_string(c.carga));
        }
        if (c.securityfs) argv.push_back(std::string("SELV_SECURITYFS=") + c.securityfs);
        auto r = rodar(argv);
        ASSERT_EQ(r.status, 0) << descrever(r);
        ASSERT_NE(r.saida.find("\nfim\n"), std::string::npos) << descrever(r);

        std::map<std::string, std::vector<std::string>> visto;
        std::istringstream in(r.saida);
        for (std::string linha; std::getline(in, linha);) {
            auto esp = linha.find(' ');
            visto[linha.substr(0, esp)].push_back(esp == std::string::npos ? "" : linha.substr(esp + 1));
        }
        auto um = [&](const std::string& k) { return visto[k].empty() ? std::string("-") : visto[k].front(); };
        if (c.sem_pacote_apparmor) {
            if (tem_pacote_apparmor) {
                EXPECT_EQ(um("sem-apparmor"), "0") << descrever(r);
            }
            EXPECT_NE(um("apparmor"), "installed") << descrever(r);
        } else {
            EXPECT_EQ(um("apparmor"), "installed") << descrever(r);
        }

        // Installed, quietly, but for the warning of a failed load.
        EXPECT_EQ(um("instalar"), "0") << descrever(r);
        EXPECT_EQ(um("estado"), "installed") << descrever(r);
        std::string avisos;
        for (const auto& l : visto["saida-instalar"])
            if (l.find("warning") != std::string::npos || l.find("error") != std::string::npos ||
                l.find("selvarine:") != std::string::npos)
                avisos += l + "\n";
        if (c.carga != 0) {
            EXPECT_NE(avisos.find("selvarine: the AppArmor profile /etc/apparmor.d/selv-sandbox did not load"),
                      std::string::npos)
                << descrever(r);
        } else {
            EXPECT_EQ(avisos, "") << descrever(r);
        }

        const auto& existe = visto["existe"];
        auto tem = [&](const std::string& a) { return std::find(existe.begin(), existe.end(), a) != existe.end(); };
        EXPECT_TRUE(tem("/usr/bin/selvarine"));
        EXPECT_TRUE(tem("/usr/libexec/selvarine/selv-sandbox"));
        EXPECT_TRUE(tem("/usr/share/selvarine/apparmor/selv-sandbox"));
        EXPECT_EQ(tem("/etc/apparmor.d/selv-sandbox"), c.perfil_colocado) << descrever(r);
        if (c.perfil_colocado) {
            EXPECT_EQ(um("perfil-igual"), "1");
        }
        if (c.substitutos) {
            EXPECT_EQ(visto["chamada-instalar"], c.chamadas_instalar) << descrever(r);
            EXPECT_EQ(visto["chamada-purgar"], c.chamadas_purgar) << descrever(r);
        }

        // Purged: every file the package or its scripts made is gone.
        EXPECT_EQ(um("purgar"), "0") << descrever(r);
        EXPECT_NE(um("estado-depois"), "installed");
        for (const auto& l : visto["saida-purgar"])
            EXPECT_TRUE(l.find("warning") == std::string::npos && l.find("error") == std::string::npos) << l;
        EXPECT_EQ(visto["resto"], std::vector<std::string>{}) << "left behind by the purge:\n" << descrever(r);
    }
}

// ------------------------------------------------------------ the metainfo's releases

// The release list of the installed metainfo comes from the package's
// changelog: the version and day (UTC) of each entry, newest first.
TEST(Instalacao, MetainfoTrazAsVersoesEDatasDoChangelog) {
    EXIGIR_INSTALACAO();
    const std::string changelog = std::string(SELV_PASTA_FONTES) + "/packaging/changelog";
    auto versao = rodar({"dpkg-parsechangelog", "-l", changelog, "-S", "Version"});
    auto data = rodar({"dpkg-parsechangelog", "-l", changelog, "-S", "Date"});
    ASSERT_EQ(versao.status, 0) << descrever(versao);
    ASSERT_EQ(data.status, 0) << descrever(data);
    auto dia = rodar({"date", "-u", "-d", data.saida.substr(0, data.saida.find('\n')), "+%Y-%m-%d"});
    ASSERT_EQ(dia.status, 0) << descrever(dia);
    const std::string esperado = "<release version=\"" + versao.saida.substr(0, versao.saida.find('\n')) +
                                 "\" date=\"" + dia.saida.substr(0, dia.saida.find('\n')) + "\"";
    EXPECT_EQ(versao.saida.substr(0, versao.saida.find('\n')), SELV_VERSAO_PROJETO);

    const std::string xml = teste::ler(inst.share() / "metainfo" / (ID + ".metainfo.xml"));
    const auto releases = xml.find("<releases>");
    ASSERT_NE(releases, std::string::npos) << xml;
    const auto primeira = xml.find("<release ", releases);
    ASSERT_NE(primeira, std::string::npos) << xml;
    EXPECT_EQ(xml.compare(primeira, esperado.size(), esperado), 0) << "expected " << esperado << " first:\n" << xml;

    // One release per entry of the changelog.
    auto todas = rodar({"dpkg-parsechangelog", "-l", changelog, "--all", "-S", "Version"});
    ASSERT_EQ(todas.status, 0) << descrever(todas);
    std::size_t entradas = 0, lancamentos = 0;
    for (char ch : todas.saida) entradas += ch == '\n';
    for (auto p = xml.find("<release "); p != std::string::npos; p = xml.find("<release ", p + 1)) ++lancamentos;
    EXPECT_EQ(lancamentos, entradas) << xml;
}

// The reading of the changelog itself, on changelogs of every shape: the
// releases of a sound one (escaped, in UTC, semicolons kept), and a clear
// error with the line at fault for the others, which stop the configuration.
TEST(Instalacao, LancamentosDoMetainfoLidosDeQualquerChangelog) {
    const std::string sao =
        "selvarine (1.1.0~rc1) unstable; urgency=low\n"
        "\n"
        "  * Fixes <b> & \"quotes\"; keeps\n"
        "    the semicolon.\n"
        "  * Second item.\n"
        "\n"
        " -- Dev <dev@example.com>  Thu, 17 Dec 2026 01:30:00 +0200\n"
        "\n"
        "selvarine (1.0.0) unstable; urgency=medium\n"
        "\n"
        " -- Dev <dev@example.com>  Wed, 16 Dec 2026 23:30:00 -0100\n";
    const std::string xml_sao =
        "    <release version=\"1.1.0~rc1\" date=\"2026-12-16\">\n"
        "      <description>\n"
        "        <ul>\n"
        "          <li>Fixes &lt;b&gt; &amp; &quot;quotes&quot;; keeps the semicolon.</li>\n"
        "          <li>Second item.</li>\n"
        "        </ul>\n"
        "      </description>\n"
        "    </release>\n"
        "    <release version=\"1.0.0\" date=\"2026-12-17\"/>\n";
    const std::string cabeca = "selvarine (1.0.0) unstable; urgency=medium\n\n  * Item.\n\n";
    const std::string rodape = " -- Dev <dev@example.com>  Wed, 16 Dec 2026 12:00:00 +0000\n";
    struct Caso {
        const char* nome;
        std::string changelog;
        std::string xml;   // the output when it is read
        std::string erro;  // else this text in the error
    };
    const Caso casos[] = {
        {"two entries", sao, xml_sao, ""},
        {"no trailer", cabeca, "", "the entry of 1.0.0 has no \" -- \" line"},
        {"two headers", cabeca + cabeca + rodape, "", "line 5: a new entry begins before the entry of 1.0.0"},
        {"a date of another form", cabeca + " -- Dev <dev@example.com>  2026-12-16\n", "",
         "line 5: \"2026-12-16\" is not a date"},
        {"an impossible date", cabeca + " -- Dev <dev@example.com>  Wed, 36 Dec 2026 12:00:00 +0000\n", "",
         "line 5: \"Wed, 36 Dec 2026 12:00:00 +0000\" is not a date"},
        {"a stray line", cabeca + "free text\n" + rodape, "", "line 5: not a line of a Debian changelog entry"},
        {"an item outside an entry", "  * Item.\n", "", "line 1: an item outside an entry"},
        {"a trailer outside an entry", rodape, "", "line 1: a \" -- \" line outside an entry"},
        {"empty", "", "", "no entry"},
    };
    teste::PastaTemp pasta;
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        teste::escrever(pasta / "changelog", c.changelog);
        fs::remove(pasta / "saida.xml");
        auto r = rodar({"cmake", "-DCHANGELOG=" + (pasta / "changelog").string(), "-DSAIDA=" + (pasta / "saida.xml").string(),
                        "-P", std::string(SELV_PASTA_FONTES) + "/cmake/metainfo.cmake"});
        if (c.erro.empty()) {
            ASSERT_EQ(r.status, 0) << descrever(r);
            EXPECT_EQ(teste::ler(pasta / "saida.xml"), c.xml);
        } else {
            EXPECT_NE(r.status, 0) << descrever(r);
            EXPECT_FALSE(fs::exists(pasta / "saida.xml"));
            // CMake wraps long messages: compare with the line breaks as spaces.
            std::string erro = r.erro;
            std::replace(erro.begin(), erro.end(), '\n', ' ');
            for (auto p = erro.find("  "); p != std::string::npos; p = erro.find("  ")) erro.erase(p, 1);
            EXPECT_NE(erro.find(c.erro), std::string::npos) << descrever(r);
        }
    }
}

// ------------------------------------------------------------ the desktop's view

TEST(Instalacao, IconeResolvidoPeloTemaHicolor) {
    EXIGIR_INSTALACAO();
    auto ambiente = inst.ambiente_desktop();
    // The theme's own index comes from the system (hicolor-icon-theme, a
    // dependency of the package); the icons from the installation only.
    ambiente["XDG_DATA_DIRS"] = inst.share().string() + ":/usr/share";
    ambiente["SELV_CONSULTA_INSTALACAO"] = "icones";
    auto r = rodar({este_programa()}, ambiente);
    ASSERT_EQ(r.status, 0) << descrever(r);
    auto m = respostas(r.saida);
    ASSERT_EQ(m.count("erro"), 0u) << descrever(r);
    EXPECT_EQ(m["nome"], ID) << "the desktop file's icon is a theme icon named by the id";
    struct Caso {
        const char* chave;
        std::string arquivo;
        int largura;
    };
    const fs::path temas = inst.share() / "icons/hicolor";
    const Caso casos[] = {
        {"32", (temas / "32x32/apps" / (ID + ".png")).string(), 32},
        {"128", (temas / "128x128/apps" / (ID + ".png")).string(), 128},
        {"256", (temas / "256x256/apps" / (ID + ".png")).string(), 256},
        {"svg", (temas / "scalable/apps" / (ID + ".svg")).string(), 48},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.chave);
        std::istringstream linha(m[c.chave]);
        std::string arquivo;
        int largura = 0;
        linha >> arquivo >> largura;
        EXPECT_EQ(arquivo, c.arquivo);
        EXPECT_EQ(largura, c.largura) << "the icon loads at its size";
    }
}

TEST(Instalacao, EsquemaSelvarineResolvidoPeloGio) {
    EXIGIR_INSTALACAO();
    // The database that the trigger of desktop-file-utils writes lists the handler.
    const std::string cache = teste::ler(inst.share() / "applications/mimeinfo.cache");
    EXPECT_NE(cache.find("x-scheme-handler/selvarine=" + ARQUIVO_DESKTOP + ";"), std::string::npos) << cache;

    auto ambiente = inst.ambiente_desktop();
    ambiente["SELV_CONSULTA_INSTALACAO"] = "esquema";
    auto r = rodar({este_programa()}, ambiente);
    ASSERT_EQ(r.status, 0) << descrever(r);
    auto m = respostas(r.saida);
    ASSERT_EQ(m.count("erro"), 0u) << descrever(r);
    EXPECT_EQ(m["id"], ARQUIVO_DESKTOP);
    EXPECT_EQ(m["arquivo"], (inst.share() / "applications" / ARQUIVO_DESKTOP).string());
    EXPECT_EQ(m["executavel"], "selvarine");
    EXPECT_EQ(m["uris"], "1") << "links reach the program as arguments";
    EXPECT_EQ(m["wmclass"], ID);
}

// ------------------------------------------------------------ the installed program

// Serves a Nuxt project in one exchange: its package.json, the same as the
// shared installation's, so that the preview runs the installed Nuxt.
class ApiBuilder {
public:
    ApiBuilder(const tls_local::Certificado& c, std::string manifesto)
        : srv_(c.caminho_cert.c_str(), c.caminho_chave.c_str()), manifesto_(std::move(manifesto)) {
        srv_.Post(R"(/projects/([^/]+)/local)", [this](const httplib::Request&, httplib::Response& res) {
            Json body{{"modo", "nuxt"},
                      {"raiz", ""},
                      {"files", {{"package.json", comum::base64_codificar(manifesto_)}}},
                      {"hashes", {{"package.json", "h-pacote"}}},
                      {"completo", true}};
            res.set_content(Json{{"body", body}}.dump(), "application/json");
        });
        porta_ = srv_.bind_to_any_port("127.0.0.1");
        t_ = std::thread([this] { srv_.listen_after_bind(); });
        while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~ApiBuilder() {
        srv_.stop();
        if (t_.joinable()) t_.join();
    }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(porta_); }

private:
    httplib::SSLServer srv_;
    std::string manifesto_;
    std::thread t_;
    int porta_ = 0;
};

// Stands for the project's Nuxt: an HTTPS server on the address it is given.
constexpr const char* NUXT = R"JS(
import https from 'node:https';
import fs from 'node:fs';
const a = process.argv.slice(2);
const val = (k) => a[a.indexOf(k) + 1];
https.createServer({ cert: fs.readFileSync(val('--https.cert')), key: fs.readFileSync(val('--https.key')) },
  (req, res) => res.end('nuxt instalado'))
  .listen(Number(val('--port')), val('--host'), () => console.log('ouvindo sob o lançador'));
)JS";

// The page that the link opens: it reports where it is and starts the preview
// of a project, reporting its status events.
std::string pagina_do_link(const std::string& projeto) {
    return "<!doctype html><meta charset=utf-8><title>Selvarine</title><script>" + e2e::script_registro() +
           R"JS(
window.addEventListener('selv:nativo', function (e) {
  if (e.detail && e.detail.tipo === 'previewLocal') registrar('preview', { detalhe: e.detail });
});
window.addEventListener('load', async function () {
  await registrar('link', { caminho: location.pathname });
  registrar('ligar', await chamar('preview_local_ligar', { projeto: ')JS" +
           projeto + R"JS(', api: 'x', token: 't' }));
});
</script><h1>Projeto</h1>)JS";
}

// Whether a process exists and has not ended (a zombie has ended).
bool vivo(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    std::string stat = teste::ler("/proc/" + std::to_string(pid) + "/stat");
    auto p = stat.rfind(')');
    return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] != 'Z';
}

// The process whose program is that file (0 when none).
pid_t processo_do_programa(const fs::path& programa) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string nome = e.path().filename().string();
        if (nome.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        if (fs::read_symlink(e.path() / "exe", ec) == programa) return std::stoi(nome);
    }
    return 0;
}

bool landlock_disponivel() { return ::syscall(444 /* landlock_create_ruleset */, nullptr, 0, 1u) >= 0; }

TEST(Instalacao, GioOpenDeUmLinkAbreOProgramaInstaladoQueAchaOLancador) {
    EXIGIR_INSTALACAO();
    if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "no Node.js on this machine for the project's server";
    const fs::path programa = inst.usr() / "bin/selvarine";
    ASSERT_EQ(processo_do_programa(programa), 0);

    teste::PastaTemp pasta;
    const fs::path dados = pasta / "dados";
    fs::create_directories(dados);
    e2e::WebApp web(dados.string());
    const std::string projeto = teste::novo_projeto();
    web.pagina("/projects", "<!doctype html><title>Selvarine</title><h1>Projetos</h1>");
    web.pagina("/projects/" + projeto, pagina_do_link(projeto));

    // The shared installation of the preview folder holds the project's Nuxt.
    const std::string manifesto = R"({"dependencies":{"nuxt":"3.1.0"}})";
    const fs::path preview = dados / ID / "preview";
    teste::escrever(preview / "package.json", manifesto);
    teste::escrever(preview / "node_modules/nuxt/bin/nuxt.mjs", NUXT);
    // The system's Node.js may be older than the application takes: a link to
    // it stands where the private Node.js goes, so nothing is downloaded (the
    // stand-in Nuxt runs on any Node.js).
    const fs::path node = preview_local::caminho_node_privado(preview);
    fs::create_directories(node.parent_path());
    fs::create_symlink("/usr/bin/node", node);
    auto cert = tls_local::carregar_ou_gerar((dados / ID / "interno/tls").string());
    ASSERT_TRUE(cert) << cert.error();
    ApiBuilder api(*cert, manifesto);

    // gio opens the link with the installed desktop file: its Exec line runs
    // "selvarine" from PATH, as from /usr/bin on an installed system.
    auto ambiente = inst.ambiente_desktop();
    ambiente["XDG_DATA_DIRS"] = inst.share().string() + ":/usr/share";
    ambiente["XDG_DATA_HOME"] = dados.string();
    ambiente["HOME"] = pasta.caminho().string();
    ambiente["SELV_HOST_WEBAPP"] = "127.0.0.1:" + std::to_string(web.porta());
    ambiente["SELV_API_BUILDER"] = api.base();
    ambiente["SELV_CA_EXTRA"] = cert->caminho_cert;
    ambiente["SELV_SOCKET_INSTANCIA"] = (pasta / "instancia.sock").string();
    ambiente["SELV_URL_ATUALIZACAO"] = "https://127.0.0.1:9/desktop/latest.json";
    ambiente["SELV_DOMINIO_PUBLICO"] = "selvarine.invalid";
    ambiente["LANG"] = "pt_BR.UTF-8";
    // Its output goes to a file: the program it starts inherits it and outlives gio.
    const fs::path saida_gio = pasta / "gio.txt";
    int fd = ::open(saida_gio.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    comum::OpcoesProcesso gio;
    gio.argv = {"gio", "open", "selvarine://projects/" + projeto};
    gio.ambiente = ambiente_com(ambiente);
    gio.saida = comum::Saida::descritor(fd);
    gio.erro = comum::Saida::descritor(fd);
    auto aberto = comum::executar(gio);
    ::close(fd);
    ASSERT_TRUE(aberto) << aberto.error();
    ASSERT_EQ(aberto->status, 0) << teste::ler(saida_gio);

    pid_t pid = 0;
    ASSERT_TRUE(e2e::esperar_ate([&] { return (pid = processo_do_programa(programa)) > 0; }, 30s))
        << "the installed program did not start";
    // At the end: the program, then the server groups it listed.
    struct Encerrar {
        pid_t pid;
        fs::path processos;
        ~Encerrar() {
            ::kill(pid, SIGTERM);
            e2e::esperar_ate([this] { return !vivo(pid); }, 20s);
            if (vivo(pid)) ::kill(pid, SIGKILL);
            std::istringstream lista(teste::ler(processos));
            for (std::string linha; std::getline(lista, linha);)
                if (!linha.empty() && linha.find_first_not_of("0123456789") == std::string::npos)
                    ::kill(-std::stoi(linha), SIGKILL);
        }
    } encerrar{pid, dados / ID / "interno/processos.txt"};

    // The link became the route of the web application.
    Json link = web.esperar("link", 90s);
    ASSERT_FALSE(link.is_null()) << "the link's page did not load";
    EXPECT_EQ(link["caminho"], "/projects/" + projeto);

    // Its window carries the application's id as its class.
    std::vector<std::string> janelas;
    ASSERT_TRUE(e2e::esperar_ate([&] { return !(janelas = e2e::janelas_visiveis(pid)).empty(); }, 30s));
    const std::string classe = e2e::executar("xprop -id " + janelas.front() + " WM_CLASS");
    EXPECT_NE(classe.find("\"" + ID + "\", \"" + ID + "\""), std::string::npos) << classe;

    // The preview runs the project's server through the launcher beside the
    // installed program: it answers, or, on a kernel without Landlock, the
    // launcher's own refusal is in the project's log.
    Json ligar = web.esperar("ligar", 30s);
    EXPECT_EQ(ligar["ok"], true) << ligar.dump();
    const fs::path log = dados / ID / "interno/logs" / (projeto + ".log");
    Json fim;
    ASSERT_TRUE(e2e::esperar_ate(
        [&] {
            for (auto& r : web.registros("preview"))
                if (r["detalhe"]["status"] == "pronto" || r["detalhe"]["status"] == "erro") fim = r["detalhe"];
            return !fim.is_null();
        },
        180s))
        << Json(web.registros("preview")).dump();
    if (landlock_disponivel()) {
        ASSERT_EQ(fim["status"], "pronto") << fim.dump() << "\n" << teste::ler(log);
        EXPECT_NE(teste::ler(log).find("ouvindo sob o lançador"), std::string::npos) << teste::ler(log);
    } else {
        EXPECT_EQ(fim["status"], "erro") << fim.dump();
        EXPECT_NE(teste::ler(log).find("selv-sandbox: Landlock"), std::string::npos) << teste::ler(log);
    }
}

}  // namespace
