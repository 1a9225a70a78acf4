// The reader of the web application's sync answers. ler_resposta is the one
// entry: it takes an exchange's status and text and gives its Diferenca or the
// sync's error text. Inside, one pass checks the whole text as JSON (the
// grammar the JSON library accepts, nesting bounded) and a second finds the
// parts of a well-formed Diferenca without building a document, as views into
// the text. Anything unusual (an error status, a field of another type, a
// field given twice, the array form) goes to the document reader, which names
// the fault. Those steps are declared here for their own tests; callers read
// answers with ler_resposta.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "preview_local/estado.hpp"

namespace preview_local {

enum class ValidacaoJson { valido, invalido, fundo_demais };

// Checks that the text is exactly one JSON value (white space around it, a
// UTF-8 byte order mark at the start allowed) with no array or object nested
// deeper than comum::json::PROFUNDIDADE_MAXIMA (the answers of the builder API
// nest three levels deep). Iterative: any input is safe.
ValidacaoJson validar_json(std::string_view texto);

// The content of a JSON string as it stands between its quotes.
struct TextoJson {
    std::string_view bruto;
    bool escapes = false;  // holds "\" escapes, to be decoded before use
};

// The decoded content of a JSON string (meaningful for a valid document; an
// escape cut short ends it).
std::string desescapar(const TextoJson& t);
// The content itself when it has no escapes, else its decoding kept in reserva.
std::string_view conteudo(const TextoJson& t, std::string& reserva);

struct ParJson {
    std::string chave;  // decoded
    TextoJson valor;
};

// The Diferenca of a 2xx answer, with the file contents left in the text.
struct DiferencaBruta {
    std::string modo;
    std::string raiz;
    std::vector<ParJson> files;     // sorted by path; of a path given twice, the last one
    std::vector<ParJson> marcadas;  // the same
    std::vector<std::string> remove;
    MapaHashes hashes;
    bool completo = true;
};

// Reads the Diferenca held in the member "body" (the last one when repeated)
// of a text that validar_json accepts. Nothing when the answer is not the
// plain form (an object with the fields of the expected types, each at most
// once, and "modo" present): the document reader then takes over. It does not
// check the grammar, so that it can run beside validar_json: on a text that
// the check refuses its result means nothing, but it reads nothing outside
// the text.
std::optional<DiferencaBruta> ler_diferenca_bruta(std::string_view texto);

// The answer of one sync exchange (the member "body" of a 2xx answer).
struct Diferenca {
    std::string modo;
    std::string raiz;
    std::map<std::string, std::string> files;     // path -> base64 content (site files)
    std::map<std::string, std::string> marcadas;  // path -> base64 content (marked files)
    std::vector<std::string> remove;
    std::map<std::string, std::string> hashes;
    bool completo = true;
};

// Members of a JSON object in document order, repeated names included.
using Membros = std::vector<std::pair<std::string, nlohmann::json>>;

// A whole answer as JSON, with the members of its "body" object (when it is
// one) in document order so that a repeated field can be told.
struct RespostaSync {
    nlohmann::json documento;
    std::optional<Membros> membros_body;
};

// Parses the answer text; the error text is the parser's.
std::expected<RespostaSync, std::string> ler_resposta_sync(std::string_view texto);

// Reads a Diferenca from a JSON value (an object or an array of the seven
// fields in order). With the members of the object in document order, a
// field given twice is reported. Error texts:
//   "missing field `modo`", "duplicate field `files`",
//   "invalid type: null, expected struct Diferenca",
//   "invalid type: integer `5`, expected a string", …
std::expected<Diferenca, std::string> ler_diferenca(const nlohmann::json& valor, const Membros* membros = nullptr);

// An exchange's answer read: its Diferenca, whose contents are views into the
// answer's text or, when the document reader read it, into its own copy.
struct RespostaLida {
    DiferencaBruta dif;
    std::unique_ptr<Diferenca> copia;
};

// Reads an exchange's answer (its HTTP status and text, which must outlive the
// result). Error texts, in this order:
//   the text is not JSON: "erro ao decodificar a resposta ({status}): {parser's text}";
//   a status outside 200..299: its member "body" written as JSON, else the
//   status code and its reason phrase ("404 Not Found");
//   a 2xx answer: the texts of ler_diferenca for its "body" (null when absent).
std::expected<RespostaLida, std::string> ler_resposta(long status, std::string_view texto);

}  // namespace preview_local
