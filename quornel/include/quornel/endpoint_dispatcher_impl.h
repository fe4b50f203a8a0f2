#pragma once
// The endpoint dispatcher of a manager or a session: the logical ports it
// opened through the KWB service's listener side, so that a close can close
// them all, and the CSP data of incoming requests still being received, by
// correlation GUID. Every operation takes the object's (recursive) lock; the
// listener side and the demultiplexer factory are called with it held.

#include <map>
#include <set>
#include <vector>

#include "ko/smart_ptr.h"
#include "platform/types.h"
#include "qe/guid.h"
#include "qe/trace_service.h"
#include "quornel/communication_manager.h"
#include "quornel/csp_container.h"
#include "quornel/endpoint_dispatcher.h"
#include "quornel/endpoint_port.h"
#include "quornel/kwb_service.h"

namespace velix::network {

class CCommunicationManager;

class CEndpointDispatcher : public CCommunicationObject<IEndpointDispatcher>, public qe::CTraceObject {
public:
    // A null manager raises the null-argument error "m_spCommunicationManager".
    // The manager's own dispatcher does not hold its manager: the manager
    // owns it and disposes it, and an owner that lets go of an open manager
    // must still see it closed and freed.
    explicit CEndpointDispatcher(SmartPtr<CCommunicationManager> const& spCommunicationManager,
                                 bool holdManager = true);
    ~CEndpointDispatcher() override;

    SmartPtr<IReplyChannelListener> CreateReplyChannelListener(CEndpointPort const& port) override;
    void RemoveReplyChannelListener(CEndpointPort const& port) override;
    // Closes an open dispatcher (errors traced), then drops the manager:
    // every later operation raises the null-pointer error.
    void Dispose() override;

    // The store of an incoming request, new; a GUID still held raises the
    // argument error "correlationID".
    virtual SmartPtr<velix::data::ICSPDemultiplexer> OnReceiveRequest(GUID const& correlationId);
    // Traces the error, then drops the request's store (a GUID not held
    // raises the "correlationID" argument error after the trace).
    virtual void OnReceiveError(GUID const& correlationId, EGeneric const& error);

    SmartPtr<velix::data::ICSPDemultiplexer> PushRequestMessageItem(GUID const& correlationId);
    SmartPtr<velix::data::ICSPDemultiplexer> PopRequestMessageItem(GUID const& correlationId);
    void CheckState();

    // The ports in the set, in set order (name, then instance id, any case).
    std::vector<CEndpointPort> GetOpenPorts();

protected:
    // One routine for both: closes every port in the set through the KWB
    // service's listener side; ports stay when the locator has no such service.
    void OnClose() override;
    void OnCloseIfOpened() override;

private:
    void ClosePorts();
    SmartPtr<IKWBListener> Listener();

    CCommunicationManager* Manager();

    // Null after Dispose; the reference is held only when holdManager was true.
    CCommunicationManager* m_pCommunicationManager;
    SmartPtr<CCommunicationManager> m_spCommunicationManager;
    std::set<CEndpointPort> m_ports;
    std::map<qe::CGuid, SmartPtr<velix::data::ICSPDemultiplexer>> m_items;
};

} // namespace velix::network
