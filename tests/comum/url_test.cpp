/*
 * Tests comum's URL parser, analisar_url, against hand-written cases and, when the file is
 * present, the WHATWG conformance data. Each case parses an input, optionally against a base that
 * must parse first, and compares the API-style getters: href, host, port, pathname, search, hash
 * and origin. verificar also reparses every href and requires the same href back. Error cases
 * check the exact error text. The conformance test first rewrites lone surrogate escapes so the
 * JSON parser accepts the file, then reports each mismatching field along with a final count.
 */
#include "comum/url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/mman.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

using comum::analisar_url;
using comum::Url;

namespace {

// This throws instead of asserting because gtest assertions need a void function. The test runner
// reports the uncaught exception as a failure.
Url base_de(const char* texto) {
    auto b = analisar_url(texto);
    if (!b) throw std::runtime_error(std::string("base does not parse: ") + texto);
    return *b;
}

struct Caso {
    const char* entrada;
    const char* base;  // nullptr: no base
    const char* href;
    const char* host;  // the API's host, with the port
    // The expected port text is empty when the URL has no port or its port equals the scheme
    // default.
    const char* porta;
    const char* caminho;
};

// Each case must parse, match all four getters, and survive a round trip through its own href.
void verificar(const std::vector<Caso>& casos) {
    for (const auto& c : casos) {
        SCOPED_TRACE(std::string("input ") + c.entrada + (c.base ? std::string(" base ") + c.base : ""));
        std::optional<Url> base;
        if (c.base) base = base_de(c.base);
        // The base is passed by pointer, and nullptr means the input must be absolute.
        auto r = analisar_url(c.entrada, base ? &*base : nullptr);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->href(), c.href);
        EXPECT_EQ(r->host_api(), c.host);
        EXPECT_EQ(r->port(), c.porta);
        EXPECT_EQ(r->pathname(), c.caminho);
        // What href says must parse back to itself.
        auto de_novo = analisar_url(r->href());
        ASSERT_TRUE(de_novo) << de_novo.error();
        EXPECT_EQ(de_novo->href(), r->href());
    }
}

}  // namespace

// Schemes are lowercased. Leading zeros fall from ports, so 0080 becomes 80, which is http's
// default and is dropped. Non-special schemes such as sc keep port 80 and the host's case. Outer
// spaces and controls are stripped, and tabs and newlines are removed anywhere.
TEST(Url, EsquemasEPortas) {
    verificar({
        {"HTTPS://Example.COM/a", nullptr, "https://example.com/a", "example.com", "", "/a"},
        {"http://h:8080", nullptr, "http://h:8080/", "h:8080", "8080", "/"},
        {"http://h:0080/", nullptr, "http://h/", "h", "", "/"},
        {"https://h:443/x", nullptr, "https://h/x", "h", "", "/x"},
        {"https://h:/x", nullptr, "https://h/x", "h", "", "/x"},
        {"ws://h:80", nullptr, "ws://h/", "h", "", "/"},
        {"ws://h:443", nullptr, "ws://h:443/", "h:443", "443", "/"},
        {"wss://h:443", nullptr, "wss://h/", "h", "", "/"},
        {"ftp://h:21/f", nullptr, "ftp://h/f", "h", "", "/f"},
        {"http://h:65535", nullptr, "http://h:65535/", "h:65535", "65535", "/"},
        {"http://h:0", nullptr, "http://h:0/", "h:0", "0", "/"},
        {"sc://h:80/", nullptr, "sc://h:80/", "h:80", "80", "/"},
        {"sc://H/P", nullptr, "sc://H/P", "H", "", "/P"},
        {"sc://", nullptr, "sc://", "", "", ""},
        {"a+b-c.9:x", nullptr, "a+b-c.9:x", "", "", "x"},
        {"mailto:Joe@Example.com", nullptr, "mailto:Joe@Example.com", "", "", "Joe@Example.com"},
        {"javascript:alert(1)", nullptr, "javascript:alert(1)", "", "", "alert(1)"},
        // Without a scheme of its own, "localhost" is the scheme and 3000 an opaque path.
        {"localhost:3000", nullptr, "localhost:3000", "", "", "3000"},
        {" \t http://h\n/a\tb \x01", nullptr, "http://h/ab", "h", "", "/ab"},
    });
    // An opaque-path URL has no host at all, and its origin serialises as "null".
    auto opaco = analisar_url("mailto:a@b");
    ASSERT_TRUE(opaco);
    EXPECT_FALSE(opaco->host.has_value());
    EXPECT_TRUE(opaco->caminho_opaco);
    EXPECT_EQ(opaco->protocolo(), "mailto:");
    EXPECT_EQ(opaco->origem(), "null");

    // esquema is stored lowercased, and porta keeps 8080 as a number. porta_ou_padrao falls back
    // to the scheme default only when no port was given.
    auto u = analisar_url("HTTP://h:8080/x");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->esquema, "http");
    EXPECT_EQ(u->porta, 8080);
    EXPECT_TRUE(u->especial());
    EXPECT_EQ(u->porta_ou_padrao(), 8080);
    auto padrao = analisar_url("https://h/");
    ASSERT_TRUE(padrao);
    EXPECT_FALSE(padrao->porta.has_value());
    EXPECT_EQ(padrao->porta_ou_padrao(), 443);
    auto sem = analisar_url("sc://h/");
    ASSERT_TRUE(sem);
    EXPECT_FALSE(sem->especial());
    EXPECT_FALSE(sem->porta_ou_padrao().has_value());

    // Lookup is exact and lowercase only, so "HTTP" finds no default, and file has none.
    EXPECT_EQ(comum::porta_padrao("http"), 80);
    EXPECT_EQ(comum::porta_padrao("wss"), 443);
    EXPECT_EQ(comum::porta_padrao("ftp"), 21);
    EXPECT_FALSE(comum::porta_padrao("file").has_value());
    EXPECT_FALSE(comum::porta_padrao("HTTP").has_value());
}

