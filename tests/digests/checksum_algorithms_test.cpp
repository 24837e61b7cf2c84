/*
 * Checks a set of checksum and digest classes against fixed hex values and against each other.
 * Each algorithm is wrapped in a runner that feeds a string to the class, either whole or in
 * fixed-size pieces, and returns the result as uppercase hex. A name table maps the names used in
 * the vector list to those runners. Find is the only lookup path into that table. The tests
 * compare known values, check that split input gives the same result as a single update, and check
 * that empty updates leave MD5 unchanged. The last test checks how GHash text output reacts to
 * each kind.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "digests/checksum_algorithms.h"

namespace {

using Feed = std::function<void(const uint8_t*, uint32_t)>;

// Feeds input whole (piece 0) or in pieces of the given size.
void FeedInput(const std::string& in, size_t piece, const Feed& feed) {
    // A piece size of 0 means one call with the whole length, even for empty input. Any other size
    // splits the input and leaves a shorter last piece: 10 bytes in pieces of 4 give calls of 4, 4
    // and 2. Empty input split into pieces makes no call at all.
    const auto* p = reinterpret_cast<const uint8_t*>(in.data());
    if (piece == 0) {
        feed(p, uint32_t(in.size()));
        return;
    }
    for (size_t off = 0; off < in.size(); off += piece) feed(p + off, uint32_t(std::min(piece, in.size() - off)));
}

// Writes two uppercase digits per byte so the output compares directly with the expected strings.
// The 3-byte buffer holds two digits plus the terminating NUL that snprintf writes.
std::string Hex(const uint8_t* p, size_t n) {
    std::string s;
    char buf[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", p[i]);
        s += buf;
    }
    return s;
}

// Zero-padded to four digits, so a CRC of 0 prints as "0000", which matches the empty-input
// vectors.
std::string Hex16(uint16_t v) {
    char buf[5];
    std::snprintf(buf, sizeof buf, "%04X", v);
    return buf;
}

// Zero-padded to eight digits, the same way as Hex16, so small values such as GHash's "00002286"
// keep their leading zeros.
std::string Hex32(uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

// Init is called before any Update. Final returns the 16-bit value itself rather than filling a
// buffer, which is why Hex16 formats it.
template <typename Crc>
std::string RunCrc16(const std::string& in, size_t piece) {
    Crc c;
    c.Init();
    FeedInput(in, piece, [&](const uint8_t* p, uint32_t n) { c.Update(p, n); });
    return Hex16(c.Final());
}

template <typename Crc>
std::string RunCrc32(const std::string& in, size_t piece) {
    Crc c;
    c.Init();
    FeedInput(in, piece, [&](const uint8_t* p, uint32_t n) { c.Update(p, n); });
    return Hex32(c.Final());
}

// The CGHash is used as constructed, with no Init call. Kind is passed straight to Text. The
// buffer is zero-filled first, so if Text writes nothing the runner returns an empty string.
template <int Kind>
std::string RunGHash(const std::string& in, size_t piece) {
    CGHash g;
    FeedInput(in, piece, [&](const uint8_t* p, uint32_t n) { g.Update(p, n); });
    char text[9] = {};
    g.Text(Kind, text);
    return text;
}

// N is the digest length in bytes. Final fills exactly N bytes of out, and Hex prints all of them.
template <typename Hash, size_t N>
std::string RunDigest(const std::string& in, size_t piece) {
    Hash h;
    h.Init();
    FeedInput(in, piece, [&](const uint8_t* p, uint32_t n) { h.Update(p, n); });
    uint8_t out[N];
    h.Final(out);
    return Hex(out, N);
}

// One class serves both lengths. An N of 48 selects Init384, and Final is told how many bytes to
// write. out is 64 bytes, so either length fits.
template <int N>
std::string RunSha512(const std::string& in, size_t piece) {
    CSHA512 h;
    if (N == 48)
        h.Init384();
    else
        h.Init();
    FeedInput(in, piece, [&](const uint8_t* p, uint32_t n) { h.Update(p, n); });
    uint8_t out[64];
    h.Final(out, N);
    return Hex(out, N);
}

// A name as it appears in the vector list, paired with a runner that takes the input and a piece
// size.
struct Algorithm {
    const char* name;
    std::string (*run)(const std::string&, size_t);
};

// The table is a function-local static, built once on the first call and shared by Find and by the
// pieces test. Its first entry doubles as Find's fallback.
const std::vector<Algorithm>& Algorithms() {
    static const std::vector<Algorithm> all = {
        {"CRC16", RunCrc16<CCrc16>},
        {"CRC16CCITT", RunCrc16<CCrc16Ccitt>},
        {"CRC32", RunCrc32<CCrc32>},
        {"FCS16", RunCrc16<CFcs16>},
        {"FCS32", RunCrc32<CFcs32>},
        {"GHASH32-3", RunGHash<3>},
        {"GHASH32-5", RunGHash<5>},
        {"GOSTHASH", RunDigest<CGOSTHash, 32>},
        {"HAVAL5-256", RunDigest<CHaval, 32>},
        {"MD2", RunDigest<CMD2, 16>},
        {"MD4", RunDigest<CMD4, 16>},
        {"MD5", RunDigest<CMD5, 16>},
        {"SHA1", RunDigest<CSHA1, 20>},
        {"SHA256", RunDigest<CSHA256, 32>},
        {"SHA384", RunSha512<48>},
        {"SHA512", RunSha512<64>},
        {"TIGER", RunDigest<CTiger, 24>},
    };
    return all;
}

// An unknown name records a test failure but still returns the first entry. The caller can then
// run and report without handling a missing result.
const Algorithm& Find(const std::string& name) {
    for (const auto& a : Algorithms())
        if (name == a.name) return a;
    ADD_FAILURE() << "no algorithm " << name;
    return Algorithms()[0];
}

// 56 bytes, which is 448 bits. kFips896 is 112 bytes, which is 896 bits.
const std::string kFips448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string kFips896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
const std::string kAlpha = "abcdefghijklmnopqrstuvwxyz";
const std::string kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
const std::string kNum80 =
    "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
const std::string kFox = "The quick brown fox jumps over the lazy dog";

// algorithm must match a name in Algorithms(), or Find reports a failure. expected is uppercase
// hex of the full result.
struct Vector {
    const char* algorithm;
    std::string input;
    const char* expected;
};

// Values of this system for "", "abc" and "123456789", and the published test
// vectors of each standard.
const std::vector<Vector> kVectors = {
    {"CRC16", "", "0000"},
    {"CRC16", "abc", "A8B6"},
    {"CRC16", "123456789", "B4C8"},
    {"CRC16CCITT", "", "0000"},
    {"CRC16CCITT", "abc", "AEB5"},
    {"CRC16CCITT", "123456789", "D64E"},
    {"CRC32", "", "00000000"},
    {"CRC32", "abc", "352441C2"},
    {"CRC32", "123456789", "CBF43926"},
    {"FCS16", "", "0000"},
    {"FCS16", "abc", "9E25"},
    {"FCS16", "123456789", "906E"},
    {"FCS32", "", "00000000"},
    {"FCS32", "abc", "352441C2"},
    {"FCS32", "123456789", "CBF43926"},
    {"GHASH32-3", "", "00000000"},
    {"GHASH32-3", "abc", "00002286"},
    {"GHASH32-3", "123456789", "8DCCB81D"},
    {"GHASH32-5", "", "00000000"},
    {"GHASH32-5", "abc", "0001A9A6"},
    {"GHASH32-5", "123456789", "43B130DD"},

    {"GOSTHASH", "", "CE85B99CC46752FFFEE35CAB9A7B0278ABB4C2D2055CFF685AF4912C49490F8D"},
    {"GOSTHASH", "a", "D42C539E367C66E9C88A801F6649349C21871B4344C6A573F849FDCE62F314DD"},
    {"GOSTHASH", "abc", "F3134348C44FB1B2A277729E2285EBB5CB5E0F29C975BC753B70497C06A4D51D"},
    {"GOSTHASH", "message digest", "AD4434ECB18F2C99B60CBE59EC3D2469582B65273F48DE72DB2FDE16A4889A4D"},
    {"GOSTHASH", kFox, "77B7FA410C9AC58A25F49BCA7D0468C9296529315EACA76BD1A10F376D1F4294"},
    {"GOSTHASH", "This is message, length=32 bytes",
     "B1C466D37519B82E8319819FF32595E047A28CB6F83EFF1C6916A815A637FFFA"},
    {"GOSTHASH", "Suppose the original message has length = 50 bytes",
     "471ABA57A60A770D3A76130635C1FBEA4EF14DE51F78B4AE57DD893B62F55208"},
    {"GOSTHASH", std::string(128, 'U'), "53A3A3ED25180CEF0C1D85A074273E551C25660A87062A52D926A9E8FE5733A4"},

    {"HAVAL5-256", "", "BE417BB4DD5CFB76C7126F4F8EEB1553A449039307B1A3CD451DBFDC0FBBE330"},
    {"HAVAL5-256", "a", "DE8FD5EE72A5E4265AF0A756F4E1A1F65C9B2B2F47CF17ECF0D1B88679A3E22F"},
    {"HAVAL5-256", "abc", "976CD6254C337969E5913B158392A2921AF16FCA51F5601D486E0A9DE01156E7"},
    {"HAVAL5-256", kFox, "B89C551CDFE2E06DBD4CEA2BE1BC7D557416C58EBB4D07CBC94E49F710C55BE4"},

    {"MD2", "", "8350E5A3E24C153DF2275C9F80692773"},
    {"MD2", "a", "32EC01EC4A6DAC72C0AB96FB34C0B5D1"},
    {"MD2", "abc", "DA853B0D3F88D99B30283A69E6DED6BB"},
    {"MD2", "message digest", "AB4F496BFB2A530B219FF33031FE06B0"},
    {"MD2", kAlpha, "4E8DDFF3650292AB5A4108C3AA47940B"},
    {"MD2", kAlnum, "DA33DEF2A42DF13975352846C30338CD"},
    {"MD2", kNum80, "D5976F79D83D3A0DC9806C3C66F3EFD8"},

    {"MD4", "", "31D6CFE0D16AE931B73C59D7E0C089C0"},
    {"MD4", "a", "BDE52CB31DE33E46245E05FBDBD6FB24"},
    {"MD4", "abc", "A448017AAF21D8525FC10AE87AA6729D"},
    {"MD4", "message digest", "D9130A8164549FE818874806E1C7014B"},
    {"MD4", kAlpha, "D79E1C308AA5BBCDEEA8ED63DF412DA9"},
    {"MD4", kAlnum, "043F8582F241DB351CE627E153E7F0E4"},
    {"MD4", kNum80, "E33B4DDC9C38F2199C3E7B164FCC0536"},

    {"MD5", "", "D41D8CD98F00B204E9800998ECF8427E"},
    {"MD5", "a", "0CC175B9C0F1B6A831C399E269772661"},
    {"MD5", "abc", "900150983CD24FB0D6963F7D28E17F72"},
    {"MD5", "123456789", "25F9E794323B453885F5181F1B624D0B"},
    {"MD5", "message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
    {"MD5", kAlpha, "C3FCD3D76192E4007DFB496CCA67E13B"},
    {"MD5", kAlnum, "D174AB98D277D9F5A5611C2C9F419D9F"},
    {"MD5", kNum80, "57EDF4A22BE3C955AC49DA2E2107B67A"},

    {"SHA1", "", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
    {"SHA1", "abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
    {"SHA1", "123456789", "F7C3BC1D808E04732ADF679965CCC34CA7AE3441"},
    {"SHA1", kFips448, "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
    {"SHA1", std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},

    {"SHA256", "", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
    {"SHA256", "abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
    {"SHA256", "123456789", "15E2B0D3C33891EBB0F1EF609EC419420C20E320CE94C65FBC8C3312448EB225"},
    {"SHA256", kFips448, "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
    {"SHA256", std::string(1000000, 'a'), "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0"},

    {"SHA384", "",
     "38B060A751AC96384CD9327EB1B1E36A21FDB71114BE07434C0CC7BF63F6E1DA274EDEBFE76F65FBD51AD2F14898B95B"},
    {"SHA384", "abc",
     "CB00753F45A35E8BB5A03D699AC65007272C32AB0EDED1631A8B605A43FF5BED8086072BA1E7CC2358BAECA134C825A7"},
    {"SHA384", "123456789",
     "EB455D56D2C1A69DE64E832011F3393D45F3FA31D6842F21AF92D2FE469C499DA5E3179847334A18479C8D1DEDEA1BE3"},
    {"SHA384", kFips896,
     "09330C33F71147E83D192FC782CD1B4753111B173B3B05D22FA08086E3B0F712FCC7C71A557E2DB966C3E9FA91746039"},

    {"SHA512", "",
     "CF83E1357EEFB8BDF1542850D66D8007D620E4050B5715DC83F4A921D36CE9CE47D0D13C5D85F2B0FF8318D2877EEC2F63B931BD47417A"
     "81A538327AF927DA3E"},
    {"SHA512", "abc",
     "DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A2192992A274FC1A836BA3C23A3FEEBBD454D4423643CE8"
     "0E2A9AC94FA54CA49F"},
    {"SHA512", "123456789",
     "D9E6762DD1C8EAF6D61B3C6192FC408D4D6D5F1176D0C29169BC24E71C3F274AD27FCD5811B313D681F7E55EC02D73D499C95455B6B5BB"
     "503ACF574FBA8FFE85"},
    {"SHA512", kFips896,
     "8E959B75DAE313DA8CF4F72814FC143F8F7779C6EB9F7FA17299AEADB6889018501D289E4900F7E4331B99DEC4B5433AC7D329EEB6DD26"
     "545E96E55B874BE909"},

    {"TIGER", "", "3293AC630C13F0245F92BBB1766E16167A4E58492DDE73F3"},
    {"TIGER", "abc", "2AAB1484E8C158F2BFB8C5FF41B57A525129131C957B5F93"},
    {"TIGER", "Tiger", "DD00230799F5009FEC6DEBC838BB6A27DF2B9D6F110C7937"},
    {"TIGER", kFips448, "0F7BF9A19B9C58F2B7610DF7E84F0AC3A71C631E7B53F78E"},
    {"TIGER", kAlnum, "8DCEA680A17583EE502BA38A3C368651890FFBCCDC49A8CC"},
    {"TIGER", kFox, "6D12A41E72E644F017B6F0E2F7B44C6285F06DD5D2C5B075"},
};

// Every vector is run with piece 0, meaning one Update. In the failure message, inputs over 40
// bytes are cut to 20 characters plus "...". This keeps the million-'a' input out of the output
// while its size is still shown.
TEST(ChecksumAlgorithms, KnownValues) {
    for (const auto& v : kVectors) {
        const std::string shown = v.input.size() > 40 ? v.input.substr(0, 20) + "..." : v.input;
        EXPECT_EQ(Find(v.algorithm).run(v.input, 0), v.expected) << v.algorithm << " of \"" << shown << "\" ("
                                                                  << v.input.size() << " bytes)";
    }
}

// Lengths around every block size and padding border (16, 32, 64, 128 bytes;
// MD/SHA/Tiger spill at 56..63, SHA-512 at 112..127, HAVAL at 118..127).
TEST(ChecksumAlgorithms, PiecesGiveTheValueOfOneUpdate) {
    // Fills the data with a fixed linear congruential sequence, keeping bits from the high part of
    // the state. Each run therefore tests the same bytes without depending on a random source.
    std::string data(1100, '\0');
    uint32_t x = 12345;
    for (auto& c : data) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 23);
    }
    // The lengths run from 0 up to 1100, which is the whole of data. Each one is cut from the
    // start of the same sequence.
    const size_t lengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 55, 56, 63, 64, 65, 111, 112, 117, 118, 127, 128, 129, 1100};
    const size_t pieces[] = {1, 63, 64, 65, 127, 128, 129};
    for (const auto& a : Algorithms()) {
        for (size_t len : lengths) {
            const std::string in = data.substr(0, len);
            const std::string whole = a.run(in, 0);
            // A piece larger than the input leads to a single call, so for short lengths some
            // cases repeat the whole-input run. Pieces of 1 give one Update per byte.
            for (size_t piece : pieces)
                EXPECT_EQ(a.run(in, piece), whole) << a.name << ", " << len << " bytes in pieces of " << piece;
        }
    }
}

// Neither object gets an Init call, so both start from whatever state construction leaves. b
// receives zero-length updates before, between and after its real bytes, one of them with a null
// pointer. It must still end up equal to a, which got "abc" in a single update.
TEST(ChecksumAlgorithms, EmptyUpdatesChangeNothing) {
    CMD5 a, b;
    const uint8_t abc[] = {'a', 'b', 'c'};
    a.Update(abc, 3);
    b.Update(nullptr, 0);
    b.Update(abc, 1);
    b.Update(abc + 1, 0);
    b.Update(abc + 1, 2);
    b.Update(nullptr, 0);
    uint8_t da[16], db[16];
    a.Final(da);
    b.Final(db);
    EXPECT_EQ(Hex(da, 16), Hex(db, 16));
}

// Text with kind 4 must leave the buffer exactly as it was. Kinds 5 and 3 must then give the "abc"
// values from the vector list. The same object answers both kinds in turn, so asking for text does
// not disturb the state that later kinds read.
TEST(ChecksumAlgorithms, GHashTextOfOtherKindsLeavesTheBufferAlone) {
    CGHash g;
    const uint8_t abc[] = {'a', 'b', 'c'};
    g.Update(abc, 3);
    char buf[9] = "xxxxxxxx";
    g.Text(4, buf);
    EXPECT_STREQ(buf, "xxxxxxxx");
    g.Text(5, buf);
    EXPECT_STREQ(buf, "0001A9A6");
    g.Text(3, buf);
    EXPECT_STREQ(buf, "00002286");
}

}  // namespace
