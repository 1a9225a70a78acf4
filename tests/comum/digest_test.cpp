/*
 * Checks the SHA-1 and SHA-256 helpers against fixed published digests for an empty, a short and a
 * one-million-byte input, in hex and as raw bytes passed through hex_minusculo. Sha1Incremental
 * fed the same bytes in uneven slices must match the one-shot hex. Also checks that an embedded
 * null byte changes the digest, the raw digest sizes (20 and 32 bytes) and two-digit lowercase hex
 * per byte.
 */
#include "comum/digest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Caso {
    std::string dados, sha1, sha256;
};

TEST(Digest, VetoresConhecidos) {
    const std::vector<Caso> casos = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : casos) {
        EXPECT_EQ(comum::sha1_hex(c.dados), c.sha1);
        EXPECT_EQ(comum::sha256_hex(c.dados), c.sha256);
        EXPECT_EQ(comum::hex_minusculo(comum::sha256(c.dados)), c.sha256);
        // The same content given in uneven pieces.
        comum::Sha1Incremental partes;
        std::string_view resto = c.dados;
        // Slice sizes grow 1, 4, 13, 40, 121, … so the slices start at uneven offsets; the min
        // keeps remove_prefix within the view when the last slice is shorter than n.
        for (std::size_t n = 1; !resto.empty(); n = n * 3 + 1) {
            partes.atualizar(resto.substr(0, n));
            resto.remove_prefix(std::min(n, resto.size()));
        }
        EXPECT_EQ(partes.hex_final(), c.sha1);
    }
}

TEST(Digest, BytesNulosContam) {
    std::string com_nulo("a\0b", 3);
    EXPECT_NE(comum::sha256_hex(com_nulo), comum::sha256_hex("a"));
    EXPECT_EQ(comum::sha256(com_nulo).size(), 32u);
    EXPECT_EQ(comum::sha1(com_nulo).size(), 20u);
}

TEST(Digest, HexMinusculo) {
    const std::uint8_t b[] = {0x00, 0xff, 0x0a, 0xA0};
    EXPECT_EQ(comum::hex_minusculo(b, 4), "00ff0aa0");
    EXPECT_EQ(comum::hex_minusculo(b, 0), "");
}

}  // namespace
