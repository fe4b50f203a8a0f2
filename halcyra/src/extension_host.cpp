#include "extension_host.h"

#include <exception>
#include <utility>

#include "halcyra.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "platform/catch_all.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/safe_child_path.h"
#include "qe/guard.h"
#include "qe/throw_place.h"
#include "qe/type_info.h"
#include "quornel/communication_timeout.h"
#include "quornel/endpoint_address.h"
#include "quornel/endpoint_component.h"
#include "quornel/session_parameters.h"

namespace Halcyra {

namespace {

using velix::network::CEndpointAddress;
using velix::network::CEndpointComponent;
using velix::network::CSessionParameters;

constexpr wchar_t kExtensionsPath[] = L"/ServerConfiguration/Extensions/Extension";

// The session time-outs a relayed record carries, those of the server's own
// communication managers.
velix::network::CCommunicationTimeout RelayTimeouts()
{
    return velix::network::CCommunicationTimeout(60, 60, 60, 60, 1024, 1024, 180, 60);
}

CEndpointAddress SessionAddress(CExtensionHostEvent::CSessionInfo const& session)
{
    return CEndpointAddress(CEndpointComponent(session.clientClass, session.clientType, L"", session.clientId));
}

void ExtensionHostRaise(velix::extension::IExtensionHostEvent::SessionEvent& event, qe::CGuid const& sessionGuid,
           CEndpointAddress const& a, CEndpointAddress const& b)
{
    CSessionParameters parameters(sessionGuid, a, b);
    parameters.SetCommunicationTimeout(RelayTimeouts());
    try {
        event.Invoke(parameters);
    } catch (qe::Guard::CEmptyDelegateException const&) {
        // The last handler went since the test: nobody to tell.
    }
}

bool ExtensionHostIsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool IsFullyQualified(std::wstring const& path)
{
    if (path.size() >= 3 && ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
        path[1] == L':' && ExtensionHostIsSeparator(path[2])) {
        return true;
    }
    return path.size() >= 2 && ExtensionHostIsSeparator(path[0]) && ExtensionHostIsSeparator(path[1]);
}

[[noreturn]] void ThrowLastError(std::wstring const& path)
{
    qe::Guard::ThrowSystemException(static_cast<int>(GetLastError()), named_value("Path", path));
}

} // namespace

// ---- host event ----

CExtensionHostEvent::CExtensionHostEvent()
    : m_closed(&m_lock), m_portOpened(&m_lock), m_portClosed(&m_lock), m_opened(&m_lock), m_lost(&m_lock),
      m_shutdown(&m_lock)
{
}

CExtensionHostEvent::~CExtensionHostEvent() = default;

void CExtensionHostEvent::OnSessionOpened(CSessionInfo const& session, CEndpointComponent const& endpoint)
{
    if (m_opened.IsEmpty()) {
        return;
    }
    ExtensionHostRaise(m_opened, session.session, CEndpointAddress(endpoint), SessionAddress(session));
}

void CExtensionHostEvent::OnSessionClosed(CSessionInfo const& session)
{
    if (m_closed.IsEmpty()) {
        return;
    }
    // The server's own endpoint.
    CEndpointAddress const server(CEndpointComponent(L"Server", L"Vantorel", L"", L""));
    ExtensionHostRaise(m_closed, session.session, server, SessionAddress(session));
}

// ---- host service ----

CExtensionHostService::CExtensionHostService(SmartPtr<velix::network::ICommunicationManager> const& manager,
                                             SmartPtr<velix::extension::IExtensionHostEvent> const& event)
    : m_spExtensionHost(velix::extension::CreateExtensionHost(manager, event))
{
}

SmartPtr<velix::extension::IExtensionHost> CExtensionHostService::GetExtensionHost()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_spExtensionHost) {
        qe::Guard::ThrowNullPointerException(L"m_spExtensionHost",
                                             QE_THROW_PLACE("Halcyra::CExtensionHostService::GetExtensionHost"));
    }
    return m_spExtensionHost;
}

void CExtensionHostService::Dispose()
{
    SmartPtr<velix::extension::IExtensionHost> host;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        host = std::move(m_spExtensionHost);
    }
    // Outside the lock: the host's shutdown handlers may ask for the host.
    if (host) {
        host->Shutdown();
    }
}

// ---- libraries ----

CDll::CDll(std::wstring const& path) { Load(path); }

CDll::~CDll()
{
    if (m_module) {
        FreeLibrary(m_module);
    }
}

void CDll::Load(std::wstring const& path)
{
    if (m_module) {
        return;
    }
    HMODULE const module = LoadLibraryW(path.c_str());
    if (!module) {
        ThrowLastError(path);
    }
    m_module = module;
    m_path = path;
}

FARPROC CDll::GetProcAddress(char const* name) const
{
    FARPROC const address = ::GetProcAddress(m_module, name);
    if (!address) {
        ThrowLastError(m_path);
    }
    return address;
}

CExtensionContext::CExtensionContext(std::wstring const& path, SmartPtr<qe::IServiceLocator> const& locator)
    : m_dll(path)
{
    auto const create = reinterpret_cast<CreateExtensionFunction>(m_dll.GetProcAddress(kCreateExtensionExport));
    SmartPtr<SmartPtrObj> const made = create(locator);
    // The server would otherwise call into nothing at the start pass.
    if (!made) {
        qe::Guard::ThrowNullPointerException(L"CreateExtension", named_value("Path", path));
    }
    IServerExtension* const extension = dynamic_cast<IServerExtension*>(made.get());
    if (!extension) {
        SmartPtrObj const& object = *made;
        qe::Guard::ThrowBadCastException(typeid(object), typeid(IServerExtension), named_value("Path", path));
    }
    m_extension = SmartPtr<IServerExtension>(extension);
}

