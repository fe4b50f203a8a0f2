// The ring strategy on a real object model: rings closed through the store's
// checked parent change, objects handed over directly, and the reports it
// writes when it goes, read as exact texts from a recording trace service.

#include <gtest/gtest.h>

#include <cstdarg>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "meridot/ring_predicate.h"
#include "meridot_test_support.h"
#include "ko/strings.h"
#include "platform/format.h"
#include "qe/locator.h"
#include "qe/trace_service.h"
#include "rix/rix.h"
#include "rix/rix_object.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"

namespace {

using namespace meridot_test;
using VelixServer::CHalcyra;
using VelixServer::RingPredicate;

// Keeps each line with its category; raises on every write when told to.
class CRecordingTrace : public qe::ITraceService {
public:
    // The overload taking a va_list turns the text out at once, since the arguments are valid just
    // for the length of the call and the tests read the lines long after it.
    void WriteTrace(_trc_category category, wchar_t const* format, std::va_list args) override
    {
        Keep(category, platform::VFormatW(format, args));
    }
    void WriteTrace(_trc_category category, wchar_t const* format, ...) override
    {
        std::va_list args;
        va_start(args, format);
        std::wstring text = platform::VFormatW(format, args);
        // va_end stands before Keep because Keep can raise, and a raise there would otherwise skip
        // it.
        va_end(args);
        Keep(category, std::move(text));
    }
    void WriteTrace(_trc_category category, char const* format, std::va_list args) override
    {
        Keep(category, as_wstring(platform::VFormatA(format, args)));
    }
    void WriteTrace(_trc_category category, char const* format, ...) override
    {
        std::va_list args;
        va_start(args, format);
        // Narrow text is widened before it is kept, so a test compares against wide literals
        // whichever overload the code under test picked.
        std::wstring text = as_wstring(platform::VFormatA(format, args));
        va_end(args);
        Keep(category, std::move(text));
    }
    // Dumps leave no line behind, so an empty list of lines says nothing about them.
    void Dump(_trc_category, wchar_t const*, void const*, ULONG) override {}

    // Read by Keep before it stores, so a write that raises adds no line.
    bool raise = false;
    std::vector<std::pair<int, std::wstring>> lines;

private:
    void Keep(int category, std::wstring text)
    {
        if (raise)
            throw std::runtime_error("trace sink is full");
        lines.emplace_back(category, std::move(text));
    }
};

// The instance id is a fixed prefix plus the rid: "1" gives S-1-5-21-9-9-9-1. Entry spells out the
// same prefix, so the two have to change together.
Rix::CObjectKey RingServerKey(std::wstring const& rid)
{
    return Rix::MakeObjectKey(L"Server", L"Vantorel", L"S-1-5-21-9-9-9-" + rid);
}

class RingReports : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The predicates get m_provider, which wraps this locator; that is how their reports end
        // up in m_trace.
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace));
    }

    // Puts a server with a path and a key built from the rid into the store. Entry rebuilds both
    // from the same rid, so the path format here and the one there must stay equal.
    SmartPtr<CHalcyra> Server(Rix::CObjectKey const& parent, std::wstring const& rid)
    {
        SmartPtr<CHalcyra> const server(new CHalcyra(parent, RingServerKey(rid)));
        server->SetLDAPPath(L"LDAP://dirsrv/CN=SRV" + rid + L",DC=test");
        SmartPtr<Rix::CRixObject> node(server);
        m_rix->Insert(node);
        return server;
    }

    // One object's line in a report. For ("1", "3", true) it ends in "-3]  set to zero" with two
    // blanks, one closing the parent and one opening the suffix; with ring false a single trailing
    // blank stays before the line break. The texts are compared exactly, so both count.
    static std::wstring Entry(std::wstring const& rid, std::wstring const& parentRid, bool ring)
    {
        return L"LDAP://dirsrv/CN=SRV" + rid + L",DC=test [S-1-5-21-9-9-9-" + rid + L"] parentId [S-1-5-21-9-9-9-" +
               parentRid + L"] " + (ring ? L" set to zero" : L"") + L"\n\t";
    }

    SmartPtr<CRecordingTrace> m_trace{new CRecordingTrace()};
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    // Built from m_locator, and members are initialised in the order of their declaration, so the
    // locator has to stay above it.
    SmartPtr<qe::IServiceProvider> m_provider{new CLocatorProvider(m_locator)};
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
};

TEST_F(RingReports, ABatchWithoutRingsWritesNothing)
{
    SmartPtr<CHalcyra> const a = Server(Rix::g_NullKey, L"1");
    SmartPtr<CHalcyra> const b = Server(Rix::g_NullKey, L"2");
    {
        // The inner block ends the predicate's life before the checks, because the report is
        // written by its destructor.
        RingPredicate predicate(m_provider);
        EXPECT_TRUE(predicate.IsEnabled());
        // a has no parent, so the way up from b ends there and no ring closes; the change goes
        // through as asked.
        b->SetParentKeyWithCheck(a->GetKey(), &predicate);
    }
    EXPECT_TRUE(m_trace->lines.empty());
    EXPECT_EQ(a->GetKey(), b->GetParentKey());
}

