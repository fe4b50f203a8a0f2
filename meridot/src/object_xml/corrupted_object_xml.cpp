// The elements of a model object whose stored records the configuration
// loader found lost or duplicated, for the hierarchy reply's list of
// corrupted objects.

#include <set>
#include <string>

#include "ko/lock.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "rixserver/halcyra.h"
#include "rixserver/zem_object.h"

namespace VelixServer {

namespace {

wchar_t const* ReasonText(ULONG code)
{
    switch (code) {
    case CZemObject::CReasonCorrupt::Lost: return L"Lost";
    case CZemObject::CReasonCorrupt::Duplicate: return L"Duplicate";
    default: return L"Unknown";
    }
}

void AddText(xml::pnode& parent, wchar_t const* name, std::wstring const& value)
{
    parent << xml::element(name) << value;
}

} // namespace

void CActivityHelper::SaveCorruptedObject(SmartPtr<qe::IServiceProvider> const& provider, xml::pnode& element,
                                          SmartPtr<CZemObject> const& object)
{
    // The model is asked before the object's lock is taken. A corrupted
    // object is deleted by every configuration load: once out of the model
    // its lock no longer takes the model's first, and a load that holds the
    // model's lock while it reads the deleted object would wait on this
    // thread as this thread waited on the load.
    std::wstring const selfDomain = GetSelfServer(provider)->GetSecurityDomainId();

    // One state: the records, the host name and the key are read under the
    // object's lock, which its accessors take again on this thread.
    TLock const lock(*object);
    SmartPtr<CZemObject::CReasonCorrupt> const reasons = object->GetReasonCorrupt();
    if (!reasons)
        return;
    std::set<std::wstring> domains;
    for (auto const& [id, reason] : reasons->m_reasons)
        domains.insert(reason.m_securityDomainId);
    if (domains.empty())
        return;

    // Only a server of one of the records' domains shows them.
    if (domains.count(selfDomain) == 0)
        return;

    Rix::CObjectKey const key = object->GetKey();
    std::wstring const sid = key.GetInstanceID();
    std::wstring const hostName = object->GetHostName();
    std::wstring const objectClass = key.GetObjectType().GetObjectClass().GetClassValue();
    for (auto const& [id, reason] : reasons->m_reasons) {
        xml::pnode zemObject = element << xml::element(L"ZemObject");
        zemObject << xml::attribute(L"id") << id;
        zemObject << xml::attribute(L"action") << L"Info";
        AddText(zemObject, L"Class", objectClass);
        AddText(zemObject, L"SecurityDomainId", reason.m_securityDomainId);
        AddText(zemObject, L"Name", hostName.empty() ? sid : hostName);
        AddText(zemObject, L"SID", sid);
        xml::pnode list = zemObject << xml::element(L"Reasons");
        for (ULONG const code : reason.m_codes)
            list << xml::element(L"Item") << ReasonText(code);
    }
}

} // namespace VelixServer
