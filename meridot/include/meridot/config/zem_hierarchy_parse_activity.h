#pragma once
// Copies the live state a child server reports of itself and of what lies
// below it (its reply's attached hierarchy document) into this server's
// object model. It copies state only: no object is created or deleted.
//
// A report speaks for its sender and for nothing else. The sender must be a
// server below this server; every server or agent it reports must be the
// sender or lie below it; and when the send knew which server it asked, the
// reply must come from that server. Anything else is traced and skipped.

#include <list>

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"
#include "ko/xml.h"

namespace qe {
struct IServiceProvider;
}
namespace Rix {
class IRix;
}
namespace velix::messaging {
struct IMessage;
}

namespace VelixServer {

class CHalcyra;
class CZemObject;

class CZemHierarchyParseActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "ZemHierarchyParseActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpResults;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTempFiles;
    // The failure that ended the run, kept here and linked to nothing: the
    // instance that ran it did not succeed.
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    // How far a walk of parents goes before it gives up: deeper than any
    // hierarchy the server manages, and an end to a ring of parents.
    static constexpr int kMaxDepth = 64;

    CZemHierarchyParseActivity();

    // "Done" in every case; failures are traced and kept in "Exception". A
    // "Message" that is an exception reply is the run's failure: the child
    // sent no hierarchy.
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // The run on a provider: the execution context in a schema, the tests'
    // services outside one.
    EStatus Run(SmartPtr<qe::IServiceProvider> const& provider);

    // "Message" alone when it holds an object; else the replies of "Results"
    // in order, exception replies traced and left out.
    std::list<SmartPtr<velix::messaging::IMessage>> Messages(SmartPtr<Velix::CActivityExecutionContext> context);

private:
    void ApplyServersState(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<CHalcyra> const& self,
                           SmartPtr<CZemObject> const& sender, SmartPtr<Rix::IRix> const& rix, xml::pnodelist servers);
    void ApplyServicesState(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<CHalcyra> const& self,
                            SmartPtr<CZemObject> const& sender, SmartPtr<velix::messaging::IMessage> const& message,
                            SmartPtr<Rix::IRix> const& rix, xml::pnodelist services);
    void ApplySecurityDomainsState(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<Rix::IRix> const& rix,
                                   xml::pnodelist domains);
};

} // namespace VelixServer