// For special schemes, a host whose last label is numeric is read as IPv4. Parts may be octal
// (leading 0) or hex (0x), and the last part fills the remaining bytes, so 127.1 becomes
// 127.0.0.1. A single trailing dot is allowed. Percent escapes and full-width digits are turned
// into ASCII first.
TEST(Url, HostsIpv4) {
    // Every number form of 127.0.0.1 serialises the same way.
    for (const char* entrada : {"http://127.0.0.1", "http://127.1", "http://0x7f.1", "http://0177.0.0.1",
                                "http://2130706433", "http://0x7F000001", "http://127.0.0.1.", "http://127.0.1",
                                "http://0x7f.0.0.0x1", "http://%31%32%37.1", "http://１２７.０.０.１"}) {
        SCOPED_TRACE(entrada);
        auto r = analisar_url(entrada);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->hostname(), "127.0.0.1");
    }
    // 65535 as a final third part fills two bytes, giving 255.255. "000" is octal zero and "0x" is
    // hex with no digits, and both give 0. example.1a ends in a non-number, so it stays a domain.
    // The opaque host of sc is never parsed as an address.
    verificar({
        {"http://1.2.65535", nullptr, "http://1.2.255.255/", "1.2.255.255", "", "/"},
        {"http://0xffffffff:81", nullptr, "http://255.255.255.255:81/", "255.255.255.255:81", "81", "/"},
        {"http://000/", nullptr, "http://0.0.0.0/", "0.0.0.0", "", "/"},
        {"http://0x/", nullptr, "http://0.0.0.0/", "0.0.0.0", "", "/"},
        {"http://example.1a/", nullptr, "http://example.1a/", "example.1a", "", "/"},
        {"sc://127.1/", nullptr, "sc://127.1/", "127.1", "", "/"},
        {"file://0x7f.1/x", nullptr, "file://127.0.0.1/x", "127.0.0.1", "", "/x"},
    });
}

