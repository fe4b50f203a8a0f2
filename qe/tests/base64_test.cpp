#include "qe/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ko/exceptions.h"
#include "python_base64.h"
#include "python_run.h"
#include "qe/guard.h"
#include "qe/sax_value.h"

namespace {

TEST(Base64, AlphabetIsTheStandardOne)
{
    EXPECT_EQ(qe::base64::Alphabet(), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
}

// Python starts slowly here, so one test asks it once for every block.
TEST(Base64, BothEncodersAndTheLenientDecoderAgreeWithPython)
{
    auto const python = qe_test::PythonBase64(200);
    for (auto const& [n, texts] : python) {
        auto const block = qe_test::Block(n);
        EXPECT_EQ(qe::base64::Encode(block), texts.plain) << n << " bytes";
        EXPECT_EQ(qe::base64::Encode(block.data(), block.size()), texts.plain) << n << " bytes";

        // The SAX value's form: Python breaks after every line, the last one
        // too; the platform's encoder only after lines of whole groups.
        std::wstring const text = static_cast<wchar_t const*>(qe::CSaxValue(block.data(), n));
        std::string expected;
        for (char c : texts.broken) {
            if (c == '\n')
                expected += '\r';
            expected += c;
        }
        if (!(n > 0 && n % 57 == 0) && expected.size() >= 2)
            expected.resize(expected.size() - 2);
        EXPECT_EQ(text, qe_test::Widen(expected)) << n << " bytes";

        // Back through the lenient decoder, from this text and from Python's.
        for (std::wstring const& encoded : {text, qe_test::Widen(texts.broken), qe_test::Widen(texts.plain)}) {
            qe::CSaxValue value;
            value = encoded;
            std::vector<unsigned char> decoded(block.size() + 1, 0xEE);
            int length = static_cast<int>(decoded.size());
            ASSERT_TRUE(value.GetRawData(decoded.data(), &length)) << n << " bytes";
            ASSERT_EQ(length, n);
            decoded.resize(static_cast<std::size_t>(length));
            EXPECT_EQ(decoded, block) << n << " bytes";
        }
    }
}

TEST(Base64, NullDataGivesTheEmptyText) { EXPECT_EQ(qe::base64::Encode(nullptr, 5), ""); }

using Bytes = std::vector<unsigned char>;

Bytes BytesOf(std::string const& text) { return Bytes(text.begin(), text.end()); }

std::string Chars(Bytes const& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Blocks of every size from 0 to 300 bytes with random contents, the same in every run.
std::vector<Bytes> RandomBlocks()
{
    std::mt19937 random(20240613);
    std::vector<Bytes> blocks;
    for (int n = 0; n <= 300; ++n) {
        Bytes block(static_cast<std::size_t>(n));
        for (unsigned char& b : block)
            b = static_cast<unsigned char>(random() & 0xFF);
        blocks.push_back(block);
    }
    return blocks;
}

TEST(Base64, RandomBlocksGoBothWaysWithPython)
{
    std::vector<Bytes> const blocks = RandomBlocks();
    std::string input;
    for (Bytes const& block : blocks) {
        std::string const ours = qe::base64::Encode(block);
        input += "x" + qe_test::Hex(Chars(block)) + " x" + ours + "\n";
    }
    // Python reads our texts strictly and writes its own for the same bytes.
    std::string const output = qe_test::RunPython(R"PY(
import base64
for line in open("input"):
    block, ours = (field[1:] for field in line.split())
    data = bytes.fromhex(block)
    back = base64.b64decode(ours, validate=True)
    print("x" + base64.b64encode(data).decode(), "same" if back == data else "differs")
)PY",
                                                  input);
    std::istringstream lines(output);
    std::size_t checked = 0;
    for (std::string theirs, verdict; lines >> theirs >> verdict; ++checked) {
        ASSERT_LT(checked, blocks.size());
        Bytes const& block = blocks[checked];
        theirs.erase(0, 1);
        EXPECT_EQ(verdict, "same") << block.size() << " bytes: Python reads our text otherwise";
        EXPECT_EQ(qe::base64::Encode(block), theirs) << block.size() << " bytes";
        EXPECT_EQ(qe::base64::Decode(theirs), block) << block.size() << " bytes";
    }
    EXPECT_EQ(checked, blocks.size());
}

// Characters outside the alphabet put between the characters of valid texts:
// Python's lenient reading drops them, and so must ours.
TEST(Base64, LenientDecoderDropsWhatPythonDrops)
{
    struct Insertion {
        char const* name;
        std::string junk;
        std::size_t every; // characters of the text between insertions
    } const insertions[] = {
        {"CR LF after 76", "\r\n", 76},
        {"CR LF after each character", "\r\n", 1},
        {"hyphen", "-", 3},
        {"underscore", "_", 1},
        {"asterisk", "*", 5},
        {"byte 0x80", "\x80", 2},
        {"byte 0xC1 (A with the high bit)", "\xC1", 1},
        {"byte 0xFF", "\xFF", 7},
        {"UTF-8 e acute", "\xC3\xA9", 4},
        {"space and tab", " \t", 3},
        {"zero byte", std::string(1, '\0'), 2},
        {"everything", std::string("\r\n-_*\x80\xFF \t\0\x7F~.,:", 15), 1},
    };
    std::vector<Bytes> const all = RandomBlocks();
    std::vector<Bytes> blocks = {all[1], all[2], all[3], all[4], all[57], all[58], all[100], all[300]};
    // One of many buffers' worth of bytes.
    Bytes large(10000);
    std::mt19937 random(7);
    for (unsigned char& b : large)
        b = static_cast<unsigned char>(random() & 0xFF);
    blocks.push_back(large);

    struct Case {
        std::string name;
        std::string text;
        Bytes block;
    };
    std::vector<Case> cases;
    std::string input;
    for (Insertion const& insertion : insertions) {
        for (Bytes const& block : blocks) {
            std::string const plain = qe::base64::Encode(block);
            std::string text = insertion.junk; // before the first character too
            for (std::size_t i = 0; i < plain.size(); ++i) {
                text += plain[i];
                if ((i + 1) % insertion.every == 0)
                    text += insertion.junk;
            }
            cases.push_back({std::string(insertion.name) + ", " + std::to_string(block.size()) + " bytes", text, block});
            input += "x" + qe_test::Hex(text) + "\n";
        }
    }
    std::string const output = qe_test::RunPython(R"PY(
import base64
for line in open("input"):
    print("x" + base64.b64decode(bytes.fromhex(line.strip()[1:]), validate=False).hex())
)PY",
                                                  input);
    std::istringstream lines(output);
    std::size_t checked = 0;
    for (std::string theirs; lines >> theirs; ++checked) {
        ASSERT_LT(checked, cases.size());
        Case const& c = cases[checked];
        Bytes const python = BytesOf(qe_test::Unhex(theirs.substr(1)));
        EXPECT_EQ(python, c.block) << c.name << ": Python reads the text otherwise";
        EXPECT_EQ(qe::base64::Decode(c.text), c.block) << c.name;
    }
    EXPECT_EQ(checked, cases.size());
}

// Where the platform's decoder is more lenient than any library: a text
// without padding, a dangling character, text after the first "=".
TEST(Base64, LenientDecoderRules)
{
    struct Case {
        char const* name;
        std::string text;
        std::string bytes;
    } const cases[] = {
        {"empty", "", ""},
        {"nothing in the alphabet", "-_*@ \r\n\x80\xFF", ""},
        {"a single character", "Q", ""},
        {"two characters give one byte", "QQ", "A"},
        {"three characters give two bytes", "QUI", "AB"},
        {"a line break inside a group", "QU\r\nJD", "ABC"},
        {"junk inside a group", "Q-U_J*D", "ABC"},
        {"a dangling character is dropped", "QUJDR", "ABC"},
        {"an unpadded group of two", "QUJDRA", "ABCD"},
        {"an unpadded group of three", "QUJDREU", "ABCDE"},
        {"the first = ends the text", "QQ==QUJD", "A"},
        {"a single = ends it too", "QQ=QUJD", "A"},
        {"= before everything", "=QUJD", ""},
        {"= inside a group", "QUJ=D", "AB"},
        {"= after whole groups", "QUJD=QUJD", "ABC"},
        {"padding not needed", "QUJD==", "ABC"},
        {"junk after the padding", "QUI=\r\n", "AB"},
        {"bits of an incomplete group are dropped", "QR==", "A"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(Chars(qe::base64::Decode(c.text)), c.bytes) << c.name;
    EXPECT_EQ(qe::base64::DecodeGetRequiredLength(0), 0u);
    EXPECT_EQ(qe::base64::DecodeGetRequiredLength(1), 1u);
    EXPECT_EQ(qe::base64::DecodeGetRequiredLength(0xFFFFFFFFFFull), 0xFFFFFFFFFFull);
}

TEST(Base64, RequiredLengthOfTheLineBrokenForm)
{
    struct Case {
        std::uint64_t length;
        std::uint64_t characters;
    } const cases[] = {
        {0, 2}, {1, 6}, {2, 6}, {3, 6}, {4, 10}, {56, 80}, {57, 80}, {58, 84}, {100, 140}, {114, 158},
        {536870911, 734665460},
    };
    for (Case const& c : cases)
        EXPECT_EQ(qe::base64::EncodeGetRequiredLength(c.length), c.characters) << c.length;

    // Never less than the text with its line breaks, as the SAX value writes it.
    for (int n = 0; n <= 1000; ++n) {
        Bytes const block(static_cast<std::size_t>(n), 0x5A);
        std::wstring const broken = static_cast<wchar_t const*>(qe::CSaxValue(block.data(), n));
        ASSERT_GE(qe::base64::EncodeGetRequiredLength(static_cast<std::uint64_t>(n)), broken.size()) << n;
        ASSERT_GE(qe::base64::EncodeGetRequiredLength(static_cast<std::uint64_t>(n)), qe::base64::Encode(block).size());
    }
}

TEST(Base64, LengthsOfHalfAGibibyteAndMoreAreRefused)
{
    unsigned char const one = 0x41;
    std::vector<std::pair<char const*, std::function<void()>>> const calls = {
        {"536870912", [] { qe::base64::EncodeGetRequiredLength(536870912); }},
        // Four times these wraps round to small numbers in 64 bits.
        {"2^62", [] { qe::base64::EncodeGetRequiredLength(std::uint64_t{1} << 62); }},
        {"2^62 + 1", [] { qe::base64::EncodeGetRequiredLength((std::uint64_t{1} << 62) + 1); }},
        {"2^63", [] { qe::base64::EncodeGetRequiredLength(std::uint64_t{1} << 63); }},
        {"2^64 - 1", [] { qe::base64::EncodeGetRequiredLength(~std::uint64_t{0}); }},
        // Refused before a byte is read or anything allocated: the block is one byte.
        {"Encode of 536870912", [&one] { qe::base64::Encode(&one, 536870912); }},
        {"Encode of 2^62", [&one] { qe::base64::Encode(&one, std::uint64_t{1} << 62); }},
        {"Encode without data", [] { qe::base64::Encode(nullptr, 536870912); }},
    };
    for (auto const& [name, call] : calls) {
        try {
            call();
            ADD_FAILURE() << name << " was not refused";
        } catch (qe::Guard::CArgumentOutOfRangeException const& e) {
            EXPECT_EQ(e.get_value("TypeName").as_string(), "ArgumentOutOfRangeException") << name;
            EXPECT_EQ(e.get_value("ArgumentName").as_wstring(), L"sourceLength4") << name;
            EXPECT_EQ(e.get_value("Range").as_wstring(), L"std::numeric_limits<int>::max()") << name;
            EXPECT_EQ(e.get_value("SourceFunction").as_string(), "qe::base64::EncodeGetRequiredLength") << name;
        }
    }
}

} // namespace
