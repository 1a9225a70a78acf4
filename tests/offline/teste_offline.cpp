// Online check, offline page and the saved-sites file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "comum/base64.hpp"
#include "comum/url.hpp"
#include "fixtures/fixtures.hpp"
#include "janela/offline.hpp"
#include "janela/sites.hpp"

namespace {

using janela::Site;
using menu::Idioma;

using teste::Escuta;

// A port on 127.0.0.1 where nothing listens: taken from the system, then released.
unsigned porta_fechada() {
    Escuta e;
    // The kernel picks a free port; closing the listener leaves it with nobody accepting, so
    // connections to it are refused.
    unsigned p = e.porta();
    e.fechar();
    return p;
}

// Throws so that a malformed literal fails the test at once instead of passing an error value
// along.
comum::Url url(const std::string& s) {
    auto u = comum::analisar_url(s);
    if (!u) throw std::runtime_error("url: " + u.error());
    return *u;
}

// The offline page comes back as a data: address. This strips the fixed prefix and decodes the
// base64, recording a failure and returning an empty string if either step fails.
std::string decodificar_pagina(const std::string& endereco) {
    const std::string prefixo = "data:text/html;charset=utf-8;base64,";
    EXPECT_TRUE(endereco.starts_with(prefixo)) << endereco.substr(0, 60);
    auto html = comum::base64_decodificar(endereco.substr(prefixo.size()));
    EXPECT_TRUE(html.has_value());
    return html ? *html : std::string();
}

// Counts non-overlapping matches, because each search resumes after the end of the last match. For
// example, "aa" occurs once in "aaa", and "<li>" occurs twice in "<li><li>".
std::size_t contar(const std::string& texto, const std::string& trecho) {
    std::size_t n = 0;
    for (auto p = texto.find(trecho); p != std::string::npos; p = texto.find(trecho, p + trecho.size())) ++n;
    return n;
}

std::vector<Site> sites_numerados(std::size_t n) {
    std::vector<Site> v;
    for (std::size_t i = 0; i < n; ++i)
        v.push_back({"site " + std::to_string(i), "https://s" + std::to_string(i) + ".example.com/",
                     "há " + std::to_string(i) + " dias"});
    return v;
}

// Points the data folder (and the web application's host) at test values for one test.
using Ambiente = teste::VariavelAmbiente;

// ------------------------------------------------------------------ online check

TEST(VerificarConexao, HostQueAceitaERecusa) {
    Escuta escuta;
    // A listening port is enough, even under https; the path is irrelevant.
    EXPECT_TRUE(janela::verificar_conexao(url("https://127.0.0.1:" + std::to_string(escuta.porta()) + "/projects")));
    EXPECT_TRUE(janela::verificar_conexao(url("http://localhost:" + std::to_string(escuta.porta()))));
    // A refused connection counts as offline.
    EXPECT_FALSE(janela::verificar_conexao(url("https://127.0.0.1:" + std::to_string(porta_fechada()) + "/")));
}

TEST(VerificarConexao, SemHostNaoTestaENomeQueNaoResolve) {
    // A data: address has no host, so nothing is tested and the answer is online.
    EXPECT_TRUE(janela::verificar_conexao(url("data:text/plain,oi")));
    // The .invalid domain never resolves, so name lookup fails and the answer is offline.
    EXPECT_FALSE(janela::verificar_conexao(url("https://nao-existe.invalid/")));
}

TEST(VerificarConexao, Ipv6) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so bind takes any free port on ::1.
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        if (fd >= 0) ::close(fd);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    // An IPv6 literal must be in brackets inside a URL.
    EXPECT_TRUE(janela::verificar_conexao(url("https://[::1]:" + std::to_string(ntohs(a.sin6_port)) + "/")));
    ::close(fd);
}

TEST(ResolverDestino, OnlineDevolveOEnderecoEOfflineAPagina) {
    teste::PastaTemp pasta;
    // The saved-sites file is then written to, and read from, the temporary folder.
    Ambiente dados("XDG_DATA_HOME", pasta.caminho().string());
    janela::guardar_sites({{"Loja <Ana>", "https://loja.example.com/", "ontem"}});

    Escuta escuta;
    const std::string online = "https://127.0.0.1:" + std::to_string(escuta.porta()) + "/projects?source=desktop";
    // When online, the address is returned unchanged, query included.
    EXPECT_EQ(janela::resolver_destino(online), online);

    const std::string offline = "https://127.0.0.1:" + std::to_string(porta_fechada()) + "/templates";
    std::string html = decodificar_pagina(janela::resolver_destino(offline));
    // The unreachable target is embedded in the page's script, so the page can retry it. The saved
    // site's name is escaped, and its address is shown as the host alone.
    EXPECT_NE(html.find("var alvo=\"" + offline + "\";"), std::string::npos);
    EXPECT_NE(html.find("<strong>Loja &lt;Ana&gt;</strong><small>loja.example.com</small>"), std::string::npos);
}