TEST(Url, HostsIpv6) {
    // Output is lowercase hex without leading zeros. An embedded IPv4 tail becomes two hex groups:
    // 192.168 becomes c0a8 and 0.1 becomes 1.
    verificar({
        {"http://[::1]:8080/", nullptr, "http://[::1]:8080/", "[::1]:8080", "8080", "/"},
        {"http://[0:0:0:0:0:0:0:1]", nullptr, "http://[::1]/", "[::1]", "", "/"},
        {"http://[0:0:0:0:0:0:0:0]", nullptr, "http://[::]/", "[::]", "", "/"},
        {"http://[2001:DB8::A]", nullptr, "http://[2001:db8::a]/", "[2001:db8::a]", "", "/"},
        {"http://[1:2:3:4:5:6:7:8]", nullptr, "http://[1:2:3:4:5:6:7:8]/", "[1:2:3:4:5:6:7:8]", "", "/"},
        // The first of the longest runs of zeros is the one compressed; a single zero never is.
        {"http://[1:0:2:0:0:3:0:0]", nullptr, "http://[1:0:2::3:0:0]/", "[1:0:2::3:0:0]", "", "/"},
        {"http://[1:0:0:2::3:0]", nullptr, "http://[1::2:0:0:3:0]/", "[1::2:0:0:3:0]", "", "/"},
        {"http://[1:2:3:4:5:6:0:8]", nullptr, "http://[1:2:3:4:5:6:0:8]/", "[1:2:3:4:5:6:0:8]", "", "/"},
        {"http://[::ffff:192.168.0.1]", nullptr, "http://[::ffff:c0a8:1]/", "[::ffff:c0a8:1]", "", "/"},
        {"http://[::127.0.0.1]", nullptr, "http://[::7f00:1]/", "[::7f00:1]", "", "/"},
        {"sc://[::1]/", nullptr, "sc://[::1]/", "[::1]", "", "/"},
    });
    auto r = analisar_url("http://[::1]:3000/");
    ASSERT_TRUE(r);
    // hostname keeps the brackets but leaves out the port.
    EXPECT_EQ(r->hostname(), "[::1]");
}

// Domains go through IDNA to ASCII. Full-width letters and the ideographic full stop are mapped,
// zero-width characters are removed, existing xn-- labels are lowercased, and empty labels are
// kept.
TEST(Url, HostsDominiosInternacionais) {
    verificar({
        {"http://Bücher.example/", nullptr, "http://xn--bcher-kva.example/", "xn--bcher-kva.example", "", "/"},
        // Non-transitional: ß stays ß (it is not folded to "ss").
        {"https://faß.ExAmPlE/", nullptr, "https://xn--fa-hia.example/", "xn--fa-hia.example", "", "/"},
        {"http://ＥＸＡＭＰＬＥ.com", nullptr, "http://example.com/", "example.com", "", "/"},
        {"http://www.foo。bar.com", nullptr, "http://www.foo.bar.com/", "www.foo.bar.com", "", "/"},
        {"http://GOO\u200b\u2060\ufeffgoo.com", nullptr, "http://googoo.com/", "googoo.com", "", "/"},
        {"http://XN--NXASMQ6B.com", nullptr, "http://xn--nxasmq6b.com/", "xn--nxasmq6b.com", "", "/"},
        {"http://☃.net/", nullptr, "http://xn--n3h.net/", "xn--n3h.net", "", "/"},
        {"http://ü..com", nullptr, "http://xn--tda..com/", "xn--tda..com", "", "/"},
        {"http://%41.com", nullptr, "http://a.com/", "a.com", "", "/"},
        {"http://LOCALHOST:3000", nullptr, "http://localhost:3000/", "localhost:3000", "3000", "/"},
        // Hosts of other schemes are opaque: percent-encoded, never mapped.
        {"sc://ñ.Test/", nullptr, "sc://%C3%B1.Test/", "%C3%B1.Test", "", "/"},
    });
}

