// Reading a sync answer in place: one pass checks the whole text as JSON (the
// grammar the JSON library accepts, nesting bounded), a second finds the parts
// of a well-formed Diferenca without building a document, as views into the
// text. Anything unusual (a field of another type, a field given twice, the
// array form) is left to the document reader, which names the fault.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The decoded content of a JSON string (the text must come from a valid document).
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
// of a text that validar_json accepted. Nothing when the answer is not the
// plain form (an object with the fields of the expected types, each at most
// once, and "modo" present): the document reader then takes over.
std::optional<DiferencaBruta> ler_diferenca_bruta(std::string_view texto);

}  // namespace preview_local
