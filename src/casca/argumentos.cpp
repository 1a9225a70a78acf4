/*
 * Pulls typed arguments out of a page call's JSON payload and turns every mismatch into one
 * uniform rejection text. ler_valor is the shared first step: it refuses byte payloads, finds the
 * key, and decides whether a missing key is an error. The typed readers then check the JSON type,
 * and for ler_u32 the range, before converting. The optional readers treat a missing key and JSON
 * null alike as none.
 */
#include "casca/argumentos.hpp"

#include <variant>

#include "comum/json.hpp"

namespace casca::args {

// Only a JSON payload that is an object counts; a byte payload, or a JSON array or scalar, gives
// null.
const Json* objeto(const ChamadaPagina& c) {
    const Json* j = std::get_if<Json>(&c.payload);
    return j && j->is_object() ? j : nullptr;
}

const Json* valor(const ChamadaPagina& c, std::string_view chave) {
    const Json* o = objeto(c);
    if (!o) return nullptr;
    auto it = o->find(chave);
    // JSON null is reported the same as a missing key.
    if (it == o->end() || it->is_null()) return nullptr;
    return &*it;
}

// For example, ("abrir", "caminho", "x") gives "invalid args `caminho` for command `abrir`: x".
std::string rejeicao(std::string_view comando, std::string_view chave, std::string_view motivo) {
    return "invalid args `" + std::string(chave) + "` for command `" + std::string(comando) + "`: " +
           std::string(motivo);
}

std::string faltou(std::string_view comando, std::string_view chave) {
    return rejeicao(comando, chave,
                    "command " + std::string(comando) + " missing required key " + std::string(chave));
}

std::string tipo_errado(std::string_view comando, std::string_view chave, const Json& achado,
                        std::string_view esperado) {
    return rejeicao(comando, chave, comum::json::tipo_invalido(achado, esperado));
}

std::expected<const Json*, std::string> ler_valor(const ChamadaPagina& c, std::string_view comando,
                                                 std::string_view chave, bool obrigatorio) {
    // A byte payload fails before the key is looked at, even for optional readers.
    if (std::holds_alternative<Bytes>(c.payload))
        return std::unexpected(rejeicao(comando, chave,
                                        "command " + std::string(comando) + " expected a value for key " +
                                            std::string(chave) + " but the IPC call used a bytes payload"));
    if (const Json* o = objeto(c)) {
        auto it = o->find(chave);
        // Unlike valor, a JSON null is returned here as a found value.
        if (it != o->end()) return &*it;
    }
    // When optional, a missing key is a success holding nullptr, which the callers must check.
    if (obrigatorio) return std::unexpected(faltou(comando, chave));
    return nullptr;
}

std::expected<std::string, std::string> ler_texto(const ChamadaPagina& c, std::string_view comando,
                                                  std::string_view chave) {
    auto v = ler_valor(c, comando, chave, true);
    if (!v) return std::unexpected(v.error());
    // A required reader given JSON null fails here as the wrong type.
    if (!(*v)->is_string()) return std::unexpected(tipo_errado(comando, chave, **v, "a string"));
    return (*v)->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> ler_texto_opcional(const ChamadaPagina& c,
                                                                         std::string_view comando,
                                                                         std::string_view chave) {
    auto v = ler_valor(c, comando, chave, false);
    if (!v) return std::unexpected(v.error());
    if (!*v || (*v)->is_null()) return std::optional<std::string>{};
    if (!(*v)->is_string()) return std::unexpected(tipo_errado(comando, chave, **v, "a string"));
    return std::optional<std::string>{(*v)->get<std::string>()};
}

std::expected<std::uint32_t, std::string> ler_u32(const ChamadaPagina& c, std::string_view comando,
                                                  std::string_view chave) {
    auto v = ler_valor(c, comando, chave, true);
    if (!v) return std::unexpected(v.error());
    const Json& j = **v;
    if (j.is_number_integer()) {
        // The range test follows the signedness the JSON reports. For example, -1 and 4294967296
        // both fail as an invalid value, while 5.0 is a float, not an integer, and fails as the
        // wrong type.
        const bool cabe = j.is_number_unsigned() ? j.get<std::uint64_t>() <= 0xFFFFFFFFull
                                                 : j.get<std::int64_t>() >= 0 && j.get<std::int64_t>() <= 0xFFFFFFFFll;
        if (!cabe)
            return std::unexpected(
                rejeicao(comando, chave, "invalid value: integer `" + j.dump() + "`, expected u32"));
        // The value is now known to be between 0 and 4294967295, so reading it as uint64 gives the
        // same number for signed and unsigned storage.
        return static_cast<std::uint32_t>(j.get<std::uint64_t>());
    }
    return std::unexpected(tipo_errado(comando, chave, j, "u32"));
}

std::expected<std::optional<double>, std::string> ler_numero_opcional(const ChamadaPagina& c,
                                                                     std::string_view comando,
                                                                     std::string_view chave) {
    auto v = ler_valor(c, comando, chave, false);
    if (!v) return std::unexpected(v.error());
    if (!*v || (*v)->is_null()) return std::optional<double>{};
    // Integers pass too and are converted to double.
    if (!(*v)->is_number()) return std::unexpected(tipo_errado(comando, chave, **v, "f64"));
    return std::optional<double>{(*v)->get<double>()};
}

std::expected<std::optional<bool>, std::string> ler_booleano_opcional(const ChamadaPagina& c,
                                                                     std::string_view comando,
                                                                     std::string_view chave) {
    auto v = ler_valor(c, comando, chave, false);
    if (!v) return std::unexpected(v.error());
    if (!*v || (*v)->is_null()) return std::optional<bool>{};
    if (!(*v)->is_boolean()) return std::unexpected(tipo_errado(comando, chave, **v, "a boolean"));
    return std::optional<bool>{(*v)->get<bool>()};
}

std::expected<std::vector<std::string>, std::string> ler_lista_textos(const ChamadaPagina& c,
                                                                     std::string_view comando,
                                                                     std::string_view chave) {
    auto v = ler_valor(c, comando, chave, true);
    if (!v) return std::unexpected(v.error());
    const Json& j = **v;
    if (!j.is_array()) return std::unexpected(tipo_errado(comando, chave, j, "a sequence"));
    std::vector<std::string> saida;
    // Any element that is not a string fails the whole list, and the rejection shows that element,
    // not the array. An empty array gives an empty list.
    for (const auto& e : j) {
        if (!e.is_string()) return std::unexpected(tipo_errado(comando, chave, e, "a string"));
        saida.push_back(e.get<std::string>());
    }
    return saida;
}

}  // namespace casca::args