TEST(ResolverDestino, EnderecoInvalidoUsaOEnderecoBase) {
    teste::PastaTemp pasta;
    Ambiente dados("XDG_DATA_HOME", pasta.caminho().string());
    Escuta escuta;
    const std::string host = "127.0.0.1:" + std::to_string(escuta.porta());
    Ambiente webapp("SELV_HOST_WEBAPP", host);
    // Text that does not parse as an address is replaced by the fallback. The fallback is
    // reachable here, so it is returned as is.
    EXPECT_EQ(janela::resolver_destino("isto não é um endereço"), "https://" + host + "/");
    // An invalid IPv6 literal fails to parse and takes the same fallback.
    EXPECT_EQ(janela::resolver_destino("https://[::zz]/"), "https://" + host + "/");

    // With the fallback host now unreachable, the fallback itself gets the offline page.
    escuta.fechar();
    std::string html = decodificar_pagina(janela::resolver_destino("::"));
    EXPECT_NE(html.find("var alvo=\"https://" + host + "/\";"), std::string::npos);
    EXPECT_EQ(html.find("<section>"), std::string::npos);  // no saved sites in a fresh data folder
}

// ------------------------------------------------------------------ offline page

TEST(PaginaOffline, TextosEmCadaIdioma) {
    struct Caso {
        Idioma idioma;
        const char* lang;
        std::vector<std::string> textos;
    };
    // Each language has five texts in order: heading, paragraph, button, retry status and the
    // saved-sites heading.
    const Caso casos[] = {
        {Idioma::Portugues, "pt",
         {"Você está sem internet",
          "Seus sites continuam salvos. A Selvarine volta sozinha assim que a conexão voltar.", "Tentar de novo",
          "Tentando de novo sozinho", "Seus sites"}},
        {Idioma::Espanhol, "es",
         {"Estás sin internet", "Tus sitios siguen guardados. Selvarine vuelve sola en cuanto regrese la conexión.",
          "Intentar de nuevo", "Reintentando automáticamente", "Tus sitios"}},
        {Idioma::Ingles, "en",
         {"You're offline", "Your sites are safe. Selvarine comes back on its own as soon as you're connected.",
          "Try again", "Retrying automatically", "Your sites"}},
    };
    const auto alvo = url("https://app.example.com/projects");
    for (const auto& c : casos) {
        // Adds the language code to any failure message inside this iteration.
        SCOPED_TRACE(c.lang);
        // One site is passed so that the saved-sites section is present.
        std::string html = decodificar_pagina(janela::montar_pagina_offline(c.idioma, alvo, sites_numerados(1)));
        EXPECT_TRUE(html.starts_with("<!doctype html>"));
        EXPECT_NE(html.find("<h1>" + c.textos[0] + "</h1><p>" + c.textos[1] + "</p>"), std::string::npos);
        // The button and the status sit together in one actions div, with the status icon before
        // its text.
        EXPECT_NE(html.find("<div class=\"acoes\"><button id=\"b\">" + c.textos[2] +
                            "</button><span class=\"status\"><i></i>" + c.textos[3] + "</span></div>"),
                  std::string::npos);
        EXPECT_NE(html.find("</main><section><h2>" + c.textos[4] + "</h2><ul><li>"), std::string::npos);
        EXPECT_NE(html.find("<title>Selvarine</title>"), std::string::npos);
        EXPECT_NE(html.find("width=device-width"), std::string::npos);
        EXPECT_NE(html.find("<meta charset=\"utf-8\">"), std::string::npos);
    }
}

