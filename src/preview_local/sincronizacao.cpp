#include "preview_local/sincronizacao.hpp"

#include <array>
#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <system_error>

#include "casca/casca.hpp"
#include "comum/base64.hpp"
#include "comum/digest.hpp"
#include "preview_local/caminhos_seguros.hpp"
#include "comum/http.hpp"
#include "comum/json.hpp"
#include "preview_local/resposta_sync.hpp"

namespace preview_local {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// ------------------------------------------------------------ reading JSON

// Builds the document like the library's own parser does (a repeated member:
// the last one stays), and keeps the members of the top-level "body" object in
// document order, repeated ones included.
class LeitorResposta : public nlohmann::json_sax<Json> {
public:
    Json raiz;
    std::optional<Membros> membros_body;
    std::string erro;

    bool null() override { return colocar(Json(nullptr)); }
    bool boolean(bool v) override { return colocar(Json(v)); }
    bool number_integer(number_integer_t v) override { return colocar(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return colocar(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return colocar(Json(v)); }
    bool string(string_t& v) override { return colocar(Json(std::move(v))); }
    bool binary(binary_t& v) override { return colocar(Json::binary(std::move(v))); }

    bool start_object(std::size_t) override {
        if (!entrar()) return false;
        bool gravar = pilha_.size() == 1 && pilha_[0].valor.is_object() && pilha_[0].chave == "body";
        pilha_.push_back(Nivel{Json::object(), {}, {}, gravar});
        return true;
    }
    bool key(string_t& k) override {
        pilha_.back().chave = k;
        return true;
    }
    bool end_object() override {
        Nivel n = std::move(pilha_.back());
        pilha_.pop_back();
        std::optional<Membros> m;
        if (n.gravar) m = std::move(n.membros);
        return colocar(std::move(n.valor), std::move(m));
    }
    bool start_array(std::size_t) override {
        if (!entrar()) return false;
        pilha_.push_back(Nivel{Json::array(), {}, {}, false});
        return true;
    }
    bool end_array() override {
        Nivel n = std::move(pilha_.back());
        pilha_.pop_back();
        return colocar(std::move(n.valor));
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        erro = e.what();
        return false;
    }

private:
    struct Nivel {
        Json valor;
        std::string chave;
        Membros membros;
        bool gravar = false;
    };
    std::vector<Nivel> pilha_;

    // Nesting beyond the bound ends the reading with its own text.
    bool entrar() {
        if (pilha_.size() < comum::json::PROFUNDIDADE_MAXIMA) return true;
        erro = comum::json::texto_profundidade();
        return false;
    }

    bool colocar(Json v, std::optional<Membros> m = std::nullopt) {
        if (pilha_.empty()) {
            raiz = std::move(v);
            return true;
        }
        Nivel& topo = pilha_.back();
        if (topo.valor.is_object()) {
            if (pilha_.size() == 1 && topo.chave == "body") membros_body = std::move(m);
            if (topo.gravar) topo.membros.emplace_back(topo.chave, v);
            topo.valor[topo.chave] = std::move(v);
        } else {
            topo.valor.push_back(std::move(v));
        }
        return true;
    }
};

using comum::json::tipo_invalido;

std::expected<void, std::string> ler_texto(const Json& v, std::string& saida) {
    if (!v.is_string()) return std::unexpected(tipo_invalido(v, "a string"));
    saida = v.get<std::string>();
    return {};
}

std::expected<void, std::string> ler_mapa(const Json& v, std::map<std::string, std::string>& saida) {
    if (!v.is_object()) return std::unexpected(tipo_invalido(v, "a map"));
    saida.clear();
    for (const auto& [k, x] : v.items()) {
        std::string s;
        if (auto r = ler_texto(x, s); !r) return r;
        saida[k] = std::move(s);
    }
    return {};
}

std::expected<void, std::string> ler_lista(const Json& v, std::vector<std::string>& saida) {
    if (!v.is_array()) return std::unexpected(tipo_invalido(v, "a sequence"));
    saida.clear();
    for (const auto& x : v) {
        std::string s;
        if (auto r = ler_texto(x, s); !r) return r;
        saida.push_back(std::move(s));
    }
    return {};
}

std::expected<void, std::string> ler_booleano(const Json& v, bool& saida) {
    if (!v.is_boolean()) return std::unexpected(tipo_invalido(v, "a boolean"));
    saida = v.get<bool>();
    return {};
}

constexpr std::array<std::string_view, 7> CAMPOS = {"modo", "raiz", "files", "marcadas", "remove", "hashes", "completo"};

std::expected<void, std::string> ler_campo(std::size_t i, const Json& v, Diferenca& d) {
    switch (i) {
        case 0: return ler_texto(v, d.modo);
        case 1: return ler_texto(v, d.raiz);
        case 2: return ler_mapa(v, d.files);
        case 3: return ler_mapa(v, d.marcadas);
        case 4: return ler_lista(v, d.remove);
        case 5: return ler_mapa(v, d.hashes);
        default: return ler_booleano(v, d.completo);
    }
}

// A Diferenca read by the document reader in the form of one read in place:
// the contents stay in the Diferenca, which must outlive the result.
DiferencaBruta para_bruta(Diferenca&& d, Diferenca& dono) {
    dono = std::move(d);
    DiferencaBruta b;
    b.modo = dono.modo;
    b.raiz = dono.raiz;
    for (const auto& [k, v] : dono.files) b.files.push_back(ParJson{k, TextoJson{v, false}});
    for (const auto& [k, v] : dono.marcadas) b.marcadas.push_back(ParJson{k, TextoJson{v, false}});
    b.remove = std::move(dono.remove);
    b.hashes = std::move(dono.hashes);
    b.completo = dono.completo;
    return b;
}

// ------------------------------------------------------------ writing the site files

struct ArquivosGravados {
    bool reiniciar = false;
    unsigned alteracoes = 0;
    std::vector<std::pair<const std::string*, std::string>> hashes;  // path -> SHA-1, in path order
};

// Writes files[ini, fim) in order; stops at the first failure, with its index.
struct Faixa {
    ArquivosGravados feito;
    std::optional<std::pair<std::size_t, std::string>> erro;
};

// Contents that decode to more than this are decoded, hashed and written in
// pieces, so that no whole copy of a large file is held beside the answer.
// Each such content is checked in full first: a fault in it must fail the
// sync before the file on disk is truncated.
constexpr std::size_t DECODIFICACAO_INTEIRA = 8 * comum::MiB;
constexpr std::size_t PEDACO = 1 * comum::MiB;

// Decodes, writes and hashes one site file; its SHA-1 or the error text.
std::expected<std::string, std::string> gravar_um(GravadorSeguro& site, const std::string& caminho,
                                                  std::string_view b64, std::string& bytes, bool& pasta_existia) {
    if (b64.size() / 4 * 3 <= DECODIFICACAO_INTEIRA) {
        if (auto d = comum::base64_decodificar(b64, bytes); !d) return std::unexpected(std::move(d.error()));
        auto g = site.gravar(caminho, bytes);
        if (!g) return std::unexpected(std::move(g.error()));
        pasta_existia = *g;
        return comum::sha1_hex(bytes);
    }
    if (auto d = comum::base64_decodificar_em_partes(b64, PEDACO, [](std::string_view) {}); !d)
        return std::unexpected(std::move(d.error()));
    auto arq = site.abrir(caminho);
    if (!arq) return std::unexpected(std::move(arq.error()));
    pasta_existia = arq->pasta_existia;
    comum::Sha1Incremental sha;
    std::optional<std::string> erro;
    (void)comum::base64_decodificar_em_partes(b64, PEDACO, [&](std::string_view pedaco) {
        if (erro) return;
        sha.atualizar(pedaco);
        if (auto e = escrever_tudo(arq->fd, pedaco); !e) erro = std::move(e.error());
    });
    if (erro) return std::unexpected(std::move(*erro));
    if (auto f = fechar_gravado(std::move(arq->fd)); !f) return std::unexpected(std::move(f.error()));
    return sha.hex_final();
}

Faixa gravar_faixa(const fs::path& raiz, const std::vector<ParJson>& files, std::size_t ini, std::size_t fim) {
    Faixa f;
    GravadorSeguro site(raiz);
    std::string reserva, bytes;
    for (std::size_t i = ini; i < fim; ++i) {
        const auto& [caminho, valor] = files[i];
        if (!caminho_aceito(caminho)) continue;  // a path that would leave the site folder is skipped
        bool pasta_existia = true;
        auto hash = gravar_um(site, caminho, conteudo(valor, reserva), bytes, pasta_existia);
        if (!hash) {
            f.erro.emplace(i, std::move(hash.error()));
            return f;
        }
        if (!pasta_existia) f.feito.reiniciar = true;  // the file's folder did not exist yet
        f.feito.hashes.emplace_back(&caminho, std::move(*hash));
        if (caminho_reinicia(caminho)) f.feito.reiniciar = true;
        ++f.feito.alteracoes;
    }
    return f;
}

// Whether no two paths name the same file ("a\\b" and "a/b", "./x" and "x"):
// such a pair must be written one after the other, the later one last.
bool sem_nomes_do_mesmo_arquivo(const std::vector<ParJson>& files) {
    std::unordered_set<std::string> vistos;
    vistos.reserve(files.size());
    for (const auto& f : files) {
        std::string normal;
        normal.reserve(f.chave.size());
        std::size_t i = 0;
        const std::string& c = f.chave;
        while (i <= c.size()) {
            std::size_t j = c.find_first_of("/\\", i);
            if (j == std::string::npos) j = c.size();
            std::string_view parte(c.data() + i, j - i);
            if (!parte.empty() && parte != ".") {
                normal += parte;
                normal += '/';
            }
            i = j + 1;
        }
        if (!vistos.insert(std::move(normal)).second) return false;
    }
    return true;
}

// The work of a file, in bytes of its content plus a fixed part for the
// calls that every file costs (open, write, close).
constexpr std::size_t CUSTO_FIXO_ARQUIVO = 16 * 1024;
// Below this much work one thread writes everything.
constexpr std::size_t TRABALHO_POR_ESCRITOR = 4 * comum::MiB;
constexpr std::size_t MAXIMO_ESCRITORES = 4;

std::size_t custo_arquivo(const ParJson& f) { return f.valor.bruto.size() + CUSTO_FIXO_ARQUIVO; }

// The site files in path order, as if one by one: a large answer is written
// by a few threads, each taking a contiguous run of paths holding about the
// same number of bytes. Each run stops at its own first failure and the
// failure of the lowest path is the sync's, so the outcome is that of writing
// them in order (a few files after a failed one may have been written too, as
// files before it are).
std::expected<ArquivosGravados, std::string> gravar_arquivos_site(const fs::path& raiz,
                                                                  const std::vector<ParJson>& files) {
    const std::size_t n = files.size();
    std::size_t total = 0;
    for (const auto& f : files) total += custo_arquivo(f);
    std::size_t escritores = std::clamp<std::size_t>(total / TRABALHO_POR_ESCRITOR, 1,
                                                     std::clamp<std::size_t>(n, 1, MAXIMO_ESCRITORES));
    if (escritores > 1 && !sem_nomes_do_mesmo_arquivo(files)) escritores = 1;
    // Run k starts after the first file where the work so far reaches k shares of the total.
    std::vector<std::size_t> limites(escritores + 1, n);
    limites[0] = 0;
    {
        std::size_t k = 1, acumulado = 0;
        for (std::size_t i = 0; i < n && k < escritores; ++i) {
            acumulado += custo_arquivo(files[i]);
            while (k < escritores && acumulado * escritores >= total * k) limites[k++] = i + 1;
        }
    }
    std::vector<Faixa> faixas(escritores);
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < escritores; ++k) {
        const std::size_t ini = limites[k], fim = limites[k + 1];
        auto trabalho = [&, k, ini, fim] { faixas[k] = gravar_faixa(raiz, files, ini, fim); };
        if (k + 1 == escritores) {
            trabalho();  // the last run on this thread
            continue;
        }
        try {
            threads.emplace_back(trabalho);
        } catch (const std::system_error&) {
            trabalho();  // no thread to spare: this one writes it
        }
    }
    for (auto& t : threads) t.join();

    const std::pair<std::size_t, std::string>* primeiro = nullptr;
    for (const auto& f : faixas)
        if (f.erro && (!primeiro || f.erro->first < primeiro->first)) primeiro = &*f.erro;
    if (primeiro) return std::unexpected(primeiro->second);
    ArquivosGravados todos;
    for (auto& f : faixas) {
        todos.reiniciar = todos.reiniciar || f.feito.reiniciar;
        todos.alteracoes += f.feito.alteracoes;
        for (auto& h : f.feito.hashes) todos.hashes.push_back(std::move(h));
    }
    return todos;
}

}  // namespace

std::expected<RespostaSync, std::string> ler_resposta_sync(std::string_view texto) {
    LeitorResposta leitor;
    bool ok = false;
    try {
        ok = Json::sax_parse(texto.begin(), texto.end(), &leitor);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (!ok) return std::unexpected(leitor.erro.empty() ? std::string("invalid JSON") : leitor.erro);
    return RespostaSync{std::move(leitor.raiz), std::move(leitor.membros_body)};
}

std::expected<Diferenca, std::string> ler_diferenca(const Json& valor, const Membros* membros) {
    Diferenca d;
    if (valor.is_object()) {
        Membros proprios;
        if (!membros) {
            for (const auto& [k, v] : valor.items()) proprios.emplace_back(k, v);
            membros = &proprios;
        }
        std::array<bool, 7> visto{};
        for (const auto& [nome, v] : *membros) {
            std::size_t i = 0;
            while (i < CAMPOS.size() && CAMPOS[i] != nome) ++i;
            if (i == CAMPOS.size()) continue;  // other members are ignored
            if (visto[i]) return std::unexpected("duplicate field `" + nome + "`");
            visto[i] = true;
            if (auto r = ler_campo(i, v, d); !r) return std::unexpected(r.error());
        }
        if (!visto[0]) return std::unexpected(std::string("missing field `modo`"));
        return d;
    }
    if (valor.is_array()) {
        // The seven fields by position; missing trailing ones keep their defaults.
        if (valor.empty()) return std::unexpected(std::string("invalid length 0, expected struct Diferenca with 7 elements"));
        for (std::size_t i = 0; i < valor.size() && i < CAMPOS.size(); ++i)
            if (auto r = ler_campo(i, valor[i], d); !r) return std::unexpected(r.error());
        if (valor.size() > CAMPOS.size())
            return std::unexpected("invalid length " + std::to_string(valor.size()) + ", expected fewer elements in array");
        return d;
    }
    return std::unexpected(tipo_invalido(valor, "struct Diferenca"));
}

std::string corpo_pedido(const MapaHashes& hashes) {
    Json h = Json::object();
    for (const auto& [k, v] : hashes) h[k] = v;
    return Json{{"hashes", std::move(h)}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool caminho_reinicia(std::string_view p) {
    static constexpr std::array<std::string_view, 6> exatos = {"package.json",  "app/app.vue",    "app/error.vue",
                                                               "nuxt.config.ts", "nuxt.config.js", "app/app.config.ts"};
    static constexpr std::array<std::string_view, 4> prefixos = {"app/plugins/", "app/middleware/", "modules/",
                                                                 "app/layouts/"};
    for (auto e : exatos)
        if (p == e) return true;
    for (auto e : prefixos)
        if (p.starts_with(e)) return true;
    return false;
}

std::expected<ResultadoSync, std::string> sincronizar_projeto(casca::App& app, const std::string& id) {
    return sincronizar_projeto(obter_estado(app), id);
}

std::expected<ResultadoSync, std::string> sincronizar_projeto(Estado& estado, const std::string& id) {
    auto trava = estado.trancar_sincronizacao();

    auto acesso = estado.acesso_sincronizacao(id);
    if (!acesso) return std::unexpected(std::string("site não ligado"));
    const std::string& api = acesso->api;
    const std::string& token = acesso->token;
    MapaHashes atuais = std::move(acesso->hashes);

    const fs::path raiz_site = resolver_pasta_site(id);
    const fs::path raiz_marcadas = resolver_pasta_marcadas(id);

    MapaHashes novos_locais;
    std::string modo, raiz;
    ResultadoSync r;
    unsigned trocas = 0;

    // One client for the whole sync: its connection stays open between the exchanges.
    auto cliente = comum::criar_cliente_http();
    if (!cliente) return std::unexpected(cliente.error());

    for (;;) {
        comum::PedidoHttp pedido;
        pedido.metodo = "POST";
        pedido.url = api + "/projects/" + id + "/local";
        pedido.cabecalhos.emplace_back("content-type", "application/json");
        pedido.limite_resposta = comum::LIMITE_RESPOSTA_SYNC;
        comum::anexar_token(pedido, token);
        ++trocas;
        pedido.corpo = corpo_pedido(atuais);

        auto resposta = cliente->enviar(pedido);
        if (!resposta) return std::unexpected(resposta.error());
        const std::string& texto = resposta->corpo;
        const bool sucesso = resposta->status >= 200 && resposta->status <= 299;

        // The plain answer is read in place; anything else goes through the
        // document reader, which names every fault.
        std::optional<DiferencaBruta> bruta;
        Diferenca lida_dono;  // holds the contents when the document reader read the answer
        const ValidacaoJson validacao = validar_json(texto);
        if (validacao == ValidacaoJson::valido && sucesso) bruta = ler_diferenca_bruta(texto);
        if (!bruta) {
            auto lida = ler_resposta_sync(texto);
            if (!lida)
                return std::unexpected("erro ao decodificar a resposta (" + comum::texto_status(resposta->status) +
                                       "): " + lida.error());
            const Json& doc = lida->documento;
            const bool tem_body = doc.is_object() && doc.contains("body");
            if (!sucesso) {
                if (tem_body)
                    return std::unexpected(doc.at("body").dump(-1, ' ', false, Json::error_handler_t::replace));
                return std::unexpected(comum::texto_status(resposta->status));
            }
            static const Json nulo;
            const Json& body = tem_body ? doc.at("body") : nulo;
            const Membros* membros = (body.is_object() && lida->membros_body) ? &*lida->membros_body : nullptr;
            auto dif = ler_diferenca(body, membros);
            if (!dif) return std::unexpected(dif.error());
            bruta = para_bruta(std::move(*dif), lida_dono);
        }
        DiferencaBruta& dif = *bruta;

        modo = dif.modo;
        raiz = dif.raiz;

        // Site files: each one decoded, written and hashed.
        auto gravados = gravar_arquivos_site(raiz_site, dif.files);
        if (!gravados) return std::unexpected(gravados.error());
        for (auto& [caminho, hash] : gravados->hashes) novos_locais[*caminho] = std::move(hash);
        r.reiniciar = r.reiniciar || gravados->reiniciar;
        r.alteracoes += gravados->alteracoes;

        std::string reserva, bytes;
        GravadorSeguro marcadas(raiz_marcadas);
        for (const auto& [caminho, valor] : dif.marcadas) {
            if (!comum::base64_decodificar(conteudo(valor, reserva), bytes)) continue;
            (void)marcadas.gravar(caminho, bytes);
        }

        for (const auto& caminho : dif.remove) {
            // Removal never follows a symbolic link below either root; errors
            // (a missing file included) are ignored.
            if (caminho_aceito(caminho)) {
                (void)remover_arquivo_seguro(raiz_site, caminho);
                (void)remover_arquivo_seguro(raiz_marcadas, caminho);
            }
            ++r.alteracoes;
        }

        atuais = std::move(dif.hashes);
        if (dif.completo || trocas >= 20) break;
    }

    estado.concluir_sincronizacao(id, std::move(atuais), std::move(modo), std::move(raiz), novos_locais);
    return r;
}

}  // namespace preview_local
