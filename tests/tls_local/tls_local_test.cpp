// The local certificate: generation, files and modes, reading back, the
// process-wide identity (also across processes) and the web view trust rule.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "casca/janela.hpp"
#include "casca/memoria.hpp"
#include "comum/digest.hpp"
#include "comum/processo.hpp"
#include "fixtures/fixtures.hpp"
#include "tls_local/tls_local.hpp"

namespace fs = std::filesystem;

namespace {

struct X509Livre {
    void operator()(X509* x) const { X509_free(x); }
};
using X509p = std::unique_ptr<X509, X509Livre>;

X509p ler_x509(const std::string& pem) {
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return X509p(x);
}

std::string der_de(X509* x) {
    unsigned char* p = nullptr;
    int n = i2d_X509(x, &p);
    std::string s(reinterpret_cast<char*>(p), static_cast<std::size_t>(n));
    OPENSSL_free(p);
    return s;
}

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::string pasta_tls(const teste::PastaTemp& t) { return (t / "interno" / "tls").string(); }

TEST(Certificado, PrimeiraGeracaoCriaParValidoComOsCamposCertos) {
    teste::PastaTemp tmp;
    auto c = tls_local::carregar_ou_gerar(pasta_tls(tmp));
    ASSERT_TRUE(c.has_value()) << c.error();
    EXPECT_EQ(c->caminho_cert, pasta_tls(tmp) + "/cert.pem");
    EXPECT_EQ(c->caminho_chave, pasta_tls(tmp) + "/chave.pem");
    EXPECT_EQ(c->cert_pem, teste::ler(c->caminho_cert));

    struct stat st{};
    ASSERT_EQ(::stat(c->caminho_chave.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);

    // PEM layout: 64-character lines, "\n" line ends.
    std::string chave = teste::ler(c->caminho_chave);
    EXPECT_TRUE(chave.starts_with("-----BEGIN PRIVATE KEY-----\n")) << chave.substr(0, 40);
    EXPECT_TRUE(c->cert_pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
    EXPECT_EQ(c->cert_pem.find('\r'), std::string::npos);

    auto x = ler_x509(c->cert_pem);
    ASSERT_TRUE(x);
    EXPECT_EQ(c->impressao, comum::sha256(der_de(x.get())));
    EXPECT_EQ(X509_get_version(x.get()), 2);  // v3
    EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);

    EVP_PKEY* pub = X509_get0_pubkey(x.get());
    ASSERT_TRUE(pub);
    EXPECT_TRUE(EVP_PKEY_is_a(pub, "EC"));
    char curva[64] = {};
    std::size_t n = 0;
    ASSERT_TRUE(EVP_PKEY_get_utf8_string_param(pub, "group", curva, sizeof curva, &n));
    EXPECT_STREQ(curva, "prime256v1");

    // Serial: SHA-256 of the uncompressed point, first 20 bytes, top bit cleared.
    unsigned char ponto[65];
    ASSERT_TRUE(EVP_PKEY_get_octet_string_param(pub, "encoded-pub-key", ponto, sizeof ponto, &n));
    ASSERT_EQ(n, 65u);
    auto h = comum::sha256(std::string_view(reinterpret_cast<char*>(ponto), 65));
    h[0] &= 0x7f;
    BIGNUM* esperado = BN_bin2bn(h.data(), 20, nullptr);
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr);
    EXPECT_EQ(BN_cmp(esperado, serial), 0);
    EXPECT_FALSE(BN_is_negative(serial));
    BN_free(esperado);
    BN_free(serial);

    // Validity 1975-01-01 .. 4096-01-01.
    ASN1_TIME* inicio = ASN1_TIME_new();
    ASN1_TIME* fim = ASN1_TIME_new();
    ASN1_TIME_set_string_X509(inicio, "19750101000000Z");
    ASN1_TIME_set_string_X509(fim, "40960101000000Z");
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(x.get()), inicio), 0);
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(x.get()), fim), 0);
    ASN1_TIME_free(inicio);
    ASN1_TIME_free(fim);

    // Two alternative names, in order: IP 127.0.0.1, then DNS localhost; no CA or usage extensions.
    auto* nomes = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr));
    ASSERT_TRUE(nomes);
    ASSERT_EQ(sk_GENERAL_NAME_num(nomes), 2);
    GENERAL_NAME* a = sk_GENERAL_NAME_value(nomes, 0);
    GENERAL_NAME* b = sk_GENERAL_NAME_value(nomes, 1);
    ASSERT_EQ(a->type, GEN_IPADD);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(a->d.iPAddress->data), a->d.iPAddress->length),
              std::string("\x7f\0\0\x01", 4));
    ASSERT_EQ(b->type, GEN_DNS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b->d.dNSName->data), b->d.dNSName->length), "localhost");
    GENERAL_NAMES_free(nomes);
    EXPECT_EQ(X509_get_ext_by_NID(x.get(), NID_basic_constraints, -1), -1);
    EXPECT_EQ(X509_get_ext_by_NID(x.get(), NID_key_usage, -1), -1);
    EXPECT_EQ(X509_get_ext_by_NID(x.get(), NID_ext_key_usage, -1), -1);

    // The key belongs to the certificate.
    BIO* bk = BIO_new_mem_buf(chave.data(), static_cast<int>(chave.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(bk, nullptr, nullptr, nullptr);
    BIO_free(bk);
    ASSERT_TRUE(k);
    EXPECT_EQ(X509_check_private_key(x.get(), k), 1);
    EVP_PKEY_free(k);

    // The certificate verifies as its own trust anchor, for both names.
    comum::OpcoesProcesso o;
    o.argv = {"openssl", "verify", "-CAfile", c->caminho_cert, c->caminho_cert};
    auto v = comum::executar(o);
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(v->status, 0) << v->saida << v->erro;
    for (const char* opcao : {"-verify_ip", "-verify_hostname"}) {
        o.argv = {"openssl", "verify",  "-CAfile", c->caminho_cert,
                  opcao,     std::string(opcao) == "-verify_ip" ? "127.0.0.1" : "localhost", c->caminho_cert};
        v = comum::executar(o);
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(v->status, 0) << opcao << ": " << v->saida << v->erro;
    }
}

TEST(Certificado, SegundaLeituraReusaOParEParUnicoEGeradoDeNovo) {
    teste::PastaTemp tmp;
    auto a = tls_local::carregar_ou_gerar(pasta_tls(tmp));
    ASSERT_TRUE(a.has_value());
    std::string chave = teste::ler(a->caminho_chave);
    auto b = tls_local::carregar_ou_gerar(pasta_tls(tmp));
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(a->impressao, b->impressao);
    EXPECT_EQ(teste::ler(b->caminho_chave), chave);

    // Either file missing: a new pair overwrites both.
    for (const char* falta : {"chave.pem", "cert.pem"}) {
        std::string chave_antes = teste::ler(pasta_tls(tmp) + "/chave.pem");
        fs::remove(fs::path(pasta_tls(tmp)) / falta);
        auto c = tls_local::carregar_ou_gerar(pasta_tls(tmp));
        ASSERT_TRUE(c.has_value()) << falta;
        EXPECT_NE(c->impressao, b->impressao) << falta;
        EXPECT_NE(teste::ler(c->caminho_chave), chave_antes) << falta;
        b = c;
    }
}

TEST(Certificado, ChaveExistenteComModoAbertoFicaPrivadaAoSerReescrita) {
    teste::PastaTemp tmp;
    fs::create_directories(pasta_tls(tmp));
    std::string chave = pasta_tls(tmp) + "/chave.pem";
    teste::escrever(chave, "velha");
    ::chmod(chave.c_str(), 0644);
    auto c = tls_local::carregar_ou_gerar(pasta_tls(tmp));
    ASSERT_TRUE(c.has_value());
    struct stat st{};
    ASSERT_EQ(::stat(chave.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_NE(teste::ler(chave), "velha");
}

TEST(Certificado, ArquivoCorrompidoDaCertificadoInvalidoSemTocarNosArquivos) {
    teste::PastaTemp tmp;
    auto a = tls_local::carregar_ou_gerar(pasta_tls(tmp));
    ASSERT_TRUE(a.has_value());
    const std::string cert = a->caminho_cert;
    const std::string original = teste::ler(cert);
    const std::string chave = teste::ler(a->caminho_chave);

    std::string com_crlf;
    for (char ch : original) {
        if (ch == '\n') com_crlf += '\r';
        com_crlf += ch;
    }
    std::string estranho = original;
    estranho.insert(original.find('\n') + 10, "*");
    std::string nao_utf8 = original;
    nao_utf8.insert(original.find('\n') + 1, "\xff\xfe");

    // CRLF line ends read the same certificate.
    teste::escrever(cert, com_crlf);
    auto r = tls_local::carregar_ou_gerar(pasta_tls(tmp));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->impressao, a->impressao);
    EXPECT_EQ(r->cert_pem, com_crlf);

    for (const std::string& ruim : {estranho, nao_utf8, std::string("-----BEGIN CERTIFICATE-----\nabc\n")}) {
        teste::escrever(cert, ruim);
        for (int vez = 0; vez < 2; ++vez) {  // the same on every later call
            auto e = tls_local::carregar_ou_gerar(pasta_tls(tmp));
            ASSERT_FALSE(e.has_value());
            EXPECT_EQ(e.error(), "certificado inválido");
        }
        EXPECT_EQ(teste::ler(cert), ruim);
        EXPECT_EQ(teste::ler(a->caminho_chave), chave);
    }
}

TEST(Certificado, PastaQueNaoPodeSerCriadaDaOErroDoSistema) {
    teste::PastaTemp tmp;
    teste::escrever(tmp / "interno", "um arquivo no lugar da pasta");
    auto r = tls_local::carregar_ou_gerar(pasta_tls(tmp));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("Not a directory"), std::string::npos) << r.error();
}

// ------------------------------------------------------------ process-wide identity

// Run in a child process by the test below: prints the fingerprint it loads.
TEST(IdentidadeFilho, ImprimeImpressao) {
    if (!std::getenv("SELV_TESTE_TLS_FILHO")) GTEST_SKIP() << "run only as the child of IdentidadeDoProcesso";
    auto c = tls_local::obter_certificado();
    ASSERT_TRUE(c.has_value()) << c.error();
    std::printf("IMPRESSAO=%s\n", comum::hex_minusculo(c->get().impressao).c_str());
}

TEST(IdentidadeDoProcesso, CelulaUnicaConfiancaEReusoEntreProcessos) {
    if (std::getenv("SELV_TESTE_TLS_FILHO")) GTEST_SKIP();
    teste::PastaTemp tmp;
    ASSERT_EQ(tls_local::certificado_carregado(), nullptr) << "this test must be the only one to fill the identity";

    teste::BackendMemoria backend;
    auto criada = backend.criar_janela(casca::OpcoesJanela{.rotulo = "principal"});
    ASSERT_TRUE(criada) << criada.error();
    auto& janela = *backend.janela_memoria("principal");
    tls_local::instalar_confianca(janela);
    ASSERT_TRUE(janela.confianca);

    // No data folder: the framework's text; nothing is stored.
    const char* xdg_antes = std::getenv("XDG_DATA_HOME");
    const char* home_antes = std::getenv("HOME");
    std::string xdg_salvo = xdg_antes ? xdg_antes : "", home_salvo = home_antes ? home_antes : "";
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    auto sem = tls_local::obter_certificado();
    ASSERT_FALSE(sem.has_value());
    EXPECT_EQ(sem.error(), "unknown path");
    EXPECT_EQ(tls_local::certificado_carregado(), nullptr);

    // Before any identity exists, even the right certificate gets default handling.
    auto previo = tls_local::carregar_ou_gerar((tmp / "dados" / "com.selvarine.desktop" / "interno" / "tls").string());
    ASSERT_TRUE(previo.has_value());
    auto x = ler_x509(previo->cert_pem);
    const auto der = bytes(der_de(x.get()));
    EXPECT_FALSE(janela.confianca("127.0.0.1", der));
    EXPECT_EQ(tls_local::certificado_carregado(), nullptr);  // the handler never creates one

    ::setenv("XDG_DATA_HOME", (tmp / "dados").c_str(), 1);
    auto c = tls_local::obter_certificado();
    ASSERT_TRUE(c.has_value()) << c.error();
    EXPECT_EQ(c->get().impressao, previo->impressao);  // the pair on disk is reused
    EXPECT_EQ(c->get().caminho_cert, (tmp / "dados/com.selvarine.desktop/interno/tls/cert.pem").string());

    // Later calls touch no file and give the same object.
    fs::remove(c->get().caminho_cert);
    auto d = tls_local::obter_certificado();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(&d->get(), &c->get());
    EXPECT_EQ(tls_local::certificado_carregado(), &c->get());
    EXPECT_FALSE(fs::exists(c->get().caminho_cert));

    // Trust rule: exact loopback names and the stored certificate only.
    teste::PastaTemp outra;
    auto alheio = tls_local::carregar_ou_gerar(pasta_tls(outra));
    ASSERT_TRUE(alheio.has_value());
    auto der_alheio = bytes(der_de(ler_x509(alheio->cert_pem).get()));
    const auto der_atual = bytes(der_de(ler_x509(c->get().cert_pem).get()));
    struct Caso {
        const char* host;
        const std::vector<std::uint8_t>* der;
        bool confia;
    } casos[] = {
        {"127.0.0.1", &der_atual, true},   {"localhost", &der_atual, true},
        {"127.0.0.1", &der_alheio, false}, {"localhost", &der_alheio, false},
        {"127.0.0.2", &der_atual, false},  {"LOCALHOST", &der_atual, false},
        {"Localhost", &der_atual, false},  {"localhost.", &der_atual, false},
        {"::1", &der_atual, false},        {"[::1]", &der_atual, false},
        {"", &der_atual, false},           {"app.selvarine.com", &der_atual, false},
    };
    for (auto& k : casos) {
        EXPECT_EQ(janela.confianca(k.host, *k.der), k.confia) << k.host;
        EXPECT_EQ(tls_local::responder_desafio(k.host, *k.der), k.confia) << k.host;
    }
    EXPECT_FALSE(janela.confianca("127.0.0.1", {}));

    // A new process with both files present loads the same pair (the file
    // removed above is written back first, as the next start would find it).
    teste::escrever(c->get().caminho_cert, c->get().cert_pem);
    comum::OpcoesProcesso o;
    o.argv = {"/proc/self/exe", "--gtest_filter=IdentidadeFilho.ImprimeImpressao"};
    std::map<std::string, std::string> amb = {{"SELV_TESTE_TLS_FILHO", "1"},
                                              {"XDG_DATA_HOME", (tmp / "dados").string()},
                                              {"PATH", "/usr/bin:/bin"}};
    o.ambiente = amb;
    o.argv[0] = fs::read_symlink("/proc/self/exe").string();
    auto filho = comum::executar(o);
    ASSERT_TRUE(filho.has_value()) << filho.error();
    EXPECT_EQ(filho->status, 0) << filho->saida << filho->erro;
    EXPECT_NE(filho->saida.find("IMPRESSAO=" + comum::hex_minusculo(c->get().impressao)), std::string::npos)
        << filho->saida;

    if (!xdg_salvo.empty()) ::setenv("XDG_DATA_HOME", xdg_salvo.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
    if (!home_salvo.empty()) ::setenv("HOME", home_salvo.c_str(), 1);
}

}  // namespace