// Dot segments are resolved, including the percent-encoded forms, and ".." never climbs above the
// root. %zz is kept literally. An invalid byte becomes U+FFFD and is then percent-encoded.
// Backslash separates segments only in special schemes. For "sc:/.//p", href keeps "/." so that
// the path "//p" is not reread as a host.
TEST(Url, Caminhos) {
    verificar({
        {"http://h/a/./b/../c", nullptr, "http://h/a/c", "h", "", "/a/c"},
        {"http://h/a/%2e%2E/b/.%2e", nullptr, "http://h/", "h", "", "/"},
        {"http://h/a/%2e/b/%2E", nullptr, "http://h/a/b/", "h", "", "/a/b/"},
        {"http://h/a/..", nullptr, "http://h/", "h", "", "/"},
        {"http://h/../../x", nullptr, "http://h/x", "h", "", "/x"},
        {"http://h", nullptr, "http://h/", "h", "", "/"},
        {"http://h/a b`{}\"<>^|", nullptr, "http://h/a%20b%60%7B%7D%22%3C%3E^|", "h", "", "/a%20b%60%7B%7D%22%3C%3E^|"},
        {"http://h/ü%zz", nullptr, "http://h/%C3%BC%zz", "h", "", "/%C3%BC%zz"},
        {"http://h/\xff", nullptr, "http://h/%EF%BF%BD", "h", "", "/%EF%BF%BD"},
        {"http:\\\\h\\a\\b", nullptr, "http://h/a/b", "h", "", "/a/b"},
        {"sc://h/a\\b", nullptr, "sc://h/a\\b", "h", "", "/a\\b"},
        {"sc:/.//p", nullptr, "sc:/.//p", "", "", "//p"},
        {"sc:x ?q", nullptr, "sc:x%20?q", "", "", "x%20"},
        {"sc:a\x7f b", nullptr, "sc:a%7F b", "", "", "a%7F b"},
        // file: drive letters, localhost and hosts.
        {"file:///C|/x/../../y", nullptr, "file:///C:/y", "", "", "/C:/y"},
        {"file:c:\\a\\..\\..\\b", nullptr, "file:///c:/b", "", "", "/c:/b"},
        {"file://localhost/etc/x", nullptr, "file:///etc/x", "", "", "/etc/x"},
        {"file://C:/x", nullptr, "file:///C:/x", "", "", "/C:/x"},
        {"file://Host/share", nullptr, "file://host/share", "host", "", "/share"},
        {"file:", nullptr, "file:///", "", "", "/"},
    });
    // A file URL has a host that is present but empty. Path segments are stored without their
    // slashes.
    auto f = analisar_url("file:///tmp");
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->host.has_value());
    EXPECT_EQ(*f->host, "");
    EXPECT_EQ(f->origem(), "null");
    EXPECT_EQ(f->caminho, (std::vector<std::string>{"tmp"}));
}

// In the query, ' is encoded only for special schemes. The fragment set also covers the backtick,
// and only the first # starts the fragment.
TEST(Url, ConsultaFragmentoEUsuario) {
    auto r = analisar_url("http://h/?a b'c\"<>#d e`\"<>#");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->search(), "?a%20b%27c%22%3C%3E");
    EXPECT_EQ(r->hash(), "#d%20e%60%22%3C%3E#");
    auto nao_especial = analisar_url("sc://h/?a'b");
    ASSERT_TRUE(nao_especial);
    EXPECT_EQ(nao_especial->search(), "?a'b");

    // An empty query or fragment stays in href but not in search and hash.
    auto vazios = analisar_url("http://h/?#");
    ASSERT_TRUE(vazios);
    EXPECT_EQ(vazios->href(), "http://h/?#");
    EXPECT_EQ(vazios->search(), "");
    EXPECT_EQ(vazios->hash(), "");
    EXPECT_EQ(vazios->consulta, "");
    EXPECT_EQ(vazios->fragmento, "");
    auto sem = analisar_url("http://h/");
    ASSERT_TRUE(sem);
    EXPECT_FALSE(sem->consulta.has_value());
    EXPECT_FALSE(sem->fragmento.has_value());

    // The last @ ends the userinfo, and the first ':' divides user from password. Later ':', '['
    // and '@' in the password are encoded. The origin leaves out the credentials.
    auto u = analisar_url("http://us er:pa:s[s@a@h/");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->username(), "us%20er");
    EXPECT_EQ(u->password(), "pa%3As%5Bs%40a");
    EXPECT_EQ(u->href(), "http://us%20er:pa%3As%5Bs%40a@h/");
    EXPECT_EQ(u->origem(), "http://h");
    auto so_senha = analisar_url("http://:p@h/");
    ASSERT_TRUE(so_senha);
    EXPECT_EQ(so_senha->href(), "http://:p@h/");
    // When both user and password are empty, the userinfo is dropped entirely.
    auto vazio = analisar_url("http://:@h/");
    ASSERT_TRUE(vazio);
    EXPECT_EQ(vazio->href(), "http://h/");
}

