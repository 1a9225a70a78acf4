// Reading the arguments of a component command from the call's payload.
#pragma once

#include <string_view>
#include <variant>

#include "casca/casca.hpp"

namespace casca::args {

// The call's argument object; null when the payload is raw bytes or not an object.
inline const Json* objeto(const ChamadaPagina& c) {
    const Json* j = std::get_if<Json>(&c.payload);
    return j && j->is_object() ? j : nullptr;
}

// The value under a key; null when the key is missing or holds JSON null.
inline const Json* valor(const ChamadaPagina& c, std::string_view chave) {
    const Json* o = objeto(c);
    if (!o) return nullptr;
    auto it = o->find(chave);
    if (it == o->end() || it->is_null()) return nullptr;
    return &*it;
}

inline std::string faltou(std::string_view comando, std::string_view chave) {
    return "invalid args `" + std::string(chave) + "` for command `" + std::string(comando) + "`: command " +
           std::string(comando) + " missing required key " + std::string(chave);
}

inline std::string tipo_errado(std::string_view comando, std::string_view chave, std::string_view esperado) {
    return "invalid args `" + std::string(chave) + "` for command `" + std::string(comando) + "`: expected " +
           std::string(esperado);
}

// A required text argument, or the rejection text.
inline std::expected<std::string, std::string> texto(const ChamadaPagina& c, std::string_view comando,
                                                     std::string_view chave) {
    const Json* v = valor(c, chave);
    if (!v) {
        const Json* o = objeto(c);
        if (o && o->contains(chave)) return std::unexpected(tipo_errado(comando, chave, "a string"));
        return std::unexpected(faltou(comando, chave));
    }
    if (!v->is_string()) return std::unexpected(tipo_errado(comando, chave, "a string"));
    return v->get<std::string>();
}

}  // namespace casca::args
