#include "qe/locator.h"

#include <exception>

#include "ko/strings.h"
#include "platform/catch_all.h"
#include "platform/utf16.h"

namespace qe {

namespace {

int CompareNoCaseA(char const* a, char const* b)
{
    for (;; ++a, ++b) {
        auto const ca = static_cast<unsigned char>(*a >= 'A' && *a <= 'Z' ? *a + 32 : *a);
        auto const cb = static_cast<unsigned char>(*b >= 'A' && *b <= 'Z' ? *b + 32 : *b);
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (!ca)
            return 0;
    }
}

// Names fold with the utility library's one case mapping, never the process
// locale: a key registered under one locale must be found under any other
// (with a Turkish locale "MAIN" would not be "main"). Folded names order by
// their UTF-16 units, as the platform orders wide text.
int CompareNoCaseW(std::wstring const& a, std::wstring const& b)
{
    if (a.empty() || b.empty())
        return a.empty() ? (b.empty() ? 0 : -1) : 1;
    return platform::CompareUtf16Units(strlower(a), strlower(b));
}

ko::type_name_registration<SmartPtr<IService>> const kServiceName("class SmartPtr<struct qe::IService>");
// Declared as structs, so the Windows compiler names them so.
ko::type_name_registration<IDisposable> const kDisposableName("struct qe::IDisposable");
ko::type_name_registration<IService> const kServiceInterfaceName("struct qe::IService");
ko::type_name_registration<IServiceLocator> const kLocatorName("struct qe::IServiceLocator");
ko::type_name_registration<IServiceProvider> const kProviderName("struct qe::IServiceProvider");

} // namespace

namespace detail {

bool LocatorKeyLess::operator()(std::pair<TypeInfo, std::wstring> const& a,
                                std::pair<TypeInfo, std::wstring> const& b) const
{
    int const types = CompareNoCaseA(a.first.GetRawName(), b.first.GetRawName());
    if (types != 0)
        return types < 0;
    return CompareNoCaseW(a.second, b.second) < 0;
}

bool PrefixMatches(std::wstring const& name, std::wstring const& prefix)
{
    if (name.size() < prefix.size())
        return false;
    return prefix.empty() || strlower(name.substr(0, prefix.size())) == strlower(prefix);
}

std::wstring ReadableName(TypeInfo const& type) { return as_wstring(std::string(type.GetName()), 0); }

} // namespace detail

void CServiceLocator::Dispose()
{
    SmartPtr<Sequence> snapshot;
    {
        TLock lock(static_cast<ILock&>(m_inner));
        snapshot = m_inner.GetAll();
        m_inner.RemoveAll();
    }
    std::exception_ptr first;
    SmartPtr<IEnumerator<SmartPtr<IService>>> const walk = snapshot->GetEnumerator();
    walk->Reset();
    while (walk->MoveNext()) {
        SmartPtr<IService> const service = walk->GetCurrent();
        if (!service)
            continue;
        try {
            service->Dispose();
        } VELIX_CATCH_ALL {
            if (!first)
                first = std::current_exception();
        }
    }
    snapshot.Release();
    if (first)
        std::rethrow_exception(first);
}

} // namespace qe
