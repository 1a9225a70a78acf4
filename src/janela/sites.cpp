/*
 * Reads, writes and stores the saved-site list as JSON. A value already parsed from the page goes
 * through site_de_json one element at a time. The file's text goes through the event reader
 * LeitorSites, which checks the structure as each token arrives. Writing builds an ordered,
 * compact array capped at MAXIMO_SITES and replaces the file through a temporary file in the same
 * folder, which is synced and then renamed over it. Reading and storing through the data-folder
 * path turn every failure into an empty list or a silent no-op.
 */
#include "janela/sites.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "comum/ajustes.hpp"
#include "comum/json.hpp"
#include "comum/sistema.hpp"

namespace janela {

namespace {

// Field names in the index order that every three-slot array here uses: 0 nome, 1 url, 2 editado,
// which is Site's member order.
constexpr std::array<std::string_view, 3> CAMPOS = {"nome", "url", "editado"};

// Linear search that gives -1 for any name outside CAMPOS; callers treat -1 as an unknown member.
int indice_campo(std::string_view chave) {
    for (std::size_t i = 0; i < CAMPOS.size(); ++i)
        if (CAMPOS[i] == chave) return static_cast<int>(i);
    return -1;
}

// Moves the three strings out and leaves the array's slots moved-from, so LeitorSites resets its
// array for each site.
Site site_de(std::array<std::string, 3>& v) { return Site{std::move(v[0]), std::move(v[1]), std::move(v[2])}; }

using comum::json::tipo_invalido;

// Errors come in check order. For an object, a wrong type is reported before a missing field. For
// an array, a wrong type among the first three elements is reported before an excess length.
std::expected<Site, std::string> site_de_json(const casca::Json& v) {
    std::array<std::string, 3> valores;
    if (v.is_object()) {
        std::array<bool, 3> vistos{};
        // Members in the object's own (sorted) order: the first ill-typed one is reported.
        for (auto it = v.begin(); it != v.end(); ++it) {
            int i = indice_campo(it.key());
            // Unknown members are skipped whatever their type.
            if (i < 0) continue;
            if (!it->is_string()) return std::unexpected(tipo_invalido(*it, "a string"));
            valores[i] = it->get<std::string>();
            vistos[i] = true;
        }
        // This runs only after every member has been checked, so an object with a numeric "url"
        // and no "nome" reports the type, not the missing field.
        for (std::size_t i = 0; i < CAMPOS.size(); ++i)
            if (!vistos[i]) return std::unexpected("missing field `" + std::string(CAMPOS[i]) + "`");
        return site_de(valores);
    }
    if (v.is_array()) {
        for (std::size_t i = 0; i < 3; ++i) {
            // Example: ["a","b"] stops at i = 2 and reports "invalid length 2".
            if (i >= v.size())
                return std::unexpected("invalid length " + std::to_string(i) + ", expected struct Site with 3 elements");
            if (!v[i].is_string()) return std::unexpected(tipo_invalido(v[i], "a string"));
            valores[i] = v[i].get<std::string>();
        }
        // Extra elements are reported only once the first three have proved to be strings, so
        // ["a",1,"c","d"] reports the type of 1.
        if (v.size() > 3)
            return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
        return site_de(valores);
    }
    // Scalars and null end here.
    return std::unexpected(tipo_invalido(v, "struct Site"));
}

// Event reader for the file: builds the list as the parser goes and refuses the
// first token that does not fit, so that a repeated member is caught too.
class LeitorSites {
public:
    using json = casca::Json;

    std::vector<Site> sites;
    // Set only when the outer array closes; a parse that stops earlier leaves it false.
    bool completo = false;

    // Every non-string scalar passes a null pointer. It is accepted only where escalar takes any
    // type: inside a skipped value or as the value of an unknown member.
    bool null() { return escalar(nullptr); }
    bool boolean(bool) { return escalar(nullptr); }
    bool number_integer(json::number_integer_t) { return escalar(nullptr); }
    bool number_unsigned(json::number_unsigned_t) { return escalar(nullptr); }
    bool number_float(json::number_float_t, const json::string_t&) { return escalar(nullptr); }
    bool string(json::string_t& s) { return escalar(&s); }
    // JSON text has no binary values, so any such event ends the parse.
    bool binary(json::binary_t&) { return false; }

    bool start_object(std::size_t) { return abrir(false); }
    bool start_array(std::size_t) { return abrir(true); }
    bool end_object() { return fechar(); }
    bool end_array() { return fechar(); }

