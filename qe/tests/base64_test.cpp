#include "qe/base64.h"

#include <gtest/gtest.h>

#include "python_base64.h"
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

} // namespace
