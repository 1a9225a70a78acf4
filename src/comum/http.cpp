#include "comum/http.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <vector>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <string_view>

#include "comum/ajustes.hpp"

namespace comum {

namespace {

void iniciar_curl() {
    static std::once_flag uma;
    std::call_once(uma, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct LiberarStore {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using Store = std::unique_ptr<X509_STORE, LiberarStore>;

// Where libcurl itself would look for the system's roots (its build defaults).
struct CaminhosSistema {
    std::string arquivo, pasta;
};

CaminhosSistema caminhos_sistema() {
    CaminhosSistema r;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
    if (!h) return r;
    char* v = nullptr;
    if (curl_easy_getinfo(h.get(), CURLINFO_CAINFO, &v) == CURLE_OK && v) r.arquivo = v;
    v = nullptr;
    if (curl_easy_getinfo(h.get(), CURLINFO_CAPATH, &v) == CURLE_OK && v) r.pasta = v;
    return r;
}

// Adds every certificate of the PEM text to the store; how many were read.
int acrescentar_pem(X509_STORE* loja, const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    if (!bio) return 0;
    int lidos = 0;
    while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(loja, c);  // a duplicate is fine
        X509_free(c);
        ++lidos;
    }
    ERR_clear_error();
    return lidos;
}

// The trusted store for a set of extra roots: the system's roots (loaded from
// disk once per process) plus the extra ones. Built once per distinct set and
// shared by every TLS context afterwards; a store is safe to share between
// threads. Nothing when the extra text holds no certificate.
X509_STORE* loja_confiavel(const std::optional<std::string>& extra) {
    static std::mutex m;
    static auto& lojas = *new std::map<std::optional<std::string>, Store>;  // never destroyed, as above
    std::lock_guard lk(m);
    if (auto it = lojas.find(extra); it != lojas.end()) return it->second.get();
    Store loja(X509_STORE_new());
    if (!loja) return nullptr;
    static const CaminhosSistema sistema = caminhos_sistema();
    if (!sistema.arquivo.empty()) (void)X509_STORE_load_file(loja.get(), sistema.arquivo.c_str());
    if (!sistema.pasta.empty()) (void)X509_STORE_load_path(loja.get(), sistema.pasta.c_str());
    ERR_clear_error();
    if (extra && acrescentar_pem(loja.get(), *extra) == 0) {
        lojas.emplace(extra, nullptr);
        return nullptr;
    }
    // The verification libcurl sets up for its own stores.
    X509_STORE_set_flags(loja.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    X509_STORE* p = loja.get();
    lojas.emplace(extra, std::move(loja));
    return p;
}

// Hands the shared store to the connection's TLS context.
CURLcode usar_loja(CURL*, void* ssl_ctx, void* dados) {
    auto* loja = static_cast<X509_STORE*>(dados);
    if (!loja) return CURLE_SSL_CERTPROBLEM;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), loja);
    return CURLE_OK;
}

// What the write callback works with during one exchange.
struct Recepcao {
    CURL* c = nullptr;
    std::string* destino = nullptr;
    std::size_t limite = 0;
    std::size_t recebidos = 0;
    bool excedeu = false;
    bool reservado = false;
    bool sem_memoria = false;
};

size_t receber(char* p, size_t tam, size_t n, void* dados) {
    auto& r = *static_cast<Recepcao*>(dados);
    const std::size_t bytes = tam * n;
    if (bytes > r.limite - r.recebidos) {
        r.excedeu = true;
        return 0;  // ends the transfer with a write error
    }
    r.recebidos += bytes;
    if (!r.reservado) {
        // The buffer is reserved once and never grows by copying: an answer
        // that doubled its buffer would hold both copies at once. Its size is
        // the announced length when the body comes as it is, otherwise (a
        // compressed body, no length) the bound: untouched memory costs
        // nothing, so the process grows only by what actually arrives.
        r.reservado = true;
        curl_off_t total = -1;
        curl_header* cod = nullptr;
        const bool codificada =
            curl_easy_header(r.c, "Content-Encoding", 0, CURLH_HEADER, -1, &cod) == CURLHE_OK && cod &&
            std::string_view(cod->value) != "identity";
        const bool anunciada =
            curl_easy_getinfo(r.c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total) == CURLE_OK && total >= 0;
        try {
            r.destino->reserve(!codificada && anunciada
                                   ? std::min<std::size_t>(static_cast<std::size_t>(total), r.limite)
                                   : r.limite);
        } catch (const std::bad_alloc&) {
            // No room for the whole bound at once: the buffer grows as the bytes come.
        }
    }
    try {
        r.destino->append(p, bytes);
    } catch (const std::bad_alloc&) {
        r.sem_memoria = true;
        return 0;  // no exception may cross libcurl: the transfer ends with a write error
    }
    return bytes;
}

}  // namespace

namespace {

// Handles whose client is gone, with their open connections, kept for the next
// client that trusts the same roots (a connection is only reused under the
// trust it was verified with).
struct Ocioso {
    X509_STORE* loja;
    CURL* h;
};
constexpr std::size_t MAXIMO_OCIOSOS = 4;

// Kept for the whole process (never destroyed: clients may end on threads
// that outlive the static objects).
struct Ociosos {
    std::mutex m;
    std::vector<Ocioso> v;
};
Ociosos& ociosos_do_processo() {
    static auto* o = new Ociosos;
    return *o;
}

CURL* tomar_ocioso(X509_STORE* loja) {
    auto& [m_ociosos, ociosos] = ociosos_do_processo();
    std::lock_guard lk(m_ociosos);
    for (auto it = ociosos.rbegin(); it != ociosos.rend(); ++it) {
        if (it->loja != loja) continue;
        CURL* h = it->h;
        ociosos.erase(std::next(it).base());
        return h;
    }
    return nullptr;
}

void devolver_ocioso(X509_STORE* loja, CURL* h) {
    auto& [m_ociosos, ociosos] = ociosos_do_processo();
    std::unique_lock lk(m_ociosos);
    if (ociosos.size() >= MAXIMO_OCIOSOS) {
        CURL* velho = ociosos.front().h;
        ociosos.erase(ociosos.begin());
        lk.unlock();
        curl_easy_cleanup(velho);
        lk.lock();
    }
    ociosos.push_back({loja, h});
}

}  // namespace

// One libcurl handle kept between the requests of a client (and its copies),
// so that its connection and TLS session are reused; when the last copy goes,
// the handle waits for the next client.
struct ClienteHttp::Conexao {
    std::mutex m;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h{nullptr, &curl_easy_cleanup};
    X509_STORE* loja = nullptr;  // the trust its connections were verified with
    bool guardar = false;
    ~Conexao() {
        if (h && guardar) devolver_ocioso(loja, h.release());
    }
};

void ClienteHttp::guardar_conexao_ao_fim() {
    std::lock_guard lk(conexao_->m);
    conexao_->guardar = true;
}

ClienteHttp::ClienteHttp(std::chrono::seconds tempo_limite, std::optional<std::string> raizes_extra_pem)
    : tempo_limite_(tempo_limite),
      raizes_extra_pem_(std::move(raizes_extra_pem)),
      conexao_(std::make_shared<Conexao>()) {}

std::expected<RespostaHttp, std::string> ClienteHttp::enviar(const PedidoHttp& pedido) const {
    iniciar_curl();
    X509_STORE* loja = loja_confiavel(raizes_extra_pem_);
    std::lock_guard lk(conexao_->m);
    if (conexao_->h && conexao_->loja != loja) conexao_->h.reset();
    if (!conexao_->h && conexao_->guardar) conexao_->h.reset(tomar_ocioso(loja));
    if (!conexao_->h) conexao_->h.reset(curl_easy_init());
    conexao_->loja = loja;
    if (!conexao_->h) return std::unexpected(std::string("falha ao criar o cliente HTTP"));
    CURL* c = conexao_->h.get();
    curl_easy_reset(c);  // options of the previous request go; connections stay

    char erro[CURL_ERROR_SIZE] = {0};
    RespostaHttp r;
    Recepcao rec;
    rec.c = c;
    rec.destino = &r.corpo;
    rec.limite = pedido.limite_resposta ? pedido.limite_resposta : LIMITE_RESPOSTA_PADRAO;

    curl_slist* lista = nullptr;
    for (const auto& [nome, valor] : pedido.cabecalhos) lista = curl_slist_append(lista, (nome + ": " + valor).c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> cab(lista, &curl_slist_free_all);

    curl_easy_setopt(c, CURLOPT_URL, pedido.url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, erro);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(tempo_limite_.count() * 1000));
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // whatever curl can decode
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &receber);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &rec);
    // An announced length above the bound is refused before the body is read.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(rec.limite));
    // The trusted roots come from the shared store, not from disk on every connection.
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &usar_loja);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, loja);
    if (lista) curl_easy_setopt(c, CURLOPT_HTTPHEADER, lista);
    if (pedido.metodo == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, pedido.metodo.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, pedido.corpo.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(pedido.corpo.size()));
    }

    CURLcode rc = curl_easy_perform(c);
    if (rec.excedeu || rc == CURLE_FILESIZE_EXCEEDED) {
        // The handle may hold half an answer: the next request starts afresh.
        conexao_->h.reset();
        return std::unexpected("a resposta de " + pedido.url + " passa do limite de " + texto_tamanho(rec.limite));
    }
    if (rec.sem_memoria) {
        conexao_->h.reset();
        return std::unexpected("memória insuficiente para a resposta de " + pedido.url);
    }
    if (rc != CURLE_OK) {
        std::string detalhe = erro[0] ? std::string(erro) : std::string(curl_easy_strerror(rc));
        return std::unexpected("erro ao enviar a requisição para " + pedido.url + ": " + detalhe);
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    return r;
}

