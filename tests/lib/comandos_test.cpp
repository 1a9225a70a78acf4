// Argument readers, the project-id check and the small helpers of the dispatcher.
#include <gtest/gtest.h>

#include "lib/comandos.hpp"

using casca::Json;

namespace {

// Wraps a JSON payload in a page call. The readers take the command name as their own argument, so
// the call's "x" never appears in the error texts.
casca::ChamadaPagina chamada(Json payload) {
    casca::ChamadaPagina c;
    c.comando = "x";
    c.payload = std::move(payload);
    return c;
}

// A call with a raw byte payload instead of JSON, for checking how the readers refuse it.
casca::ChamadaPagina chamada_bytes() {
    casca::ChamadaPagina c;
    c.comando = "x";
    c.payload = casca::Bytes{1, 2, 3};
    return c;
}

}  // namespace

TEST(LeitoresArgumentos, TextoObrigatorio) {
    struct Caso {
        Json payload;
        std::string esperado;  // empty: accepted
    };
    // Every reader error shares this prefix, naming the key and the command passed to the reader.
    const std::string pre = "invalid args `titulo` for command `notificar`: ";
    // An array payload or a bare string payload has no keys, so it is reported as a missing key,
    // not as a wrong type.
    std::vector<Caso> casos = {
        {Json{{"titulo", "oi"}}, ""},
        {Json::object(), pre + "command notificar missing required key titulo"},
        {Json{{"titulo", nullptr}}, pre + "invalid type: null, expected a string"},
        {Json{{"titulo", 5}}, pre + "invalid type: integer `5`, expected a string"},
        {Json{{"titulo", true}}, pre + "invalid type: boolean `true`, expected a string"},
        {Json{{"titulo", Json::array()}}, pre + "invalid type: sequence, expected a string"},
        {Json::array({"titulo"}), pre + "command notificar missing required key titulo"},
        {Json("titulo"), pre + "command notificar missing required key titulo"},
    };
    for (const auto& caso : casos) {
        auto r = lib::ler_texto(chamada(caso.payload), "notificar", "titulo");
        if (caso.esperado.empty()) {
            ASSERT_TRUE(r.has_value()) << caso.payload.dump();
            EXPECT_EQ(*r, "oi");
        } else {
            ASSERT_FALSE(r.has_value()) << caso.payload.dump();
            EXPECT_EQ(r.error(), caso.esperado) << caso.payload.dump();
        }
    }
    // A byte payload gets its own message, stating that a keyed value was expected.
    auto b = lib::ler_texto(chamada_bytes(), "notificar", "titulo");
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), pre + "command notificar expected a value for key titulo but the IPC call used a bytes payload");
}

TEST(LeitoresArgumentos, InteiroSemSinal32) {
    const std::string pre = "invalid args `quantidade` for command `definir_badge`: ";
    struct Caso {
        Json valor;
        std::optional<std::uint32_t> aceito;
        std::string erro;
    };
    // The accepted range is 0 to 4294967295. -1 and 4294967296 are integers out of range, so they
    // fail as invalid values. "1e3" parses as a float and fails as an invalid type, shown as
    // 1000.0, even though its value is whole.
    std::vector<Caso> casos = {
        {0, 0u, ""},
        {7, 7u, ""},
        {4294967295ull, 4294967295u, ""},
        {-1, std::nullopt, pre + "invalid value: integer `-1`, expected u32"},
        {4294967296ull, std::nullopt, pre + "invalid value: integer `4294967296`, expected u32"},
        {2.5, std::nullopt, pre + "invalid type: floating point `2.5`, expected u32"},
        {Json::parse("1e3"), std::nullopt, pre + "invalid type: floating point `1000.0`, expected u32"},
        {"5", std::nullopt, pre + "invalid type: string \"5\", expected u32"},
        {nullptr, std::nullopt, pre + "invalid type: null, expected u32"},
    };
    for (const auto& caso : casos) {
        auto r = lib::ler_u32(chamada(Json{{"quantidade", caso.valor}}), "definir_badge", "quantidade");
        if (caso.aceito) {
            ASSERT_TRUE(r) << caso.valor.dump();
            EXPECT_EQ(*r, *caso.aceito);
        } else {
            ASSERT_FALSE(r) << caso.valor.dump();
            EXPECT_EQ(r.error(), caso.erro);
        }
    }
}

