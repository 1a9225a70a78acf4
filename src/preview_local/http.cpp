/*
 * Sends one HTTP request per call through libcurl and turns status codes into text. Before each
 * request, iniciar_curl sets up libcurl's global state exactly once. enviar then builds a fresh
 * easy handle and header list, which are freed when it returns. A write callback appends the
 * answer into the response, and when extra PEM roots are held, a TLS-context callback adds them to
 * the store curl has loaded. criar_cliente_http prepares the TLS provider and, only in a test
 * build, reads those roots from a file before building the client.
 */
#include "preview_local/http.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>

#include "comum/ajustes.hpp"
#include "tls_local/tls_local.hpp"

namespace preview_local {

namespace {

// call_once makes curl_global_init run a single time even when several threads send requests at
// once; its result is not checked.
void iniciar_curl() {
    static std::once_flag uma;
    std::call_once(uma, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Returning the full chunk size tells curl the chunk was taken; any other count would abort the
// transfer with a write error.
size_t receber(char* p, size_t tam, size_t n, void* dados) {
    static_cast<std::string*>(dados)->append(p, tam * n);
    return tam * n;
}

// Adds every certificate of the PEM text to the context's store, beside the
// system's roots that curl has already loaded.
CURLcode acrescentar_raizes(CURL*, void* ssl_ctx, void* dados) {
    // dados is the text set as CURLOPT_SSL_CTX_DATA, the client's own optional string, so it lives
    // as long as the client that runs the request.
    const std::string& pem = *static_cast<const std::string*>(dados);
    X509_STORE* loja = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    if (!bio || !loja) return CURLE_SSL_CERTPROBLEM;
    int lidos = 0;
    // The loop stops when PEM_read_bio_X509 fails, which also happens at the normal end of the
    // text and leaves an error queued in OpenSSL; that error is cleared below.
    while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(loja, c);  // a duplicate is fine
        X509_free(c);
        ++lidos;
    }
    ERR_clear_error();
    // A PEM text with no certificate in it fails the TLS setup instead of silently trusting only
    // the system's roots.
    return lidos > 0 ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

}  // namespace

ClienteHttp::ClienteHttp(std::chrono::seconds tempo_limite, std::optional<std::string> raizes_extra_pem)
    : tempo_limite_(tempo_limite), raizes_extra_pem_(std::move(raizes_extra_pem)) {}

std::expected<RespostaHttp, std::string> ClienteHttp::enviar(const PedidoHttp& pedido) const {
    iniciar_curl();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
    if (!h) return std::unexpected(std::string("falha ao criar o cliente HTTP"));
    CURL* c = h.get();

    // Zeroed so that an empty buffer after a failure falls back to curl_easy_strerror's generic
    // text.
    char erro[CURL_ERROR_SIZE] = {0};
    RespostaHttp r;
    curl_slist* lista = nullptr;
    for (const auto& [nome, valor] : pedido.cabecalhos) lista = curl_slist_append(lista, (nome + ": " + valor).c_str());
    // The header list must outlive curl_easy_perform; this owner frees it only when enviar
    // returns.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> cab(lista, &curl_slist_free_all);

    curl_easy_setopt(c, CURLOPT_URL, pedido.url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, erro);
    // Without signals, curl's timeouts do not rely on SIGALRM, which matters when requests run on
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Seconds become milliseconds: 120 s gives 120000 ms, covering connection, sending and reading
    // together.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(tempo_limite_.count() * 1000));
    // Redirects are not followed, so a 3xx answer comes back as an ordinary response with its
    // status.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // whatever curl can decode
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &receber);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.corpo);
    if (lista) curl_easy_setopt(c, CURLOPT_HTTPHEADER, lista);
    if (pedido.metodo == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
        // Any method other than GET sends corpo with its explicit size, so an empty or binary body
        // goes as given; curl reads the bytes from pedido during the call.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, pedido.metodo.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, pedido.corpo.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(pedido.corpo.size()));
    }
    if (raizes_extra_pem_) {
        curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &acrescentar_raizes);
        curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &*raizes_extra_pem_);
    }

    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        // curl's own message is usually more specific than the text for the code, so it is
        // preferred when present.
        std::string detalhe = erro[0] ? std::string(erro) : std::string(curl_easy_strerror(rc));
        return std::unexpected("erro ao enviar a requisição para " + pedido.url + ": " + detalhe);
    }
    // Only transport failures are errors; an answer of 404 or 500 still returns a response
    // carrying that status.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    return r;
}

std::expected<ClienteHttp, std::string> criar_cliente_http() {
    tls_local::instalar_provedor();
    std::optional<std::string> extra;
    if (ajustes::build_teste()) {
        // The variable is read only in a test build, and an unset or empty variable adds no roots.
        if (const char* arq = std::getenv("SELV_CA_EXTRA"); arq && *arq) {
            std::ifstream f(arq, std::ios::binary);
            if (!f) return std::unexpected(std::string("SELV_CA_EXTRA ilegível: ") + arq);
            extra = std::string(std::istreambuf_iterator<char>(f), {});
        }
    }
    return ClienteHttp(std::chrono::seconds(120), std::move(extra));
}

void anexar_token(PedidoHttp& pedido, const std::string& token) {
    pedido.cabecalhos.emplace_back("x-access-token", token);
}

// Codes without a case, such as 306 or 599, return an empty string, which texto_status replaces.
std::string frase_status(long c) {
    switch (c) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

// For example, 404 gives "404 Not Found" and 299 gives "299 <unknown status code>".
std::string texto_status(long codigo) {
    std::string f = frase_status(codigo);
    return std::to_string(codigo) + " " + (f.empty() ? std::string("<unknown status code>") : f);
}

}  // namespace preview_local