void instalar_provedor_tls() {
    static std::once_flag uma;
    std::call_once(uma, [] {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    });
}

std::expected<ClienteHttp, std::string> criar_cliente_http() {
    instalar_provedor_tls();
    std::optional<std::string> extra;
    if (ajustes::build_teste()) {
        if (const char* arq = std::getenv("SELV_CA_EXTRA"); arq && *arq) {
            std::ifstream f(arq, std::ios::binary);
            if (!f) return std::unexpected(std::string("SELV_CA_EXTRA ilegível: ") + arq);
            extra = std::string(std::istreambuf_iterator<char>(f), {});
        }
    }
    ClienteHttp cliente(std::chrono::seconds(120), std::move(extra));
    cliente.guardar_conexao_ao_fim();
    return cliente;
}

void anexar_token(PedidoHttp& pedido, const std::string& token) {
    pedido.cabecalhos.emplace_back("x-access-token", token);
}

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

std::string texto_status(long codigo) {
    std::string f = frase_status(codigo);
    return std::to_string(codigo) + " " + (f.empty() ? std::string("<unknown status code>") : f);
}

}  // namespace comum

namespace comum {

std::string texto_tamanho(std::size_t bytes) {
    if (bytes >= MiB && bytes % MiB == 0) return std::to_string(bytes / MiB) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace comum