CExtensionContext::~CExtensionContext() { m_extension = nullptr; }

// ---- the set ----

CExtensionSet::~CExtensionSet() { Clear(); }

void CExtensionSet::Clear()
{
    while (!m_contexts.empty()) {
        m_contexts.pop_back();
    }
}

void CExtensionSet::Load(std::vector<std::wstring> const& paths, SmartPtr<qe::IServiceLocator> const& locator)
{
    try {
        for (std::wstring const& path : paths) {
            m_contexts.push_back(SmartPtr<CExtensionContext>(new CExtensionContext(path, locator)));
        }
    } catch (...) {
        Clear();
        throw;
    }
}

void CExtensionSet::StartAll()
{
    for (SmartPtr<CExtensionContext> const& context : m_contexts) {
        context->GetExtension()->Start();
    }
}

void CExtensionSet::StopAll(qe::CTraceObject const& trace)
{
    for (SmartPtr<CExtensionContext> const& context : m_contexts) {
        try {
            context->GetExtension()->Stop();
        } catch (std::exception const& e) {
            trace.WriteTraceEx("[Halcyra::CExtensionSet::StopAll] ", e);
        } VELIX_CATCH_ALL {
            trace.WriteTrace(qe::ITraceService::Exception, L"[Halcyra::CExtensionSet::StopAll] Unknown exception: %s",
                             context->GetPath().c_str());
        }
    }
}

// ---- configuration ----

std::vector<std::wstring> ReadExtensionPaths(xml::pdocument const& document)
{
    std::vector<std::wstring> paths;
    xml::pnodelist nodes = document >> xml::nodelist(kExtensionsPath);
    for (LONG i = 0; i < nodes.length(); ++i) {
        xml::pnode const path = nodes.item(i).get_attribute(L"path");
        paths.push_back(path.valid() ? std::wstring(static_cast<wchar_t const*>(path.get_text())) : std::wstring());
    }
    return paths;
}

std::vector<std::wstring> LoadExtensionPaths(std::wstring const& configurationFile)
{
    ko::CoInitializeEx com;
    xml::pdocument document;
    if (!document.load_xml(as_string(configurationFile))) {
        return {};
    }
    return ReadExtensionPaths(document);
}

std::optional<std::wstring> ResolveExtensionPath(std::wstring const& installDirectory, std::wstring const& path)
{
    if (IsFullyQualified(path)) {
        return path;
    }
    std::wstring resolved = installDirectory;
    std::size_t begin = 0;
    while (true) {
        std::size_t end = begin;
        while (end < path.size() && !ExtensionHostIsSeparator(path[end])) {
            ++end;
        }
        std::optional<std::wstring> const next =
            platform::SafeChildPath(resolved, std::wstring_view(path).substr(begin, end - begin));
        if (!next) {
            return std::nullopt;
        }
        resolved = *next;
        if (end == path.size()) {
            return resolved;
        }
        begin = end + 1;
    }
}

// ---- the server's part ----

void CHalcyra::InitExtensions()
{
    static constexpr char kFunction[] = "Halcyra::CHalcyra::InitExtensions";
    // The XML factories the document reader needs are in place since Start.
    SmartPtr<CExtensionHostEvent> const event(new CExtensionHostEvent);
    SmartPtr<CExtensionHostService> const service(
        new CExtensionHostService(m_serverManager, SmartPtr<velix::extension::IExtensionHostEvent>(event)));
    m_mainLocator->Add(qe::TypeInfo(typeid(velix::extension::IExtensionHostService)), SmartPtr<qe::IService>(service));

    // The relays hang on the event the host hands back, which must be ours.
    SmartPtr<CExtensionHostEvent> const hostEvent(service->GetExtensionHost()->GetHostEvent());
    SmartPtr<velix::networkwraper::IVelixSessionInfoService> const sessions(
        m_mainLocator->Get(qe::TypeInfo(typeid(velix::networkwraper::IVelixSessionInfoService))));
    sessions->GetSessionOpenedEvent().Add(std::make_pair(hostEvent, &CExtensionHostEvent::OnSessionOpened));
    sessions->GetSessionClosedEvent().Add(std::make_pair(hostEvent, &CExtensionHostEvent::OnSessionClosed));

    std::wstring const installDirectory = GetInstallDirectory();
    std::vector<std::wstring> paths;
    for (std::wstring const& configured : LoadExtensionPaths(installDirectory + L"ServerConfig.xml")) {
        std::optional<std::wstring> const resolved = ResolveExtensionPath(installDirectory, configured);
        if (!resolved) {
            qe::Guard::ThrowSystemException(static_cast<int>(ERROR_INVALID_NAME), named_value("Path", configured),
                                            QE_THROW_PLACE(kFunction));
        }
        paths.push_back(*resolved);
    }
    auto extensions = std::make_shared<CExtensionSet>();
    extensions->Load(paths, SmartPtr<qe::IServiceLocator>(m_mainLocator));
    m_extensions = std::move(extensions);
}

void CHalcyra::StartExtensions()
{
    std::shared_ptr<CExtensionSet> extensions;
    {
        TLock lock(m_lock);
        extensions = m_extensions;
    }
    if (extensions) {
        extensions->StartAll();
    }
}

void CHalcyra::StopExtensions()
{
    TLock lock(m_lock);
    if (m_extensions) {
        m_extensions->StopAll(*this);
    }
}

} // namespace Halcyra