TEST(PaginaOffline, LogoScriptEEstrutura) {
    const auto alvo = url("https://app.example.com/projects?a=1&b=\"2\"");
    // documento_offline returns the raw HTML; montar_pagina_offline returns the same HTML wrapped
    // as a base64 data: address.
    std::string html = janela::documento_offline(Idioma::Ingles, alvo, {});
    EXPECT_NE(html.find("viewBox=\"0 0 934 934\""), std::string::npos);
    for (const char* parada : {"offset=\"0\" stop-color=\"#F842DB\"", "offset=\"0.5\" stop-color=\"#7142F8\"",
                               "offset=\"1\" stop-color=\"#0075FF\""})
        EXPECT_NE(html.find(parada), std::string::npos) << parada;
    // The target is a JSON string literal; the URL parser has already encoded the quotation marks.
    EXPECT_NE(html.find("<script>var alvo=\"" + alvo.href() + "\";\nfunction tentar(){"), std::string::npos);
    // The page retries on a 5-second interval, on the browser's online event and on the button. It
    // fetches the target in no-cors mode, replaces the location on success, and re-enables the
    // button on failure.
    EXPECT_NE(html.find("fetch(alvo,{mode:'no-cors',cache:'no-store'}).then(function(){location.replace(alvo)})"
                        ".catch(function(){b.disabled=false})}\n"
                        "document.getElementById('b').onclick=tentar;window.addEventListener('online',tentar);"
                        "setInterval(tentar,5000);</script>"),
              std::string::npos);
    // No saved site: no section at all.
    EXPECT_EQ(html.find("<section>"), std::string::npos);
    // With no sites, the document ends right after the script.
    EXPECT_TRUE(html.ends_with("</script></body></html>"));
}

TEST(PaginaOffline, MostraOsSeisPrimeirosSitesEscapados) {
    auto sites = sites_numerados(10);
    sites[0] = {"A&B <b>\"x\"</b> it's", "https://https://a.example.com//", "<1 h & \"hoje\""};
    // An http address keeps its scheme, and only its trailing slash is dropped.
    sites[1].url = "http://b.example.com/x/";
    std::string html = janela::documento_offline(Idioma::Portugues, url("https://app.example.com/"), sites);
    // Only sites 0 to 5 are listed out of ten.
    EXPECT_EQ(contar(html, "<li>"), 6u);
    EXPECT_NE(html.find("<li><span><strong>A&amp;B &lt;b&gt;&quot;x&quot;&lt;/b&gt; it's</strong>"
                        "<small>a.example.com</small></span><em>&lt;1 h &amp; &quot;hoje&quot;</em></li>"
                        "<li><span><strong>site 1</strong><small>http://b.example.com/x</small></span>"
                        "<em>há 1 dias</em></li>"),
              std::string::npos);
    EXPECT_NE(html.find("<strong>site 5</strong>"), std::string::npos);
    EXPECT_EQ(html.find("<strong>site 6</strong>"), std::string::npos);
    // The list closes right after its last item, and the script follows the section.
    EXPECT_NE(html.find("</li></ul></section><script>"), std::string::npos);
}

TEST(PaginaOffline, EscaparHtml) {
    const std::pair<const char*, const char*> casos[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"&", "&amp;"},
        {"&lt;", "&amp;lt;"},
        {"<a href=\"x\">", "&lt;a href=&quot;x&quot;&gt;"},
        {"it's", "it's"},
        {"ação & reação", "ação &amp; reação"},
    };
    // Only &, <, > and the double quote are escaped. The apostrophe and non-ASCII text pass
    // through, and an existing entity is escaped again.
    for (const auto& [entrada, saida] : casos) EXPECT_EQ(janela::escapar_html(entrada), saida) << entrada;
}

// ------------------------------------------------------------------ saved sites file

TEST(SitesOffline, GuardarEscreveNoMaximo200NoFormatoDoArquivo) {
    teste::PastaTemp pasta;
    // The data folder does not exist yet: it is created.
    Ambiente dados("XDG_DATA_HOME", (pasta / "ainda/nao/existe").string());
    auto caminho = janela::obter_caminho_sites_offline();
    ASSERT_TRUE(caminho);
    // The file sits in a com.selvarine.desktop folder under XDG_DATA_HOME, named
    // sites-offline.json.
    EXPECT_EQ(*caminho, pasta / "ainda/nao/existe/com.selvarine.desktop/sites-offline.json");

    // Of 250 sites, only the first 200 are kept, in their order.
    auto sites = sites_numerados(250);
    janela::guardar_sites(sites);
    std::string texto = teste::ler(*caminho);
    EXPECT_EQ(contar(texto, "{\"nome\":"), 200u);
    // The file is compact JSON on a single line.
    EXPECT_EQ(texto.find('\n'), std::string::npos);
    EXPECT_TRUE(texto.starts_with(
        "[{\"nome\":\"site 0\",\"url\":\"https://s0.example.com/\",\"editado\":\"há 0 dias\"},{\"nome\":\"site 1\""));
    EXPECT_TRUE(texto.ends_with(
        "{\"nome\":\"site 199\",\"url\":\"https://s199.example.com/\",\"editado\":\"há 199 dias\"}]"));
    auto lidos = janela::ler_sites_offline();
    ASSERT_EQ(lidos.size(), 200u);
    // Reading back gives exactly the first 200 sites.
    EXPECT_EQ(lidos, std::vector<Site>(sites.begin(), sites.begin() + 200));
    // Nothing but the file is left in the folder.
    std::size_t entradas = 0;
    for (auto& e : std::filesystem::directory_iterator(caminho->parent_path())) {
        (void)e;
        ++entradas;
    }
    EXPECT_EQ(entradas, 1u);

    // An empty list writes "[]" rather than deleting the file.
    janela::guardar_sites({});
    EXPECT_EQ(teste::ler(*caminho), "[]");
    EXPECT_TRUE(janela::ler_sites_offline().empty());
}

