// Named objects keep the descriptor they were made with, and opens are
// checked against it for the token in force on the calling thread.

#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/access_rights.h"
#include "platform/access_token.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/scoped_machine_root.h"
#include "platform/security_descriptor.h"
#include "platform/account_store.h"
#include "platform/sync.h"

namespace {

// Acts as an ordinary account (no Administrators, no SYSTEM) while it lives.
class OrdinaryCaller {
public:
    OrdinaryCaller()
    {
        std::vector<BYTE> user = platform::SidFromString(L"S-1-5-21-1-2-3-1107");
        HANDLE const token = platform::CreateAccountToken(user.data());
        EXPECT_NE(token, nullptr);
        EXPECT_TRUE(ImpersonateLoggedOnUser(token));
        CloseHandle(token);
    }
    ~OrdinaryCaller() { RevertToSelf(); }
    OrdinaryCaller(OrdinaryCaller const&) = delete;
    OrdinaryCaller& operator=(OrdinaryCaller const&) = delete;
};

TEST(NamedObjectSecurity, OpensAreCheckedAgainstTheDescriptorOfTheCreation)
{
    platform::ScopedMachineRoot const root;
    struct Case {
        wchar_t const* sddl; // "" for no descriptor
        DWORD access;
        bool ordinary;
        DWORD error;
    } const cases[] = {
        {L"D:(A;;GA;;;SY)(A;;GA;;;BA)", EVENT_ALL_ACCESS, false, ERROR_SUCCESS},
        {L"D:(A;;GA;;;SY)(A;;GA;;;BA)", EVENT_ALL_ACCESS, true, ERROR_ACCESS_DENIED},
        {L"D:(A;;GA;;;SY)(A;;GA;;;BA)", SYNCHRONIZE, true, ERROR_ACCESS_DENIED},
        {L"D:(A;;0x100001;;;WD)(A;;GA;;;BA)", SYNCHRONIZE | EVENT_QUERY_STATE, true, ERROR_SUCCESS},
        {L"D:(A;;0x100001;;;WD)(A;;GA;;;BA)", EVENT_MODIFY_STATE, true, ERROR_ACCESS_DENIED},
        {L"D:", EVENT_ALL_ACCESS, false, ERROR_ACCESS_DENIED},
        {L"D:NO_ACCESS_CONTROL", EVENT_ALL_ACCESS, true, ERROR_SUCCESS},
        {L"", EVENT_ALL_ACCESS, true, ERROR_SUCCESS},
    };
    int n = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << std::string(c.sddl, c.sddl + std::wcslen(c.sddl)) << " ordinary "
                                        << c.ordinary);
        std::wstring const name = L"Global\\VelixSecured" + std::to_wstring(++n);
        std::vector<BYTE> descriptor;
        if (*c.sddl)
            descriptor = platform::SecurityDescriptorFromSddl(c.sddl);
        SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.empty() ? nullptr : descriptor.data(), FALSE};
        HANDLE const made = CreateEventW(&attributes, FALSE, FALSE, name.c_str());
        ASSERT_NE(made, nullptr) << GetLastError();
        {
            std::optional<OrdinaryCaller> caller;
            if (c.ordinary)
                caller.emplace();
            HANDLE const opened = OpenEventW(c.access, FALSE, name.c_str());
            DWORD const error = opened ? ERROR_SUCCESS : GetLastError();
            EXPECT_EQ(error, c.error);
            if (opened)
                CloseHandle(opened);
            if (c.error == ERROR_ACCESS_DENIED) {
                EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, name.c_str()), nullptr)
                    << "a create that finds the object opens it, checked the same way";
                EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
            }
        }
        CloseHandle(made);
    }
}

} // namespace
