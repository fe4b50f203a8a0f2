#pragma once
// The workflow runtime an activity fuzz program runs its activities in: the
// formatting trace and the object model every activity asks for, the
// services the program adds, and one execution context of an instance that
// never starts, so that an activity runs on the fuzz loop's own thread.

#include <string>
#include <typeinfo>
#include <utility>

#include "drumlet/execution_context.h"
#include "drumlet/factories.h"
#include "drumlet/runtime.h"
#include "drumlet/schema.h"
#include "ko/smart_ptr.h"
#include "qe/locator.h"
#include "qe/trace_service.h"
#include "quornel/communication_manager.h"
#include "quornel/communication_timeout.h"
#include "rix/rix.h"
#include "saffen/rix_service.h"

#include "fuzz_services.h"

namespace meridot_fuzz {

class CActivityRuntime {
public:
    explicit CActivityRuntime(SmartPtr<Rix::IRix> rix) : m_runtime(new Velix::CVelixRuntime(L"fuzz"))
    {
        Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(new CFormattingTrace));
        Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new CStore(std::move(rix))));
    }

    ~CActivityRuntime()
    {
        m_context = nullptr;
        if (m_started)
            m_runtime->StopRuntime();
        if (m_manager)
            m_manager->Dispose();
    }

    CActivityRuntime(CActivityRuntime const&) = delete;
    CActivityRuntime& operator=(CActivityRuntime const&) = delete;

    void Add(std::type_info const& type, SmartPtr<qe::IService> service)
    {
        m_runtime->AddService(type, std::move(service));
    }

    // A communication manager that connects nowhere, as the service the
    // activities find it through.
    void AddCommunicationManager()
    {
        m_manager = velix::network::CreateCommunicationManager(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator),
                                                               L"", velix::network::CCommunicationTimeout());
        Add(typeid(velix::network::ICommunicationManagerService),
            SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(m_manager)));
    }

    // Starts the runtime with the one schema, whose root activity is a
    // TActivity; the context is that of an instance of it. Every service is
    // added before.
    template <class TActivity>
    SmartPtr<Velix::CActivityExecutionContext> Start()
    {
        m_runtime->GetActivityFactoryLocatorService()->Add(
            TActivity::m_name, SmartPtr<Velix::IActivityFactory>(new Velix::CActivityFactory<TActivity>));
        SmartPtr<Velix::CSchema> const schema(new Velix::CSchema);
        schema->SetName(L"fuzz");
        schema->SetRootNode(SmartPtr<Velix::CSchemaNode>(new Velix::CSchemaNode(TActivity::m_name)));
        m_runtime->GetInstanceSchemaLocatorService()->Add(L"fuzz", schema);
        m_runtime->StartRuntime();
        m_started = true;
        SmartPtr<Velix::CVelixInstance> const instance = m_runtime->CreateInstance(
            Velix::EExecutionPriority::Normal, L"fuzz", {}, Velix::CVelixRuntime::CreateNewInstanceID());
        m_context = SmartPtr<Velix::CActivityExecutionContext>(
            new Velix::CActivityExecutionContext(instance, SmartPtr<Velix::CActivity>(new TActivity)));
        return m_context;
    }

    SmartPtr<Velix::CActivityExecutionContext> const& Context() const { return m_context; }
    SmartPtr<Velix::CVelixRuntime> const& Runtime() const { return m_runtime; }

private:
    SmartPtr<Velix::CVelixRuntime> const m_runtime;
    SmartPtr<velix::network::ICommunicationManager> m_manager;
    SmartPtr<Velix::CActivityExecutionContext> m_context;
    bool m_started = false;
};

} // namespace meridot_fuzz