TEST(LeitoresArgumentos, Opcionais) {
    // Missing and null are absent; a wrong type is rejected.
    auto t = lib::ler_texto_opcional(chamada(Json{{"corpo", nullptr}}), "notificar", "corpo");
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->has_value());
    EXPECT_FALSE(lib::ler_texto_opcional(chamada(Json{{"corpo", 1}}), "notificar", "corpo"));

    // An integer JSON value is accepted as a double, so 1000 reads back as 1000.0; a numeric
    // string is still a type error.
    auto n = lib::ler_numero_opcional(chamada(Json{{"largura", 1000}}), "abrir_preview_janela", "largura");
    ASSERT_TRUE(n);
    EXPECT_EQ(**n, 1000.0);
    auto ns = lib::ler_numero_opcional(chamada(Json{{"largura", "1000"}}), "abrir_preview_janela", "largura");
    ASSERT_FALSE(ns);
    EXPECT_EQ(ns.error(),
              "invalid args `largura` for command `abrir_preview_janela`: invalid type: string \"1000\", expected f64");
    auto ausente = lib::ler_numero_opcional(chamada(Json::object()), "abrir_preview_janela", "altura");
    ASSERT_TRUE(ausente);
    EXPECT_FALSE(ausente->has_value());

    auto b = lib::ler_booleano_opcional(chamada(Json{{"flutuante", true}}), "abrir_preview_janela", "flutuante");
    ASSERT_TRUE(b);
    EXPECT_TRUE(**b);
    EXPECT_FALSE(lib::ler_booleano_opcional(chamada(Json{{"flutuante", 1}}), "abrir_preview_janela", "flutuante"));
    // A raw payload makes optional readers reject too.
    EXPECT_FALSE(lib::ler_booleano_opcional(chamada_bytes(), "abrir_preview_janela", "flutuante"));

    // A list is accepted only if it is an array whose elements are all strings; one number inside
    // it, or a bare string, makes the read fail.
    auto l = lib::ler_lista_textos(chamada(Json{{"rotas", {"/", "/a"}}}), "preview_local_checar", "rotas");
    ASSERT_TRUE(l);
    EXPECT_EQ(l->size(), 2u);
    EXPECT_FALSE(lib::ler_lista_textos(chamada(Json{{"rotas", {"/", 1}}}), "preview_local_checar", "rotas"));
    EXPECT_FALSE(lib::ler_lista_textos(chamada(Json{{"rotas", "/"}}), "preview_local_checar", "rotas"));
}

TEST(ValidarProjeto, Casos) {
    struct Caso {
        std::string id;
        bool valido;
    };
    // A project id is exactly 24 hexadecimal characters in any letter case. Wrong length, a
    // non-hex letter, a leading space, non-ASCII bytes or an empty string are all rejected.
    std::vector<Caso> casos = {
        {"0123456789abcdef01234567", true},
        {"0123456789ABCDEF01234567", true},
        {"0123456789aBcDeF01234567", true},
        {"0123456789abcdef0123456", false},
        {"0123456789abcdef012345678", false},
        {"0123456789abcdeg01234567", false},
        {"0123456789abcdef012345\xc3\xa9", false},  // 24 bytes with a non-ASCII character
        {"", false},
        {" 123456789abcdef01234567", false},
    };
    for (const auto& c : casos) {
        // Every rejection returns the same fixed message, whatever the cause.
        auto r = lib::validar_projeto(c.id);
        EXPECT_EQ(r.has_value(), c.valido) << c.id;
        if (!r) {
            EXPECT_EQ(r.error(), "projeto inválido");
        }
    }
}

TEST(Auxiliares, JuntarCaminhoECorte) {
    // Joining with an absolute second path returns that path unchanged and discards the first.
    EXPECT_EQ(lib::juntar_caminho("/tmp/a", "b.txt"), "/tmp/a/b.txt");
    EXPECT_EQ(lib::juntar_caminho("/tmp/a", "/etc/x"), "/etc/x");
    std::string t130(130, 'a');
    // Cutting counts characters, not bytes: 130 ASCII characters cut to 120 leave 120 bytes, while
    // 120 two-byte characters fit whole in 240 bytes, and a 121st character is dropped.
    EXPECT_EQ(lib::cortar_caracteres(t130, 120).size(), 120u);
    std::string dois;
    for (int i = 0; i < 120; ++i) dois += "\xc3\xa9";  // 120 two-byte characters
    EXPECT_EQ(lib::cortar_caracteres(dois, 120).size(), 240u);
    EXPECT_EQ(lib::cortar_caracteres(dois + "x", 120), dois);
}