TEST(Url, Origem) {
    const std::pair<const char*, const char*> casos[] = {
        {"https://h:8443/x?y#z", "https://h:8443"}, {"http://h:80/", "http://h"},
        {"ws://h/", "ws://h"},                      {"ftp://h/", "ftp://h"},
        {"file:///x", "null"},                      {"sc://h/", "null"},
        {"blob:https://a.com:8080/id", "https://a.com:8080"}, {"blob:ftp://a/x", "null"},
        {"blob:nada", "null"},                      {"data:text/plain,x", "null"},
    };
    for (const auto& [entrada, origem] : casos) {
        auto r = analisar_url(entrada);
        ASSERT_TRUE(r) << entrada;
        EXPECT_EQ(r->origem(), origem) << entrada;
    }
}

// "http:g" shares the base's special scheme, so it resolves as relative. "https:g" changes scheme,
// so g becomes the host. An opaque base accepts only a fragment. A file base keeps its drive
// letter through "/x" and "..".
TEST(Url, ResolucaoRelativa) {
    const char* base = "http://a/b/c/d;p?q";
    verificar({
        {"g", base, "http://a/b/c/g", "a", "", "/b/c/g"},
        {"./g", base, "http://a/b/c/g", "a", "", "/b/c/g"},
        {"g/", base, "http://a/b/c/g/", "a", "", "/b/c/g/"},
        {"/g", base, "http://a/g", "a", "", "/g"},
        {"//g", base, "http://g/", "g", "", "/"},
        {"\\\\g\\h", base, "http://g/h", "g", "", "/h"},
        {"?y", base, "http://a/b/c/d;p?y", "a", "", "/b/c/d;p"},
        {"g?y", base, "http://a/b/c/g?y", "a", "", "/b/c/g"},
        {"#s", base, "http://a/b/c/d;p?q#s", "a", "", "/b/c/d;p"},
        {"", base, "http://a/b/c/d;p?q", "a", "", "/b/c/d;p"},
        {"..", base, "http://a/b/", "a", "", "/b/"},
        {"../../../g", base, "http://a/g", "a", "", "/g"},
        {"http:g", base, "http://a/b/c/g", "a", "", "/b/c/g"},
        {"https:g", base, "https://g/", "g", "", "/"},
        {"sc:g", base, "sc:g", "", "", "g"},
        {"//u@h:81/x", "https://a:8443/b", "https://u@h:81/x", "h:81", "81", "/x"},
        {"x", "https://a:8443/b", "https://a:8443/x", "a:8443", "8443", "/x"},
        {"#f", "sc:opaque?q", "sc:opaque?q#f", "", "", "opaque"},
        {"../x", "sc://h/a/b", "sc://h/x", "h", "", "/x"},
        {"/x", "file:///C:/a/b", "file:///C:/x", "", "", "/C:/x"},
        {"..\\..\\..", "file:///C:/a/b", "file:///C:/", "", "", "/C:/"},
        {"/D:/y", "file:///C:/a/b", "file:///D:/y", "", "", "/D:/y"},
        {"x", "file://srv/a/b", "file://srv/a/x", "srv", "", "/a/x"},
    });
}