TEST_F(RingReports, ARingClosedThroughTheStoreIsBrokenAndReportedOnce)
{
    SmartPtr<CHalcyra> const a = Server(Rix::g_NullKey, L"1");
    SmartPtr<CHalcyra> const b = Server(a->GetKey(), L"2");
    SmartPtr<CHalcyra> const c = Server(b->GetKey(), L"3");
    {
        RingPredicate predicate(m_provider);
        // The chain is 3 below 2 below 1. Hanging 1 below 3 closes 1 -> 3 -> 2 -> 1, and this call
        // is the one that finds it.
        a->SetParentKeyWithCheck(c->GetKey(), &predicate);
        EXPECT_TRUE(m_trace->lines.empty()) << "the report waits for the end of the batch";
    }
    ASSERT_EQ(1u, m_trace->lines.size());
    EXPECT_EQ(0, m_trace->lines[0].first);
    // The entries start at the object whose parent was being changed and go up from parent to
    // parent: 1 under 3, 3 under 2, 2 under 1. Each shows the parent it had in the ring, not the
    // null key it is left with.
    EXPECT_EQ(L"VelixServer::RingPredicate::ReportMessage These objects form ring hierarchy: \n\t" + Entry(L"1", L"3", true) +
                  Entry(L"3", L"2", true) + Entry(L"2", L"1", true),
              m_trace->lines[0].second);
    // Every member of the ring loses its parent, not just the one whose change closed it.
    for (SmartPtr<CHalcyra> const& server : {a, b, c}) {
        EXPECT_EQ(Rix::g_NullKey, server->GetParentKey());
        EXPECT_TRUE(server->IsRing());
    }
    // The parent that closed the ring is still remembered as the original one, although the
    // current parent is null.
    EXPECT_EQ(c->GetKey(), a->GetOrigParentKey());
}

TEST_F(RingReports, RingAndRestoredObjectsInTheirOwnReportsInOrder)
{
    SmartPtr<CHalcyra> const a = Server(Rix::g_NullKey, L"1");
    SmartPtr<CHalcyra> const b = Server(a->GetKey(), L"2");
    SmartPtr<CHalcyra> const c = Server(b->GetKey(), L"3");
    // A session is no server and gets no directory path here, so the report prints <UNDEFINED> in
    // the path's place.
    SmartPtr<Rix::CRixObject> const session(
        new VelixServer::CSession(c->GetKey(), Rix::MakeObjectKey(L"Session", L"Logic", L"s-7")));
    {
        SmartPtr<Rix::CRixObject> node(session);
        m_rix->Insert(node);
    }
    {
        RingPredicate predicate(m_provider);
        // Handed over directly, as the store does; an object handed over twice is
        // reported twice.
        for (SmartPtr<Rix::CRixObject> object : {SmartPtr<Rix::CRixObject>(a), SmartPtr<Rix::CRixObject>(b),
                                                 session, SmartPtr<Rix::CRixObject>(a)})
            predicate.OnRing(object);
        // OnRing has just cut b from its parent, so OnRestore has something to put back; the
        // report on it then names parent 1 again.
        SmartPtr<Rix::CRixObject> restored(b);
        predicate.OnRestore(restored);
    }
    // a was at the top before it was handed over, so its entry prints the null key's own id as
    // parent. Entry would put the SID prefix before it, hence the text written out by hand.
    std::wstring const nullId = Rix::g_NullKey.GetInstanceID();
    // One report for each kind, the ring report first, however many objects were handed over: four
    // entries in the first, one in the second.
    ASSERT_EQ(2u, m_trace->lines.size());
    EXPECT_EQ(L"VelixServer::RingPredicate::ReportMessage These objects form ring hierarchy: \n\t"
              L"LDAP://dirsrv/CN=SRV1,DC=test [S-1-5-21-9-9-9-1] parentId [" + nullId + L"]  set to zero\n\t" +
                  Entry(L"2", L"1", true) +
                  L"<UNDEFINED> [s-7] parentId [S-1-5-21-9-9-9-3]  set to zero\n\t"
                  L"LDAP://dirsrv/CN=SRV1,DC=test [S-1-5-21-9-9-9-1] parentId [" + nullId + L"]  set to zero\n\t",
              m_trace->lines[0].second);
    EXPECT_EQ(L"VelixServer::RingPredicate::ReportMessage These objects restored from ring hierarchy: \n\t" +
                  Entry(L"2", L"1", false),
              m_trace->lines[1].second);
    EXPECT_EQ(a->GetKey(), b->GetParentKey()) << "a restored object is back under its own parent";
    EXPECT_FALSE(b->IsRing());
    // The session was not handed to OnRestore, so it stays cut off while b is back in place.
    EXPECT_EQ(Rix::g_NullKey, session->GetParentKey());
}

TEST_F(RingReports, AFailingTraceOrNoTraceLeavesTheDestructorQuietly)
{
    SmartPtr<CHalcyra> const a = Server(Rix::g_NullKey, L"1");
    SmartPtr<CHalcyra> const b = Server(a->GetKey(), L"2");
    // Set before the predicate exists, so the write in its destructor raises. Destructors are
    // noexcept by default, so an exception leaving one would end the process instead of failing
    // the check.
    m_trace->raise = true;
    EXPECT_NO_THROW({
        RingPredicate predicate(m_provider);
        a->SetParentKeyWithCheck(b->GetKey(), &predicate);
    });
    // The ring is marked when it is found, so a report that can't be written takes nothing back.
    EXPECT_TRUE(a->IsRing());
    // From here on the provider has no trace service to offer, and the second predicate must cope
    // without one both in OnRing and when it goes.
    m_locator->Remove(typeid(qe::ITraceService));
    EXPECT_NO_THROW({
        RingPredicate predicate(m_provider);
        SmartPtr<Rix::CRixObject> object(b);
        predicate.OnRing(object);
    });
    EXPECT_TRUE(b->IsRing());
}

} // namespace
