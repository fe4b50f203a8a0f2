#include "qe/secure_buf_plain_copy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "ko/exceptions.h"

namespace {

using qe::SecureBufPlainCopy;
using CharBuf = qe::SecureBuf<char>;

std::string Letters(std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text.push_back(static_cast<char>('a' + i % 26));
    return text;
}

// The system error code that opening the secret raises, or -1.
int CodeOfOpening(CharBuf const& secret)
{
    try {
        SecureBufPlainCopy const copy(secret);
    } catch (ESystemException const& e) {
        return e.get_value("Code").as_int();
    }
    return -1;
}

TEST(SecureBufPlainCopy, OpensSecretsThatFitItsBuffer)
{
    // Protected blocks of 16, 32, 528 bytes: all within the 530 of the copy.
    for (std::size_t const length : {std::size_t{1}, std::size_t{16}, std::size_t{30}, std::size_t{526}}) {
        std::string text = Letters(length);
        std::string const expected = text;
        CharBuf const secret(text);
        SecureBufPlainCopy const copy(secret);
        ASSERT_EQ(copy.Length(), length);
        EXPECT_EQ(std::string(copy.Data(), copy.Length()), expected);
        EXPECT_EQ(copy.Data()[length], '\0');
        // The secret stays protected and opens again.
        EXPECT_EQ(std::string(SecureBufPlainCopy(secret).Data()), expected);
    }
}

TEST(SecureBufPlainCopy, EmptySecretGivesAZeroedBuffer)
{
    SecureBufPlainCopy const copy{CharBuf()};
    EXPECT_EQ(copy.Length(), 0u);
    std::vector<char> const zeros(SecureBufPlainCopy::kBufferBytes, '\0');
    EXPECT_EQ(std::memcmp(copy.Data(), zeros.data(), zeros.size()), 0);
}

TEST(SecureBufPlainCopy, RefusesWhatItCannotOpen)
{
    // 527 characters take a block of 544 bytes.
    std::string longer = Letters(527);
    CharBuf const tooLong(longer);
    EXPECT_EQ(CodeOfOpening(tooLong), 122); // ERROR_INSUFFICIENT_BUFFER

    // A block that no longer is what this process protected.
    std::string text = "password";
    CharBuf damaged(text);
    auto& blob = const_cast<std::vector<unsigned char>&>(damaged.ProtectedBlob());
    blob[3] ^= 0x01;
    EXPECT_EQ(CodeOfOpening(damaged), 13); // ERROR_INVALID_DATA
    blob[3] ^= 0x01;
    EXPECT_EQ(std::string(SecureBufPlainCopy(damaged).Data()), "password");
}

TEST(SecureBufPlainCopy, WipesAllItsBytesWhenItGoes)
{
    std::string text = Letters(526);
    CharBuf const secret(text);
    alignas(SecureBufPlainCopy) unsigned char storage[sizeof(SecureBufPlainCopy)];
    auto* const copy = new (storage) SecureBufPlainCopy(secret);
    ASSERT_EQ(copy->Data()[525], 'f');
    ASSERT_EQ(static_cast<void const*>(copy->Data()), static_cast<void const*>(storage));
    copy->~SecureBufPlainCopy();
    for (std::size_t i = 0; i < SecureBufPlainCopy::kBufferBytes; ++i)
        ASSERT_EQ(storage[i], 0) << i;
}

} // namespace
