#include "qe/locator.h"

#include <cwctype>
#include <exception>

#include "ko/strings.h"
#include "platform/catch_all.h"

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

wchar_t Fold(wchar_t c) { return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c))); }

int CompareNoCaseW(std::wstring const& a, std::wstring const& b)
{
    std::size_t const n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        wchar_t const ca = Fold(a[i]), cb = Fold(b[i]);
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

ko::type_name_registration<SmartPtr<IService>> const kServiceName("class SmartPtr<struct qe::IService>");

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
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (Fold(name[i]) != Fold(prefix[i]))
            return false;
    }
    return true;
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
