#pragma once
// The "OpenSession" workflow's session lookup and key activities.
//
// CFindSessionActivity names the session a client still holds ("" when it
// holds none, and also when the lookup fails), so that the workflow can close
// it before opening another.
//
// CGenerateSessionKeyActivity answers a client that asked for a session key
// (the exact text "true" of "/OpenSession/CreateSessionKey"): the disk
// encryption tools make a fresh pair, the session keeps the public key and
// the private key sealed under the session id, and the public key goes into
// the reply as base64. CSaveCryptoKeysActivity keeps the domain crypto key
// id that the client reported and adds the domain's public keys from the
// active one back to it.
//
// Both key activities take the request as "OpenSessionMessage" and the
// opener's reply as "ResponseMessage", which they replace by an extended
// copy (every header of the reply, no attachment). They do nothing when
// their "Exception" already holds an exception: the opening failed, and the
// session that the request names may be another client's. A request that
// does not ask, or names no session object, leaves everything as it was.
// The sealed key never reaches a trace.

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"

namespace qe {
struct IServiceProvider;
}

namespace VelixServer {

class CFindSessionActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "FindSessionActivity"

    // Read: the client's model key (SmartPtr<Rix::CObjectKey>).
    static SmartPtr<Velix::CDependencyProperty> const m_dpClientKey;
    // Written: the instance id of the client's first session, or "".
    static SmartPtr<Velix::CDependencyProperty> const m_dpClientSessionId;

    CFindSessionActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

protected:
    void Run(SmartPtr<qe::IServiceProvider> const& provider);
};

class CGenerateSessionKeyActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "GenerateSessionKeyActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpOpenSessionMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpResponseMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CGenerateSessionKeyActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

protected:
    void Run(SmartPtr<qe::IServiceProvider> const& provider);

private:
    void Generate(SmartPtr<qe::IServiceProvider> const& provider);
};

class CSaveCryptoKeysActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "SaveCryptoKeysActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpOpenSessionMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpResponseMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CSaveCryptoKeysActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

protected:
    void Run(SmartPtr<qe::IServiceProvider> const& provider);

private:
    void Save(SmartPtr<qe::IServiceProvider> const& provider);
};

} // namespace VelixServer
