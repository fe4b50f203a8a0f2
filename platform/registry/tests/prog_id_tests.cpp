#include "platform/prog_id.h"
#include "registry_fixture.h"

namespace registry_tests {
namespace {

TEST_F(Registry, ProgIdsNameTheClassTheirKeyHolds)
{
    // HKEY_CLASSES_ROOT is SOFTWARE\Classes, so Make() reaches it.
    HKEY const gate = Make(L"Classes\\HalcyraGate.ZemGate\\CLSID");
    Set(gate, nullptr, REG_SZ, Text(L"{0FA0FDA9-C5D2-431E-8E15-DC4A117A4D23}"));
    HKEY const unterminated = Make(L"Classes\\Bare.Text\\CLSID");
    Set(unterminated, nullptr, REG_SZ, Text(L"{0fa0fda9-c5d2-431e-8e15-dc4a117a4d23}", false));
    HKEY const wrongType = Make(L"Classes\\Wrong.Type\\CLSID");
    Set(wrongType, nullptr, REG_BINARY, Text(L"{0FA0FDA9-C5D2-431E-8E15-DC4A117A4D23}"));
    HKEY const notAGuid = Make(L"Classes\\Not.AGuid\\CLSID");
    Set(notAGuid, nullptr, REG_SZ, Text(L"HalcyraGate"));
    Make(L"Classes\\No.Class");

    constexpr CLSID kGate{0x0FA0FDA9, 0xC5D2, 0x431E, {0x8E, 0x15, 0xDC, 0x4A, 0x11, 0x7A, 0x4D, 0x23}};
    struct Case {
        wchar_t const* progId;
        HRESULT expected;
    };
    for (Case const& c : {Case{L"HalcyraGate.ZemGate", S_OK}, Case{L"halcyragate.zemgate", S_OK},
                          Case{L"Bare.Text", S_OK}, Case{L"Wrong.Type", CO_E_CLASSSTRING},
                          Case{L"Not.AGuid", CO_E_CLASSSTRING}, Case{L"No.Class", CO_E_CLASSSTRING},
                          Case{L"Never.Registered", CO_E_CLASSSTRING}, Case{L"", CO_E_CLASSSTRING}}) {
        CLSID clsid = kGate;
        EXPECT_EQ(CLSIDFromProgID(c.progId, &clsid), c.expected) << static_cast<void const*>(c.progId);
        EXPECT_EQ(clsid, c.expected == S_OK ? kGate : GUID_NULL);
    }
    CLSID clsid;
    EXPECT_EQ(CLSIDFromProgID(nullptr, &clsid), E_INVALIDARG);
    EXPECT_EQ(CLSIDFromProgID(L"HalcyraGate.ZemGate", nullptr), E_INVALIDARG);
}

} // namespace
} // namespace registry_tests
