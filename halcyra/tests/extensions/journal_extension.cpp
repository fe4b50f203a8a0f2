// A server extension for the tests: it writes its creation, start, stop and
// destruction into the journal it finds in the server's main locator, named by
// the file it was loaded from, so that copies under other names tell apart.
// At its start it notes whether the transport was handed over already, at its
// stop whether the extension host is still offered. Built in variants:
// EXTENSION_RETURNS_EMPTY makes "CreateExtension" return nothing,
// EXTENSION_RETURNS_PLAIN an object that is no extension, and
// EXTENSION_FAILS an extension whose start and stop fail.

#include <exception>
#include <stdexcept>
#include <string>

#include "extension_journal.h"
#include "halcyra/server_extension.h"
#include "platform/catch_all.h"
#include "platform/module.h"
#include "qe/type_info.h"
#include "quornel/extension_host.h"
#include "quornel/server/kwb_server.h"

namespace {

std::wstring OwnFileName()
{
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<wchar_t const*>(&OwnFileName), &module)) {
        return L"?";
    }
    wchar_t path[1024] = {};
    GetModuleFileNameW(module, path, 1024);
    std::wstring const full(path);
    std::size_t const separator = full.find_last_of(L"\\/");
    return separator == std::wstring::npos ? full : full.substr(separator + 1);
}

class CJournalExtension final : public Halcyra::IServerExtension {
public:
    explicit CJournalExtension(SmartPtr<qe::IServiceLocator> locator)
        : m_locator(std::move(locator)), m_journal(m_locator->Get<halcyra_test::IExtensionJournal>()),
          m_name(OwnFileName())
    {
        Record(L"create");
    }
    ~CJournalExtension() override
    {
        try {
            Record(L"destroy");
        } VELIX_CATCH_EVERYTHING {
        }
    }

    void Start() override
    {
        bool const transport = m_locator->IsContains(qe::TypeInfo(typeid(velix::network::IKWBService)));
        Record(transport ? L"start after transport" : L"start before transport");
#ifdef EXTENSION_FAILS
        throw std::runtime_error("the extension refuses to start");
#endif
    }

    void Stop() override
    {
        bool host = false;
        try {
            host = m_locator->Get<velix::extension::IExtensionHostService>()->GetExtensionHost() != nullptr;
        } catch (std::exception const&) {
        }
        Record(host ? L"stop with host" : L"stop without host");
#ifdef EXTENSION_FAILS
        throw std::runtime_error("the extension refuses to stop");
#endif
    }

private:
    void Record(std::wstring const& event) { m_journal->Record(m_name + L" " + event); }

    SmartPtr<qe::IServiceLocator> const m_locator;
    SmartPtr<halcyra_test::IExtensionJournal> const m_journal;
    std::wstring const m_name;
};

class CPlainObject final : public SmartPtrObj {};

} // namespace

extern "C" __attribute__((visibility("default"))) SmartPtr<SmartPtrObj> CreateExtension(
    SmartPtr<qe::IServiceLocator> locator)
{
#if defined(EXTENSION_RETURNS_EMPTY)
    static_cast<void>(locator);
    return SmartPtr<SmartPtrObj>();
#elif defined(EXTENSION_RETURNS_PLAIN)
    static_cast<void>(locator);
    return SmartPtr<SmartPtrObj>(new CPlainObject);
#else
    return SmartPtr<SmartPtrObj>(new CJournalExtension(std::move(locator)));
#endif
}
