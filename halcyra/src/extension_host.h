#pragma once
// The server's side of its extensions: the host event that relays session
// openings and closings to the messaging framework's extension host, the
// service that offers that host through the main locator, and the libraries
// named in "ServerConfig.xml" with the extension objects they made.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "halcyra/server_extension.h"
#include "ko/critical_section.h"
#include "ko/smart_ptr.h"
#include "platform/module.h"
#include "qe/locator.h"
#include "qe/trace_service.h"
#include "quornel/communication_manager.h"
#include "quornel/extension_host.h"
#include "quornel/session_tracking.h"

namespace xml {
class pdocument;
} // namespace xml

namespace Halcyra {

// The six delegates of the host event share one lock; handlers run outside it.
class CExtensionHostEvent : public velix::extension::IExtensionHostEvent {
public:
    using CSessionInfo = velix::networkwraper::IVelixSessionInfoService::CSessionInfo;

    CExtensionHostEvent();
    ~CExtensionHostEvent() override;

    SessionEvent& GetSessionClosedEvent() override { return m_closed; }
    PortEvent& GetPortOpenedEvent() override { return m_portOpened; }
    PortEvent& GetPortClosedEvent() override { return m_portClosed; }
    SessionEvent& GetSessionOpenedEvent() override { return m_opened; }
    SessionEvent& GetSessionLostEvent() override { return m_lost; }
    HostEvent& GetShutdownEvent() override { return m_shutdown; }

    // Relays of the session information service's two events: the session's
    // parameters go to the session-opened or session-closed handlers. Nothing
    // is built while nobody listens.
    void OnSessionOpened(CSessionInfo const& session, velix::network::CEndpointComponent const& endpoint);
    void OnSessionClosed(CSessionInfo const& session);

private:
    // Declared first: the delegates use it until they are gone.
    TCriticalSection m_lock;
    SessionEvent m_closed;
    PortEvent m_portOpened;
    PortEvent m_portClosed;
    SessionEvent m_opened;
    SessionEvent m_lost;
    HostEvent m_shutdown;
};

class CExtensionHostService : public velix::extension::IExtensionHostService {
public:
    // Creates the extension host over the manager and the event.
    CExtensionHostService(SmartPtr<velix::network::ICommunicationManager> const& manager,
                          SmartPtr<velix::extension::IExtensionHostEvent> const& event);

    // After Dispose: the null-pointer error "m_spExtensionHost".
    SmartPtr<velix::extension::IExtensionHost> GetExtensionHost() override;
    // Shuts the host down and lets go of it; a second call does nothing.
    void Dispose() override;

private:
    std::mutex m_mutex;
    SmartPtr<velix::extension::IExtensionHost> m_spExtensionHost;
};

// One loaded library, freed with the object.
class CDll {
public:
    // Loads the library; failure raises the system exception with the loader's code.
    explicit CDll(std::wstring const& path);
    virtual ~CDll();
    CDll(CDll const&) = delete;
    CDll& operator=(CDll const&) = delete;

    // Nothing when a library is loaded already.
    void Load(std::wstring const& path);
    // A missing export raises the system exception with the loader's code (127).
    FARPROC GetProcAddress(char const* name) const;
    HMODULE GetModule() const { return m_module; }
    std::wstring const& GetPath() const { return m_path; }

private:
    HMODULE m_module = nullptr;
    std::wstring m_path;
};

class CExtDll : public CDll {
public:
    using CDll::CDll;
};

// The host's handle on one loaded extension.
struct IExtContext : virtual SmartPtrObj {
    virtual SmartPtr<IServerExtension> GetExtension() = 0;
};

class CExtensionContext : public IExtContext {
public:
    // Loads the library, calls its "CreateExtension" with the locator and
    // keeps the object. An empty result raises the null-pointer error
    // "CreateExtension", an object that is no IServerExtension the bad-cast
    // error; what the export throws passes through.
    CExtensionContext(std::wstring const& path, SmartPtr<qe::IServiceLocator> const& locator);
    ~CExtensionContext() override;

    SmartPtr<IServerExtension> GetExtension() override { return m_extension; }
    std::wstring const& GetPath() const { return m_dll.GetPath(); }

private:
    // In this order, so the object goes before its library.
    CExtDll m_dll;
    SmartPtr<IServerExtension> m_extension;
};

// The loaded extensions in configuration order. Built once before any pass
// runs and only read afterwards; the last one goes first.
class CExtensionSet {
public:
    CExtensionSet() = default;
    ~CExtensionSet();
    CExtensionSet(CExtensionSet const&) = delete;
    CExtensionSet& operator=(CExtensionSet const&) = delete;

    // Loads every path in order; on a failure the ones made so far are
    // released, none started, and the failure is thrown on.
    void Load(std::vector<std::wstring> const& paths, SmartPtr<qe::IServiceLocator> const& locator);

    // Starts each in order; the first failure ends the pass and is thrown on.
    void StartAll();
    // Stops each in order; a failure is traced and the next one is stopped.
    void StopAll(qe::CTraceObject const& trace);

    std::size_t Size() const { return m_contexts.size(); }
    SmartPtr<CExtensionContext> const& At(std::size_t index) const { return m_contexts.at(index); }

private:
    void Clear();

    std::vector<SmartPtr<CExtensionContext>> m_contexts;
};

// The "path" attributes of /ServerConfiguration/Extensions/Extension, in
// document order (empty text for an element without one).
std::vector<std::wstring> ReadExtensionPaths(xml::pdocument const& document);
// The same from the file; a file that does not load gives no path.
std::vector<std::wstring> LoadExtensionPaths(std::wstring const& configurationFile);

// The path a configured one is loaded from. A fully qualified path (drive,
// colon, separator; or a UNC path) stays as written. Any other is placed below
// the install folder, each of its parts a plain name, so that the loader's own
// search never picks a library planted elsewhere. A part that is no plain name
// (empty, "..", a drive, a device) gives nothing, with ERROR_INVALID_NAME.
std::optional<std::wstring> ResolveExtensionPath(std::wstring const& installDirectory, std::wstring const& path);

} // namespace Halcyra
