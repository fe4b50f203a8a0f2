#include "vtbase/vt_error.h"

#include <gtest/gtest.h>

#include "vtbase/buffer.h"

namespace {

using VtBase::CBuffer;
using VtBase::CVtError;

TEST(VtError, CarriesTheCodeAndThePlaceAsNamedTexts)
{
    try {
        VtBase::ThrowError(5, L"c:\\src\\job.cpp", 42, L"VtBase::CJob::Run");
        FAIL() << "ThrowError returned";
    } catch (CVtError const& error) {
        EXPECT_EQ(error.Code(), 5u);
        std::vector<std::pair<std::wstring, std::wstring>> const expected = {{L"Code", L"5"},
                                                                            {L"SourceFile", L"c:\\src\\job.cpp"},
                                                                            {L"SourceLine", L"42"},
                                                                            {L"SourceFunction", L"VtBase::CJob::Run"}};
        EXPECT_EQ(error.Values(), expected);
        EXPECT_EQ(error.Value(L"SourceLine"), L"42");
        EXPECT_EQ(error.Value(L"Missing"), L"");
        EXPECT_EQ(error.Description(), L"Access is denied.");
        EXPECT_STREQ(error.what(), "VtBase::CVtError 5: Access is denied.");
    }
}

TEST(VtError, CodesWithoutSystemTextHaveNoDescription)
{
    CVtError const error(0x2FFFFFFu, L"f", 1, L"g");
    EXPECT_EQ(error.Description(), L"");
    EXPECT_STREQ(error.what(), "VtBase::CVtError 50331647");
}

TEST(Buffer, ResizeGivesZeroedCharactersAndFreesTheOldOnes)
{
    CBuffer<wchar_t> buffer;
    EXPECT_EQ(buffer.Length(), 0u);
    EXPECT_EQ(buffer.Data(), nullptr);
    buffer.Resize(8);
    ASSERT_NE(buffer.Data(), nullptr);
    EXPECT_EQ(buffer.Length(), 8u);
    for (DWORD i = 0; i < 8; ++i)
        EXPECT_EQ(buffer[i], L'\0');
    buffer[0] = L'x';
    buffer.Resize(3);
    EXPECT_EQ(buffer.Length(), 3u);
    EXPECT_EQ(buffer[0], L'\0');
    buffer.Resize(0);
    EXPECT_EQ(buffer.Length(), 0u);
    EXPECT_EQ(buffer.Data(), nullptr);
    CBuffer<wchar_t> const sized(4);
    EXPECT_EQ(sized.Length(), 4u);
}

} // namespace