// Each bad input must fail with exactly the tabled message.
TEST(Url, Erros) {
    const struct {
        const char* entrada;
        const char* base;
        const char* erro;
    } casos[] = {
        {"/x", nullptr, "relative URL without a base"},
        {"", nullptr, "relative URL without a base"},
        {"localhost", nullptr, "relative URL without a base"},
        {"x", "sc:opaque", "relative URL with a cannot-be-a-base base"},
        {"?x", "mailto:a@b", "relative URL with a cannot-be-a-base base"},
        {"http://", nullptr, "empty host"},
        {"https://?x", nullptr, "empty host"},
        {"http://user@/", nullptr, "empty host"},
        {"http://h@:80/", nullptr, "empty host"},
        {"sc://:80/", nullptr, "empty host"},
        {"http://h:65536", nullptr, "invalid port number"},
        {"http://h:8o", nullptr, "invalid port number"},
        {"http://h:99999999999999999999/", nullptr, "invalid port number"},
        {"http://h:-1/", nullptr, "invalid port number"},
        {"http://h::1/", nullptr, "invalid port number"},
        {"http://::1/", nullptr, "empty host"},
        {"http://256.0.0.1", nullptr, "invalid IPv4 address"},
        {"http://1.2.3.4.5", nullptr, "invalid IPv4 address"},
        {"http://0x100000000/", nullptr, "invalid IPv4 address"},
        {"http://a.09", nullptr, "invalid IPv4 address"},
        {"http://a.0x", nullptr, "invalid IPv4 address"},
        {"http://1..2", nullptr, "invalid IPv4 address"},
        {"http://0..0/", nullptr, "invalid IPv4 address"},
        {"http://[::1", nullptr, "invalid IPv6 address"},
        {"http://[1::2::3]", nullptr, "invalid IPv6 address"},
        {"http://[::1.2.3]", nullptr, "invalid IPv6 address"},
        {"http://[1:2:3:4:5:6:7:8:9]", nullptr, "invalid IPv6 address"},
        {"http://[g::]", nullptr, "invalid IPv6 address"},
        {"sc://[1]/", nullptr, "invalid IPv6 address"},
        {"http://a b/", nullptr, "invalid domain character"},
        {"http://h%2fx/", nullptr, "invalid domain character"},
        {"http://h%25/", nullptr, "invalid domain character"},
        {"http://a^b/", nullptr, "invalid domain character"},
        {"http://ａ％４１/", nullptr, "invalid domain character"},
        {"sc://a<b/", nullptr, "invalid domain character"},
        {"file://a|b/", nullptr, "invalid domain character"},
        {"http://xn--a.com", nullptr, "invalid international domain name"},
        {"http://a\u200db.com", nullptr, "invalid international domain name"},
        {"http://\u00ad/", nullptr, "invalid international domain name"},
        {"https://%EF%BF%BD", nullptr, "invalid international domain name"},
        {"http://h%80/", nullptr, "invalid international domain name"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.entrada);
        std::optional<Url> base;
        if (c.base) base = base_de(c.base);
        auto r = analisar_url(c.entrada, base ? &*base : nullptr);
        ASSERT_FALSE(r) << "parsed as " << r->href();
        EXPECT_EQ(r.error(), c.erro);
    }
}

// The region is reserved with MAP_NORESERVE and its pages are never touched. munmap runs before
// the assertions so a failure cannot skip it.
TEST(Url, EntradaAcimaDeQuatroGb) {
    // An address space reservation that is never touched: the length alone must refuse it.
    const std::size_t tamanho = (std::size_t{1} << 32) + 1;
    void* p = mmap(nullptr, tamanho, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
    auto r = analisar_url(std::string_view(static_cast<const char*>(p), tamanho));
    munmap(p, tamanho);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "URLs more than 4 GB are not supported");
}

// Malformed escapes stay literal, and %00 decodes to a real NUL byte.
TEST(Url, DecodificarPercentual) {
    EXPECT_EQ(comum::decodificar_percentual("a%20b%2Fc%2f"), "a b/c/");
    EXPECT_EQ(comum::decodificar_percentual("%zz%4%"), "%zz%4%");
    EXPECT_EQ(comum::decodificar_percentual("%C3%BC%00x"), std::string("\xc3\xbc\0x", 4));
    EXPECT_EQ(comum::decodificar_percentual(""), "");
}