TEST(SitesOffline, EscapesDoArquivo) {
    const std::pair<std::string, std::string> casos[] = {
        {"aspas \" e \\ barra", "\"aspas \\\" e \\\\ barra\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
        {"\x7f", "\"\x7f\""},
        {"/caminho/", "\"/caminho/\""},
        {"São Paulo — 日本 😀", "\"São Paulo — 日本 😀\""},
        // A byte that is no UTF-8 would make the file unreadable: it becomes U+FFFD.
        {"a\xff\xfe" "b", "\"a\xEF\xBF\xBD\xEF\xBF\xBD" "b\""},
    };
    for (const auto& [entrada, saida] : casos) EXPECT_EQ(janela::literal_json(entrada), saida);

    teste::PastaTemp pasta;
    // Values with newline, quotes, backslash and a control character check that writing and
    // reading agree.
    const std::vector<Site> sites = {{"Café\n\"quente\"", "https://x/\\", std::string("\x01", 1)}};
    // gravar_sites takes an explicit path, and ler_sites_offline has an overload that reads from
    // one.
    ASSERT_TRUE(janela::gravar_sites(pasta / "s.json", sites));
    EXPECT_EQ(teste::ler(pasta / "s.json"),
              "[{\"nome\":\"Café\\n\\\"quente\\\"\",\"url\":\"https://x/\\\\\",\"editado\":\"\\u0001\"}]");
    EXPECT_EQ(janela::ler_sites_offline(pasta / "s.json"), sites);
}

TEST(SitesOffline, GravarFalhaSemTocarNoArquivoAntigo) {
    teste::PastaTemp pasta;
    // The parent is a file: the folder cannot be made, nothing is written.
    teste::escrever(pasta / "arquivo", "x");
    // The parent is a regular file, so the folder cannot be made and gravar_sites reports failure.
    EXPECT_FALSE(janela::gravar_sites(pasta / "arquivo/sites-offline.json", sites_numerados(1)));
    EXPECT_EQ(teste::ler(pasta / "arquivo"), "x");

    // A relative XDG_DATA_HOME is not used, and an empty HOME leaves no fallback, so no location
    // is found.
    Ambiente sem_xdg("XDG_DATA_HOME", "relativo");
    Ambiente sem_home("HOME", "");
    EXPECT_FALSE(janela::obter_caminho_sites_offline());
    janela::guardar_sites(sites_numerados(1));  // no location: nothing happens
    EXPECT_TRUE(janela::ler_sites_offline().empty());
}

TEST(SitesOffline, RegrasDeLeitura) {
    const std::vector<Site> um = {{"a", "b", "c"}};
    struct Caso {
        std::string texto;
        std::optional<std::vector<Site>> esperado;
    };
    const Caso casos[] = {
        {"[]", std::vector<Site>{}},
        {" \t\r\n[ \n{ \"nome\" : \"a\" ,\"url\":\"b\",\"editado\":\"c\"} ]\n ", um},
        {"[[\"a\",\"b\",\"c\"]]", um},
        {"[{\"extra\":{\"x\":[1,{\"y\":null}]},\"editado\":\"c\",\"url\":\"b\",\"outro\":[],\"nome\":\"a\",\"z\":1}]",
         um},
        {"[{\"nome\":\"a\",\"url\":\"b\",\"editado\":\"c\",\"extra\":1,\"extra\":2}]", um},
        {"[{\"nome\":\"a\",\"url\":\"b\",\"editado\":\"c\"},[\"d\",\"e\",\"f\"]]",
         std::vector<Site>{{"a", "b", "c"}, {"d", "e", "f"}}},
        {"[{\"nome\":\"\\u00e7\\ud83d\\ude00\",\"url\":\"b\",\"editado\":\"c\"}]",
         std::vector<Site>{{"ç😀", "b", "c"}}},
        {"", std::nullopt},
        {"{}", std::nullopt},
        {"null", std::nullopt},
        {"[1]", std::nullopt},
        {"[\"a\"]", std::nullopt},
        {"[{\"nome\":\"a\",\"url\":1,\"editado\":\"c\"}]", std::nullopt},
        {"[{\"nome\":\"a\",\"url\":null,\"editado\":\"c\"}]", std::nullopt},
        {"[{\"nome\":\"a\",\"editado\":\"c\"}]", std::nullopt},
        {"[{\"nome\":\"a\",\"url\":\"b\",\"editado\":\"c\",\"nome\":\"d\"}]", std::nullopt},
        {"[{\"nome\":\"a\",\"url\":[\"b\"],\"editado\":\"c\"}]", std::nullopt},
        {"[[\"a\",\"b\"]]", std::nullopt},
        {"[[\"a\",\"b\",\"c\",\"d\"]]", std::nullopt},
        {"[[\"a\",\"b\",3]]", std::nullopt},
        {"[{\"nome\":\"a\",\"url\":\"b\",\"editado\":\"c\"}] x", std::nullopt},
        {"[{\"nome\":\"a\",\"url\":\"b\",\"editado\":\"c\"}][]", std::nullopt},
        {"[{\"nome\":\"a\",\"url\":\"b\",\"editado\":\"c\"},]", std::nullopt},
        {"\xEF\xBB\xBF[]", std::nullopt},
        {"[]\f", std::nullopt},
        {"[{\"nome\":\"a\xff\",\"url\":\"b\",\"editado\":\"c\"}]", std::nullopt},
        {"[{\"nome\":\"a\",\"url\":\"b\",\"editado\":\"c\"}", std::nullopt},
        {"/* c */[]", std::nullopt},
    };
    // The raw text goes in the failure message, so a failing case can be identified.
    for (const auto& c : casos) EXPECT_EQ(janela::ler_texto_sites(c.texto), c.esperado) << c.texto;

    // The file: any fault gives an empty list.
    teste::PastaTemp pasta;
    // A missing file and any parse fault both give an empty list, not an error.
    EXPECT_TRUE(janela::ler_sites_offline(pasta / "nenhum.json").empty());
    teste::escrever(pasta / "ruim.json", "[{\"nome\":\"a\",\"url\":1,\"editado\":\"c\"}]");
    EXPECT_TRUE(janela::ler_sites_offline(pasta / "ruim.json").empty());
    teste::escrever(pasta / "bom.json", "[[\"a\",\"b\",\"c\"]]");
    EXPECT_EQ(janela::ler_sites_offline(pasta / "bom.json"), um);
}

TEST(SitesOffline, ArgumentoDoComando) {
    using Json = casca::Json;
    // sites_de_json works on an already parsed casca::Json and accepts the same two forms,
    // ignoring unknown keys even when they hold nested objects.
    auto ok = janela::sites_de_json(Json::parse(
        R"([{"nome":"a","url":"b","editado":"c","x":{"y":1}},["d","e","f"]])"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (std::vector<Site>{{"a", "b", "c"}, {"d", "e", "f"}}));

    // Each error text names the value or length found and what was expected in its place. A
    // missing key is reported by name.
    const std::pair<const char*, const char*> erros[] = {
        {"null", "invalid type: null, expected a sequence"},
        {"{}", "invalid type: map, expected a sequence"},
        {"\"x\"", "invalid type: string \"x\", expected a sequence"},
        {"[5]", "invalid type: integer `5`, expected struct Site"},
        {"[true]", "invalid type: boolean `true`, expected struct Site"},
        {R"([{"nome":"a","url":1,"editado":"c"}])", "invalid type: integer `1`, expected a string"},
        {R"([{"nome":"a","url":2.5,"editado":"c"}])", "invalid type: floating point `2.5`, expected a string"},
        {R"([{"nome":"a","editado":"c"}])", "missing field `url`"},
        {R"([["a","b"]])", "invalid length 2, expected struct Site with 3 elements"},
        {R"([["a","b","c","d"]])", "invalid length 4, expected fewer elements in array"},
        {R"([["a",null,"c"]])", "invalid type: null, expected a string"},
    };
    for (const auto& [entrada, erro] : erros) {
        auto r = janela::sites_de_json(Json::parse(entrada));
        // ASSERT stops at the first input wrongly accepted, before error() is read on a success.
        ASSERT_FALSE(r) << entrada;
        EXPECT_EQ(r.error(), erro) << entrada;
    }
}

}  // namespace