    // Keys inside a skipped value are not examined. Any other key must sit in an object site at
    // level 2.
    bool key(json::string_t& k) {
        if (pular_ > 0) return true;
        if (nivel_ != 2 || tupla_) return false;
        int i = indice_campo(k);
        if (i < 0) {
            campo_ = IGNORADO;
            return true;
        }
        // A known member named twice ends the parse, e.g. {"nome":"a","nome":"b",…}.
        if (vistos_[i]) return false;
        vistos_[i] = true;
        campo_ = i;
        return true;
    }

    // A syntax fault makes the parse return false, so ler_texto_sites gives none.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    static constexpr int NENHUM = -1;
    // Index 3 lies outside the three slots, so an unknown key can never index valores_ or vistos_.
    static constexpr int IGNORADO = 3;

    bool escalar(json::string_t* s) {
        if (pular_ > 0) return true;
        if (nivel_ != 2) return false;  // the top value or an element is not a container
        if (tupla_) {
            // A tuple takes only strings, at most three of them. A fourth string is refused here;
            // a short tuple is refused in fechar.
            if (!s || n_tupla_ >= 3) return false;
            valores_[n_tupla_++] = std::move(*s);
            return true;
        }
        // The value of an unknown member is dropped whatever its type, and the next key is
        // awaited.
        if (campo_ == IGNORADO) {
            campo_ = NENHUM;
            return true;
        }
        // A known member needs a string value.
        if (campo_ == NENHUM || !s) return false;
        valores_[campo_] = std::move(*s);
        campo_ = NENHUM;
        return true;
    }

    bool abrir(bool lista) {
        if (pular_ > 0) {
            ++pular_;
            return true;
        }
        // Once the outer array has closed, no further container is accepted.
        if (completo) return false;
        if (nivel_ == 0) {
            // The file's top value must be an array.
            if (!lista) return false;
            nivel_ = 1;
            return true;
        }
        if (nivel_ == 1) {
            // Each site starts with fresh state, since site_de left valores_ moved-from.
            tupla_ = lista;
            n_tupla_ = 0;
            campo_ = NENHUM;
            vistos_ = {};
            valores_ = {};
            nivel_ = 2;
            return true;
        }
        // A container as a member's value: only an unknown member may hold one.
        if (!tupla_ && campo_ == IGNORADO) {
            // Skipping starts at depth 1. Each nested open raises it and each close lowers it, so
            // {"x":[[1]]} goes 1, 2, 1, 0, and closing the outer skipped container leaves no key
            // pending.
            campo_ = NENHUM;
            pular_ = 1;
            return true;
        }
        return false;
    }

    bool fechar() {
        if (pular_ > 0) {
            --pular_;
            return true;
        }
        if (nivel_ == 2) {
            // A tuple needs exactly three strings; an object needs all three known members.
            if (tupla_ ? n_tupla_ != 3 : !(vistos_[0] && vistos_[1] && vistos_[2])) return false;
            sites.push_back(site_de(valores_));
            nivel_ = 1;
            return true;
        }
        // The outer array closes: the list is complete.
        if (nivel_ == 1) {
            nivel_ = 0;
            completo = true;
            return true;
        }
        return false;
    }

