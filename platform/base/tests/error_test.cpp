#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <thread>

#include "platform/com.h"
#include "platform/error_text.h"
#include "platform/errors.h"
#include "platform/last_error.h"

namespace {

TEST(LastError, PerThreadAndMappedFromErrno)
{
    SetLastError(5);
    std::thread([] {
        EXPECT_EQ(GetLastError(), 0u);
        SetLastError(87);
    }).join();
    EXPECT_EQ(GetLastError(), 5u);

    struct Case {
        int err;
        DWORD code;
    };
    Case const cases[] = {{ENOENT, 2}, {EACCES, 5}, {ENOMEM, 8}, {EEXIST, 183}, {EINVAL, 87},
                          {ENOSPC, 112}, {ENOTEMPTY, 145}, {EBADF, 6}, {ETIMEDOUT, 1460}, {EIO, 31}};
    for (auto const& c : cases)
        EXPECT_EQ(platform::Win32FromErrno(c.err), c.code) << c.err;
    EXPECT_EQ(platform::SetLastErrorFromErrno(ENOENT), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(ErrorText, Win32AndHresultTexts)
{
    EXPECT_EQ(platform::SystemMessageText(5).value(), L"Access is denied.\r\n");
    EXPECT_EQ(platform::SystemMessageText(5, platform::MessageWidth::Unbroken).value(), L"Access is denied. ");
    EXPECT_EQ(platform::SystemMessageText(0x80004005u).value(), L"Unspecified error\r\n");
    // An HRESULT of the Win32 facility speaks with its Win32 code's text.
    EXPECT_EQ(platform::SystemMessageText(0x80070057u).value(), L"The parameter is incorrect.\r\n");
    EXPECT_FALSE(platform::SystemMessageText(0xE6210001u).has_value());
    EXPECT_FALSE(platform::SystemMessageText(4242).has_value());
}

TEST(Com, ErrorInfoAndComError)
{
    IErrorInfo* info = platform::CreateErrorInfoObject(L"disk on fire", L"Tester");
    ASSERT_EQ(SetErrorInfo(0, info), S_OK);
    info->Release();
    IErrorInfo* taken = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &taken), S_OK);
    EXPECT_EQ(GetErrorInfo(0, &info), S_FALSE); // handed over once

    _com_error error(E_FAIL, taken); // takes the reference
    EXPECT_EQ(error.Error(), E_FAIL);
    EXPECT_EQ(error.Description().wstr(), L"disk on fire");
    EXPECT_EQ(error.Source().wstr(), L"Tester");
    EXPECT_EQ(error.ErrorMessage(), L"Unspecified error");
    // Codes without a system text: the IDispatch range by its number, others in bare hexadecimal.
    std::pair<std::uint32_t, wchar_t const*> const untexted[] = {
        {0xE6210002u, L"Unknown error 0xE6210002"}, {0x80040E14u, L"IDispatch error #3092"},
        {0x80040200u, L"IDispatch error #0"},       {0x8004FFFFu, L"IDispatch error #65023"},
        {0x800401FFu, L"Unknown error 0x800401FF"}, {0x80050000u, L"Unknown error 0x80050000"},
        {0x00041234u, L"Unknown error 0x41234"}};
    for (auto const& [code, text] : untexted)
        EXPECT_EQ(_com_error(static_cast<HRESULT>(code)).ErrorMessage(), text) << std::hex << code;
    _com_error copy = error;
    EXPECT_EQ(copy.Description().wstr(), L"disk on fire");

    EXPECT_THROW(_com_issue_error(E_INVALIDARG), _com_error);
}

TEST(Com, ApartmentsPerThread)
{
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(CoInitialize(nullptr), RPC_E_CHANGED_MODE);
    std::thread([] { EXPECT_EQ(CoInitialize(nullptr), S_OK); CoUninitialize(); }).join();
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
}

} // namespace
