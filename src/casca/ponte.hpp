// The page bridge: a call of the page (command, arguments, calling window)
// and its one-shot answer.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace casca {

using Json = nlohmann::json;

class Janela;

// One-shot answer of a page call. Thread-safe; the first answer wins.
class Responder {
public:
    using Funcao = std::function<void(bool ok, std::string json)>;
    Responder() = default;
    explicit Responder(Funcao f);
    void resolver(const Json& valor);              // value written as JSON text
    void resolver_texto(std::string json);         // already written JSON text
    void rejeitar(const Json& erro);               // rejection value
    bool respondido() const;

private:
    struct Estado {
        std::mutex m;
        Funcao f;
        bool feito = false;
    };
    std::shared_ptr<Estado> e_;
};

using Bytes = std::vector<std::uint8_t>;

struct ChamadaPagina {
    std::string comando;
    std::variant<Json, Bytes> payload;  // Json: the argument object; Bytes: raw payload
    std::string rotulo_janela;
    std::string url_pagina;  // as the web view reports it
    std::shared_ptr<Janela> janela;
    Responder responder;
};

}  // namespace casca