namespace {

// The cases are JavaScript strings: a lone surrogate reaches a URL parser as
// U+FFFD. JSON readers refuse lone surrogates, so their escapes become U+FFFD.
std::string sem_surrogates_soltos(const std::string& json) {
    auto hex4 = [&](std::size_t i) -> long {
        if (i + 6 > json.size() || json[i] != '\\' || json[i + 1] != 'u') return -1;
        return std::strtol(json.substr(i + 2, 4).c_str(), nullptr, 16);
    };
    std::string saida;
    saida.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        if (json[i] != '\\') {
            saida.push_back(json[i]);
            continue;
        }
        const long v = hex4(i);
        // Copying both characters keeps an escaped backslash from having its second character
        // taken as the start of a new escape.
        if (v < 0) {  // another escape: copied whole
            saida.append(json, i, 2);
            ++i;
            continue;
        }
        if (v >= 0xD800 && v <= 0xDBFF) {
            const long baixo = hex4(i + 6);
            // A high surrogate followed by a low one is a valid pair, so all 12 characters are
            // copied unchanged.
            if (baixo >= 0xDC00 && baixo <= 0xDFFF) {  // a proper pair
                saida.append(json, i, 12);
                i += 11;
                continue;
            }
            saida += "\\uFFFD";
        } else if (v >= 0xDC00 && v <= 0xDFFF) {
            saida += "\\uFFFD";
        } else {
            saida.append(json, i, 6);
        }
        // Together with the loop's ++i, this steps over the 6-character escape.
        i += 5;
    }
    return saida;
}

std::string json_texto(const nlohmann::json& j) {
    // The replace handler turns invalid UTF-8 into U+FFFD, so building a failure message cannot
    // throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Every case of the WHATWG conformance file, when the file is beside the source tree.
TEST(UrlConformidade, CasosWhatwg) {
    // The data file is looked up relative to the source folder given by SELV_PASTA_FONTES, and the
    // test is skipped when it is missing.
    const std::filesystem::path arquivo = SELV_PASTA_FONTES "/../shared/conformance/urltestdata.json";
    if (!std::filesystem::exists(arquivo))
        GTEST_SKIP() << "URL conformance cases not found at " << arquivo.string() << "; skipped";
    std::ifstream f(arquivo, std::ios::binary);
    const std::string texto((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto casos = nlohmann::json::parse(sem_surrogates_soltos(texto));
    ASSERT_TRUE(casos.is_array());

    int rodados = 0, falhas = 0;
    for (const auto& caso : casos) {
        if (!caso.is_object()) continue;  // strings are comments
        ++rodados;
        std::optional<Url> base;
        // A null base means the input is parsed on its own.
        if (!caso["base"].is_null()) {
            auto b = analisar_url(caso["base"].get<std::string>());
            ASSERT_TRUE(b) << "base does not parse: " << json_texto(caso);
            base = *b;
        }
        auto r = analisar_url(caso["input"].get<std::string>(), base ? &*base : nullptr);
        // A case marked failure passes only when parsing fails. Its error text is not compared.
        if (caso.value("failure", false)) {
            if (r) {
                ++falhas;
                ADD_FAILURE() << "parsed as " << r->href() << " but must fail: " << json_texto(caso);
            }
            continue;
        }
        if (!r) {
            ++falhas;
            ADD_FAILURE() << "failed with \"" << r.error() << "\": " << json_texto(caso);
            continue;
        }
        const std::pair<const char*, std::string> campos[] = {
            {"href", r->href()},         {"protocol", r->protocolo()}, {"username", r->username()},
            {"password", r->password()}, {"host", r->host_api()},      {"hostname", r->hostname()},
            {"port", r->port()},         {"pathname", r->pathname()},  {"search", r->search()},
            {"hash", r->hash()},         {"origin", r->origem()}};
        bool ok = true;
        for (const auto& [chave, valor] : campos) {
            // Fields the case does not list are not checked.
            if (!caso.contains(chave) || caso[chave].get<std::string>() == valor) continue;
            ok = false;
            ADD_FAILURE() << chave << " is " << json_texto(valor) << ", expected " << json_texto(caso[chave])
                          << ": " << json_texto(caso);
        }
        if (!ok) ++falhas;
    }
    // This guards against a file that parsed but held no object cases.
    EXPECT_GT(rodados, 0);
    std::cout << "[url] " << rodados << " conformance cases, " << falhas << " failing\n";
}
