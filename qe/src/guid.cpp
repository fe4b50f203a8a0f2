#include "qe/guid.h"

#include <cstdint>

#include "ko/strings.h"
#include "ko/type_name.h"
#include "ko/xml.h"
#include "platform/catch_all.h"
#include "platform/rpc_uuid.h"
#include "qe/guard.h"
#include "qe/throw_place.h"

namespace qe {

namespace {

// The printable name comes first: the factory is registered under it.
ko::type_name_registration<CGuid> const kGuidName("class qe::CGuid");

GUID NewGuid(char const* function, int line)
{
    UUID uuid{};
    if (UuidCreate(&uuid) != RPC_S_OK)
        Guard::ThrowInvalidOperationException(L"UuidCreate", SourceFileValue(__FILE__), SourceLineValue(line),
                                              SourceFunctionValue(function));
    return uuid;
}

// A node written as an object value names this class in "typeid" beside the
// text; reading its value as it stands would hand the node straight back to
// this class's factory, so the value is read from a copy without the marker.
std::wstring GuidNodeText(xml::pnode const& node)
{
    if (node.get_type() != xml::NODE_ELEMENT || !node.exist_attribute(L"typeid"))
        return node.get_value().as_wstring();
    xml::pnode copy = node.clone(true);
    copy.remove(copy.get_attribute(L"typeid"));
    return copy.get_value().as_wstring();
}

} // namespace

ObjectFactory<CGuid, CGuid> CGuid::_obj_factory;

CGuid::CGuid() : m_guid(GUID_NULL) { CreateFromGuid(NewGuid("qe::CGuid::CGuid", __LINE__)); }

CGuid::CGuid(GUID const& guid) : m_guid(GUID_NULL) { CreateFromGuid(guid); }

CGuid::CGuid(CGuid const& other) : SmartPtrObj(other), xml::xmlobject(other), m_text(other.m_text), m_guid(other.m_guid)
{
}

CGuid::CGuid(std::wstring const& text) : m_guid(GUID_NULL) { CreateFromString(text); }

CGuid::CGuid(std::string const& text) : m_guid(GUID_NULL) { CreateFromString(as_wstring(text, 0)); }

CGuid::CGuid(xml::pnode node) : m_guid(GUID_NULL) { CreateFromString(GuidNodeText(node)); }

CGuid::~CGuid() = default;

CGuid& CGuid::operator=(CGuid const& other)
{
    if (this != &other) {
        m_text = other.m_text;
        m_guid = other.m_guid;
    }
    return *this;
}

void CGuid::CreateFromGuid(GUID const& guid)
{
    // The RPC run time's text (UuidToStringW), written in place: GUIDs are
    // made for every frame's maps, and the run time's copy costs an
    // allocation and a free more each time.
    static wchar_t const digits[] = L"0123456789abcdef";
    std::uint8_t bytes[16];
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<std::uint8_t>(guid.Data1 >> (24 - 8 * i));
    bytes[4] = static_cast<std::uint8_t>(guid.Data2 >> 8);
    bytes[5] = static_cast<std::uint8_t>(guid.Data2);
    bytes[6] = static_cast<std::uint8_t>(guid.Data3 >> 8);
    bytes[7] = static_cast<std::uint8_t>(guid.Data3);
    for (int i = 0; i < 8; ++i)
        bytes[8 + i] = guid.Data4[i];
    wchar_t text[36];
    wchar_t* out = text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            *out++ = L'-';
        *out++ = digits[bytes[i] >> 4];
        *out++ = digits[bytes[i] & 15];
    }
    m_text.assign(text, 36);
    m_guid = guid;
}

void CGuid::CreateFromString(std::wstring const& text)
{
    if (text.empty())
        Guard::ThrowArgumentException(L"guid", QE_THROW_PLACE("qe::CGuid::CreateFromString"));
    UUID uuid{};
    RPC_STATUS status = 0;
    {
        std::wstring copy = text;
        status = UuidFromStringW(copy.data(), &uuid);
    }
    if (status != RPC_S_OK)
        Guard::ThrowInvalidOperationException(L"UuidFromStringW", QE_THROW_PLACE("qe::CGuid::CreateFromString"));
    CreateFromGuid(uuid);
}

SmartPtr<CGuid> CGuid::Generate() { return SmartPtr<CGuid>(new CGuid(NewGuid("qe::CGuid::Generate", __LINE__))); }

SmartPtr<CGuid> CGuid::Create(GUID const& guid) { return SmartPtr<CGuid>(new CGuid(guid)); }

SmartPtr<CGuid> CGuid::Create(std::wstring const& text) { return SmartPtr<CGuid>(new CGuid(text)); }

SmartPtr<CGuid> CGuid::Create(std::string const& text) { return Create(as_wstring(text, 0)); }

SmartPtr<CGuid> CGuid::CreateNullGuid() { return SmartPtr<CGuid>(new CGuid()); }

std::string CGuid::toAnsiString() const { return as_string(m_text, 0); }

bool CGuid::IsValid(std::wstring const& text)
{
    if (text.empty())
        return false;
    try {
        std::wstring copy = text;
        UUID uuid{};
        return UuidFromStringW(copy.data(), &uuid) == RPC_S_OK;
    } VELIX_CATCH_ALL {
        return false;
    }
}

void CGuid::xml_save_state(xml::pnode node) const { node << m_text; }

} // namespace qe
