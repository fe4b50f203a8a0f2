// A console's change of the firewall product's configuration on the workflow
// test host: real envelopes through the dispatcher into the server's
// "ApplyPenlark" schema, the product's calls read back from its state file
// and call journal, the journal entries read back with psql, and the replies.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ko/strings.h"
#include "meridot/journal_names.h"
#include "qe/guid.h"
#include "quornel/messaging_factories.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "support/text_helpers.h"
#include "support/workflow_host.h"
#include "tiberan/penlark_service.h"

namespace {

using halcyra_test::ClientReply;
using halcyra_test::ClientRequest;
using halcyra_test::CWorkflowHost;
using halcyra_test::HostOptions;
using halcyra_test::InstanceEnd;
using halcyra_test::Narrow;

class ApplyPenlark : public ::testing::Test {
protected:
    ApplyPenlark()
    {
        m_domain = m_host.DomainSid();
        m_console = m_host.AddConsole(L"TamselConfiguration", kConsoleId);
        m_host.Runtime().AddService(typeid(Tiberan::IPenlarkService), SmartPtr<qe::IService>(m_penlark));
    }

    // The console's open session with the rights of the mask.
    std::wstring Session(ULONG rights)
    {
        std::wstring const session = qe::CGuid::Generate()->toString();
        m_host.AddSession(m_console, session);
        SmartPtr<VelixServer::CSession> const held(
            m_host.Model()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", session)));
        held->SetAccessMask(rights);
        held->SetUserName(L"operator");
        held->SetUserSid(m_domain + L"-2001");
        return session;
    }

    ClientRequest Request(std::wstring const& session, std::wstring const& body) const
    {
        ClientRequest request;
        request.action = L"ApplyPenlark";
        request.sessionId = session;
        request.fromClass = L"Console";
        request.fromType = L"TamselConfiguration";
        request.fromName = L"CONSOLE-7";
        request.fromId = kConsoleId;
        request.body = body;
        return request;
    }

    // "event|template|result|p1;p2;..." of the session's journal, one a line.
    std::string Entries(std::wstring const& session) const
    {
        return m_host.Psql(
            "select a.actioncode || '|' || a.templatecode || '|' || a.resultcode || '|' || "
            "array_to_string(array(select p::text from unnest(xpath('/ps/p/@v', a.actionparameters::xml)) "
            "with ordinality u(p, i) order by i), ';') "
            "from dbo.sessionaction a join dbo.clientsession s on s.clientsessionid = a.clientsessionid "
            "where s.sessionguid = '" + Narrow(session) + "' order by a.sessionactionid");
    }

    // The product's calls after the first `from` of its journal.
    std::vector<std::wstring> Calls(std::size_t from)
    {
        std::vector<std::wstring> calls;
        std::vector<Tiberan::CPenlarkService::CCall> const journal = m_penlark->ReadJournal();
        for (std::size_t i = from; i < journal.size(); ++i) {
            std::wstring line = journal[i].m_operation;
            for (std::wstring const* part : {&journal[i].m_sid, &journal[i].m_host, &journal[i].m_argument})
                if (!part->empty())
                    line += L" " + *part;
            calls.push_back(line);
        }
        return calls;
    }

    static inline std::wstring const kConsoleId = L"{C0C0C0C0-0000-4000-8000-000000000021}";
    CWorkflowHost m_host{HostOptions{}};
    SmartPtr<Tiberan::CPenlarkService> m_penlark{
        new Tiberan::CPenlarkService(Tiberan::IPenlarkService::CLogonInfo{}, L"C:\\Penlark\\API")};
    std::wstring m_domain;
    Rix::CObjectKey m_console = Rix::g_NullKey;
};

// Applied, refused, and failing half-way: each answered, journalled with
// the computers it named, and the product changed only as far as allowed.
TEST_F(ApplyPenlark, RequestsAreAppliedJournalledAndAnswered)
{
    std::wstring const self = m_host.SelfKey().GetInstanceID(), unresolved = m_domain + L"-4711", admin = m_domain + L"-500";
    std::wstring const selfName = VelixServer::GetComputerNameBySid(self);
    std::wstring const adminName = VelixServer::GetComputerNameBySid(admin);
    ASSERT_FALSE(selfName.empty());
    std::wstring const host = m_host.HostName();
    std::wstring const requester = L"operator;" + m_domain + L"-2001;CONSOLE-7;" + kConsoleId;
    auto items = [](std::vector<std::pair<std::wstring, std::wstring>> const& list) {
        std::wstring text = L"<EditComputers><Items>";
        for (auto const& [operation, sid] : list)
            text += L"<Item operation=\"" + operation + L"\">" + sid + L"</Item>";
        return text + L"</Items></EditComputers>";
    };
    struct Case {
        char const* what;
        ULONG rights;
        std::wstring body;
        bool refused; // the reply is an exception
        std::vector<std::wstring> calls;
        std::string entry; // without the failure's text
    } const cases[] = {
        {"applied", 0x8,
         L"<ApplyPenlark><Configuration><Nodes>rules-1</Nodes></Configuration><Remove><Items><Item>r7</Item></Items>"
         L"</Remove>" + items({{L"add", self}, {L"add", unresolved}, {L"remove", admin}}) + L"</ApplyPenlark>",
         false,
         {L"UpdateConfiguration", L"RemoveItem r7", L"AddComputer " + self + L" " + host,
          L"AddComputer " + unresolved + L" " + host, L"RemoveComputer " + admin},
         "516|882|0|" + Narrow(requester + L";" + selfName + L", " + unresolved + L";" + adminName)},
        {"nothing to apply", 0x8, L"<ApplyPenlark/>", false, {}, "516|882|0|" + Narrow(requester + L";0;0")},
        {"without the right", 0x1, L"<ApplyPenlark>" + items({{L"remove", admin}, {L"add", unresolved}}) +
                                       L"</ApplyPenlark>",
         true, {}, "517|883|1|" + Narrow(requester + L";" + unresolved + L";" + adminName)},
        {"an operation of another spelling", 0x8,
         L"<ApplyPenlark>" + items({{L"add", unresolved}, {L"Add", self}}) + L"</ApplyPenlark>", true,
         {L"AddComputer " + unresolved + L" " + host}, "516|882|0|" + Narrow(requester + L";-;-")},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring const session = Session(c.rights);
        std::size_t const before = m_penlark->ReadJournal().size();
        std::wstring const id = m_host.Send(Request(session, c.body));
        ClientReply const reply = m_host.WaitReply(id);
        InstanceEnd const end = m_host.WaitRequestEnd(id);
        EXPECT_TRUE(end.ended && !end.terminated) << Narrow(end.description);
        m_host.WaitNoTaskContexts();
        ASSERT_TRUE(reply.answered);
        EXPECT_EQ(1, reply.replies);
        EXPECT_EQ(c.calls, Calls(before));
        if (!c.refused) {
            EXPECT_EQ(L"ApplyPenlark.Response", reply.action) << Narrow(reply.body);
            EXPECT_EQ(c.entry, Entries(session));
            continue;
        }
        ASSERT_EQ(L"Exception", reply.action) << Narrow(reply.body);
        std::wstring const refusal = velix::messaging::GetMessageExceptionDescription(
            velix::messaging::ParseMessageExceptionFromXml(reply.body));
        // The refused request's entry ends with the failure it was answered
        // with; the apply that failed half-way journals its entry as applied.
        EXPECT_EQ(c.entry.rfind("517", 0) == 0 ? c.entry + ";" + Narrow(refusal) : c.entry, Entries(session));
    }
}

} // namespace
