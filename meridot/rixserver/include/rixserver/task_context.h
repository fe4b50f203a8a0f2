#pragma once
// The model object of one running workflow instance of the server: it names
// the command, remembers the instance and, once the instance has ended,
// traces how it ended and leaves the object model. Contexts that hold one of
// the server's running guards (one archive, one report, one federation
// synchronisation at a time) give it back when they leave.
//
// The state, the instance id and the command name are read and written under
// the object's lock. The completion handlers run on the runtime thread that
// ends the instance; each holds a reference to its context until it is
// removed from the instance's events.

#include <atomic>
#include <cstdint>
#include <string>

#include "drumlet/runtime.h"
#include "halcyra/server_info_service.h"
#include "ko/smart_ptr.h"
#include "platform/com.h"
#include "qe/locator.h"
#include "qe/trace_service.h"
#include "rix/object_key.h"
#include "rix/rix_object.h"

namespace VelixServer {

class CTaskContext : public Rix::CRixObject, public qe::CTraceObject {
public:
    enum EState : std::int32_t { Running = 0, Completed = 1, Terminated = 2 };

    // The own key is ("TaskContext", "TaskContext", id); the trace goes to
    // the locator's trace service.
    CTaskContext(Rix::CObjectKey const& parentKey, Rix::CObjectKey const& key, std::wstring const& commandName,
                 SmartPtr<qe::IServiceLocator> const& locator);
    ~CTaskContext() override;

    void SetInstanceID(_GUID const& id);
    _GUID GetInstanceID() const;
    std::wstring GetCommandName() const;
    std::int32_t GetState() const;

    virtual void OnCompletedInstance(SmartPtr<Velix::CVelixRuntime> runtime, SmartPtr<Velix::CVelixInstance> instance,
                                     Velix::CInstanceCompletedEventArgs& args);
    virtual void OnTerminatedInstance(SmartPtr<Velix::CVelixRuntime> runtime,
                                      SmartPtr<Velix::CVelixInstance> instance,
                                      Velix::CInstanceTerminatedEventArgs& args);
    // Nothing while the instance runs; afterwards the handlers come off the
    // instance and the context leaves the object model.
    virtual void DetachInstance(SmartPtr<Velix::CVelixRuntime> runtime, SmartPtr<Velix::CVelixInstance> instance);

    // For a starter whose instance could not be made or started after the
    // context was inserted: the context ends as a terminated one would
    // (guards given back, handlers off a null-safe instance, out of the model).
    void Abandon(SmartPtr<Velix::CVelixRuntime> const& runtime, SmartPtr<Velix::CVelixInstance> const& instance);

    // ("TaskContext", "TaskContext", the new GUID's text), for internal commands.
    static Rix::CObjectKey MakeInternalCommandKey();

protected:
    void SetState(std::int32_t state);

private:
    std::int32_t m_state = Running;
    _GUID m_instanceId{};
    std::wstring m_commandName;
};

// Holders of one of the server's running guards. The guard is given back at
// most once, whichever path ends the context first, so that a late second
// release can never free the guard of a newer run.
class CGuardedTaskContext : public CTaskContext {
public:
    using CTaskContext::CTaskContext;
    void DetachInstance(SmartPtr<Velix::CVelixRuntime> runtime, SmartPtr<Velix::CVelixInstance> instance) override;
    // Gives the guard back if this context still holds it; for a creator
    // whose insertion failed as well. Nothing without a server.
    void ReleaseGuard(SmartPtr<Halcyra::IServerInfoService> const& server);

protected:
    virtual void EndGuard(Halcyra::IServerInfoService& server) = 0;

private:
    std::atomic<bool> m_guardReleased{false};
};

// Routes "CreateArchive" and "RestoreArchive": the archive guard.
class CBackupEventLogTaskContext : public CGuardedTaskContext {
public:
    using CGuardedTaskContext::CGuardedTaskContext;

protected:
    void EndGuard(Halcyra::IServerInfoService& server) override;
};

// The archive scheduler's context: the same guard.
class CBackupEventLogInternalTaskContext : public CGuardedTaskContext {
public:
    using CGuardedTaskContext::CGuardedTaskContext;

protected:
    void EndGuard(Halcyra::IServerInfoService& server) override;
};

// Route "BuildReport", keyed by the request's TaskID: the report guard,
// whether the report is a server report and the SID of the session user who
// asked for it (both set by the report activities; an abort reaches only the
// reports of its own user).
class CBuildReportTaskContext : public CGuardedTaskContext {
public:
    using CGuardedTaskContext::CGuardedTaskContext;
    bool IsServerReport() const;
    void SetServerReport(bool serverReport);
    std::wstring GetUserSid() const;
    void SetUserSid(std::wstring const& userSid);

protected:
    void EndGuard(Halcyra::IServerInfoService& server) override;

private:
    bool m_serverReport = false;
    std::wstring m_userSid;
};

// The federation synchronisation's context: the federation-sync guard.
class CSyncFederationTaskContext : public CGuardedTaskContext {
public:
    using CGuardedTaskContext::CGuardedTaskContext;

protected:
    void EndGuard(Halcyra::IServerInfoService& server) override;
};

// Configuration and federation loads: once the load ended without an
// exception, each child server that waits for its configuration gets one
// "GetChildServerConfiguration" instance.
class CLoadZemConfigurationContext : public CTaskContext {
public:
    CLoadZemConfigurationContext(Rix::CObjectKey const& parentKey, Rix::CObjectKey const& key,
                                 std::wstring const& commandName, SmartPtr<qe::IServiceLocator> const& locator);
    void OnCompletedInstance(SmartPtr<Velix::CVelixRuntime> runtime, SmartPtr<Velix::CVelixInstance> instance,
                             Velix::CInstanceCompletedEventArgs& args) override;
    void DetachInstance(SmartPtr<Velix::CVelixRuntime> runtime, SmartPtr<Velix::CVelixInstance> instance) override;

private:
    SmartPtr<qe::IServiceLocator> TakeLocator();

    SmartPtr<qe::IServiceLocator> m_locator;
};

// Creates the instance of an inserted context with the given priority,
// stores its id in the context, hangs the context's handlers on it and starts
// it. When the instance cannot be made or started, the context is abandoned
// (guard back, out of the model) and the error goes on.
void StartTaskInstance(SmartPtr<Velix::CVelixRuntime> const& runtime, SmartPtr<CTaskContext> const& context,
                       Velix::EExecutionPriority priority, std::wstring const& schemaName,
                       Velix::TPropertyMap const& properties);

// An internal command: inserts the context (made by the sender under a key of
// MakeInternalCommandKey) into the object model of the runtime's model
// service and starts its instance with priority 1. A context whose insertion
// fails is given up (its guard back) before the error goes on.
void StartInternalCommand(SmartPtr<Velix::CVelixRuntime> const& runtime, SmartPtr<CTaskContext> const& context,
                          std::wstring const& schemaName, Velix::TPropertyMap const& properties);

} // namespace VelixServer