    int nivel_ = 0;  // 0 outside, 1 inside the list, 2 inside a site
    int pular_ = 0;  // depth inside the value of an unknown member
    // True while the current site is written as an array of strings.
    bool tupla_ = false;
    // Strings taken into the current tuple so far, from 0 to 3.
    std::size_t n_tupla_ = 0;
    // Index of the known member whose value comes next, or NENHUM or IGNORADO.
    int campo_ = NENHUM;
    // Known members seen in the current object, used to refuse repeats and to find missing ones.
    std::array<bool, 3> vistos_{};
    std::array<std::string, 3> valores_;
};

// Gives each temporary file of this process its own name, across threads too.
std::atomic<unsigned> contador_temporarios{0};

}  // namespace

// The first element that fails ends the reading, and its error is the result.
std::expected<std::vector<Site>, std::string> sites_de_json(const casca::Json& valor) {
    if (!valor.is_array()) return std::unexpected(tipo_invalido(valor, "a sequence"));
    std::vector<Site> sites;
    sites.reserve(valor.size());
    for (const auto& e : valor) {
        auto s = site_de_json(e);
        if (!s) return std::unexpected(s.error());
        sites.push_back(std::move(*s));
    }
    return sites;
}

std::optional<std::vector<Site>> ler_texto_sites(std::string_view texto) {
    // The parser would skip a byte-order mark; the file allows only JSON white space.
    if (texto.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    // Text that comum::json::verificar_profundidade refuses gives none before any parsing.
    if (!comum::json::verificar_profundidade(texto)) return std::nullopt;
    LeitorSites leitor;
    bool ok = false;
    try {
        // The last argument makes the parse strict: anything other than white space after the
        // array is a fault.
        ok = casca::Json::sax_parse(texto.begin(), texto.end(), &leitor, casca::Json::input_format_t::json, true);
    } catch (const std::exception&) {
        ok = false;
    }
    // Both must hold. A parse that the reader stopped, or one whose outer array never closed,
    // gives none.
    if (!ok || !leitor.completo) return std::nullopt;
    return std::move(leitor.sites);
}

std::string literal_json(std::string_view texto) {
    // Wrapping the text in a JSON string and dumping it compact, with ensure_ascii off, yields the
    // quoted literal. The replace handler puts U+FFFD for any byte that is not UTF-8 instead of
    // throwing.
    return casca::Json(std::string(texto)).dump(-1, ' ', false, casca::Json::error_handler_t::replace);
}

std::string escrever_texto_sites(const std::vector<Site>& sites) {
    // The members keep the order of the record, not the sorted order of a generic object.
    nlohmann::ordered_json lista = nlohmann::ordered_json::array();
    for (const auto& site : sites) {
        nlohmann::ordered_json o;
        o["nome"] = site.nome;
        o["url"] = site.url;
        o["editado"] = site.editado;
        lista.push_back(std::move(o));
    }
    // The same dump settings as literal_json, so invalid UTF-8 in any field becomes U+FFFD.
    return lista.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::filesystem::path> obter_caminho_sites_offline() {
    std::string pasta = ajustes::pasta_dados();
    // An empty folder name gives none rather than a path relative to the working directory.
    if (pasta.empty()) return std::nullopt;
    return std::filesystem::path(pasta) / "sites-offline.json";
}

std::vector<Site> ler_sites_offline(const std::filesystem::path& arquivo) {
    std::ifstream f(arquivo, std::ios::binary);
    if (!f) return {};
    std::string texto((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // A read error gives an empty list, the same as a missing file.
    if (f.bad()) return {};
    auto sites = ler_texto_sites(texto);
    return sites ? std::move(*sites) : std::vector<Site>{};
}

std::vector<Site> ler_sites_offline() {
    auto caminho = obter_caminho_sites_offline();
    return caminho ? ler_sites_offline(*caminho) : std::vector<Site>{};
}

std::expected<void, std::string> gravar_sites(const std::filesystem::path& arquivo, const std::vector<Site>& sites) {
    std::error_code ec;
    // Folders get 0777 reduced by the file-creation mask; a failure shows up at the write.
    std::filesystem::create_directories(arquivo.parent_path(), ec);

    // Sites past MAXIMO_SITES are dropped: 250 sites keep the first 200.
    std::vector<Site> primeiros(sites.begin(), sites.begin() + static_cast<std::ptrdiff_t>(
                                                                   std::min(sites.size(), MAXIMO_SITES)));
    const std::string texto = escrever_texto_sites(primeiros);

    // Written beside the file and renamed over it, so that a crash or a full disk
    // never leaves a cut list behind.
    const auto temporario =
        arquivo.parent_path() / ("." + arquivo.filename().string() + "." + std::to_string(::getpid()) + "." +
                                 std::to_string(contador_temporarios.fetch_add(1)) + ".tmp");
    // O_EXCL refuses a name that already exists instead of writing into it. The creation mask
    // reduces 0666.
    int fd = ::open(temporario.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(temporario.string() + ": " + std::strerror(errno));
    // The error text is built before close and unlink run; the temporary file is then removed so
    // that no stray file stays behind.
    auto falhar = [&](const char* etapa) -> std::expected<void, std::string> {
        std::string erro = comum::erro_sistema(etapa);
        ::close(fd);
        ::unlink(temporario.c_str());
        return std::unexpected(erro);
    };
    if (!comum::escrever_tudo(fd, texto)) return falhar("write");
    // The data reaches the disk before the rename, so the file's name never points to unwritten
    // contents.
    if (::fsync(fd) != 0) return falhar("fsync");
    // A failing close counts as a failed save. The descriptor is not closed a second time.
    if (::close(fd) != 0) {
        std::string erro = comum::erro_sistema("close");
        ::unlink(temporario.c_str());
        return std::unexpected(erro);
    }
    // The temporary file sits in the same folder, so the rename replaces the file in one step. On
    // failure the old file stays and the temporary one is removed.
    if (std::rename(temporario.c_str(), arquivo.c_str()) != 0) {
        std::string erro = comum::erro_sistema("rename");
        ::unlink(temporario.c_str());
        return std::unexpected(erro);
    }
    return {};
}

void guardar_sites(const std::vector<Site>& sites) {
    auto caminho = obter_caminho_sites_offline();
    if (!caminho) return;
    (void)gravar_sites(*caminho, sites);
}

}  // namespace janela
