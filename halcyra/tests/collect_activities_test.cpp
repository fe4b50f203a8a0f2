// Event-log collection on the workflow test host: the server's own
// collection activities in schemas laid out as the server's collection
// schemas are, agents in the model, and in the fan-out's place a step that
// hands back what each agent answered (a reply with log files, an exception
// reply, a failed send). The collection's completion loads the returned files
// into the real database, the journal steps write into the real session
// journal, and both are read back with psql.

#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drumlet/activity.h"
#include "drumlet/composite_activity.h"
#include "drumlet/execution_context.h"
#include "drumlet/factories.h"
#include "drumlet/schema.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/collect_activities.h"
#include "meridot/collect_complete_activity.h"
#include "meridot/journal_names.h"
#include "meridot/operation_context.h"
#include "meridot/write_session_action_activity.h"
#include "platform/security_descriptor.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/messages.h"
#include "qe/nt_system_service.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "quornel/stream_factories.h"
#include "rix/rix.h"
#include "rixserver/schedule.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "support/text_helpers.h"
#include "support/workflow_host.h"
#include "tiberan/event_log_writer.h"

namespace {

using halcyra_test::CWorkflowHost;
using halcyra_test::HostOptions;
using halcyra_test::InstanceEnd;
using namespace Velix;
using namespace VelixServer;
namespace messaging = velix::messaging;
using Record = CSendMessage2ClientsActivity::COperationContext;
using halcyra_test::Narrow;
using halcyra_test::ValueProperty;
using halcyra_test::Wide;

// A text of the activities library's own string table.
std::wstring LoadText(unsigned id)
{
    // The address of a function in the activities library picks the module whose string table is
    // read, so the expected texts come from the same resource as the library's own. The tests
    // compare failures with ids 11 and 39 this way and need no copy of the wording.
    return qe::LoadModuleString(
        qe::ModuleOfAddress(reinterpret_cast<void const*>(&CActivityHelper::Exception2XmlString)), id);
}

// ---- what the agents answer

struct AgentAnswer {
    // Logs is the default, so an agent nobody configured gives a good reply with no files.
    // ExceptionReply is a reply that carries a failure, SendFailed is a failure on the record with
    // no reply at all, and NotSent matches no branch in CFanOut, which leaves the record with
    // neither.
    enum Kind { Logs, ExceptionReply, SendFailed, NotSent } kind = Logs;
    std::vector<std::wstring> files; // log files the reply attaches
    // Read for ExceptionReply and SendFailed; both pass it to Failure, so the same word turns up
    // as the operation name in the reply and in the text of the journal entry.
    std::wstring failure;            // the failed operation's name
};

// A failure whose text tells which one it is.
EGeneric Failure(std::wstring const& operation)
{
    // InvalidOperationName is what Left::Failed and ReplyAgents read back, while Text is what the
    // journal tests look for. Failure(L"Refused") therefore shows as "53:Error:Refused" in a reply
    // and as ";failed: Refused" in the failed end record.
    return EGeneric(named_value("TypeName", _value_t(std::wstring(L"InvalidOperationException"))),
                    named_value("Text", _value_t(L"failed: " + operation)),
                    named_value("InvalidOperationName", _value_t(operation)));
}

// The answers by agent SID, and every request the fan-out handed on.
class CAgents {
public:
    void Set(std::wstring const& sid, AgentAnswer answer)
    {
        // The test's thread fills the map while workflow instances may read it from other threads,
        // so both sides take the lock. Get returns a copy, and the fan-out can open files and
        // build its reply without holding the lock.
        std::lock_guard lock(m_lock);
        m_answers[sid] = std::move(answer);
    }
    AgentAnswer Get(std::wstring const& sid)
    {
        std::lock_guard lock(m_lock);
        auto const found = m_answers.find(sid);
        // An unknown SID is not an error here: the default answer is a good reply without log
        // files. Tests that look only at who is reached rely on it and set no answers.
        return found == m_answers.end() ? AgentAnswer{} : found->second;
    }

private:
    std::mutex m_lock;
    std::map<std::wstring, AgentAnswer> m_answers;
};
// Global because the factory creates CFanOut without a way to hand it the fixture. Answers stay
// from one test to the next, so each test uses agent numbers of its own; a reused number would
// bring back an old answer whose file paths may since have been written again.
CAgents g_agents;

// Stands in for the fan-out: one record per target, holding what the agent
// answered to the request it was handed.
class CFanOut : public CActivity {
public:
    // The property objects are static so that registration and the later GetValue and SetValue
    // calls use the same key. Their names are the link targets of the "Send" node in Steps, except
    // Results, which is the source that "Complete" reads; a rename has to be made in both places.
    static inline SmartPtr<CDependencyProperty> const kKeys = ValueProperty(L"ObjectKeys");
    static inline SmartPtr<CDependencyProperty> const kMessage = ValueProperty(L"SendMessage");
    static inline SmartPtr<CDependencyProperty> const kBalance = ValueProperty(L"BalancingParameter");
    static inline SmartPtr<CDependencyProperty> const kException = ValueProperty(L"Exception");
    static inline SmartPtr<CDependencyProperty> const kResults = ValueProperty(L"Results");

    CFanOut() : CActivity(1)
    {
        for (auto const& p : {kKeys, kMessage, kBalance, kException, kResults})
            RegisterProperty(p);
    }
    EStatus Execute(SmartPtr<CActivityExecutionContext>) override
    {
        // With a pending exception the step closes without setting Results, so the completion has
        // nothing to work on. The value is tested for being an object before the cast, because the
        // property may be unset when nothing has failed.
        _value_t const pending = GetValue(kException);
        if (pending.has_value() && pending.is_object() && value_cast<SmartPtr<qe::CExceptionHolder>>(pending))
            return Closed;
        _value_t const keys = GetValue(kKeys);
        // Covers a selection that failed and left no keys, and also one that chose nobody, since
        // an empty list counts as having no value. In both cases Results stays unset.
        if (!keys.has_value())
            return Closed;
        auto const request = value_cast<SmartPtr<messaging::IMessage>>(GetValue(kMessage));
        std::list<SmartPtr<SmartPtrObj>> results;
        for (SmartPtr<SmartPtrObj> const& item : static_cast<std::list<SmartPtr<SmartPtrObj>>>(keys)) {
            // The list holds base pointers, so each item is converted back to an object key first.
            // The key's instance id is the agent's SID, which is also the key of g_agents.
            Rix::CObjectKey const key = *SmartPtr<Rix::CObjectKey>(item);
            SmartPtr<Record> const record(new Record(key));
            AgentAnswer const answer = g_agents.Get(key.GetInstanceID());
            if (answer.kind == AgentAnswer::Logs) {
                // Each Reference must equal the name of an attachment added below, and both loops
                // build it from the same index. Two files give references log0 and log1 in the
                // body and attachments log0 and log1; no files give an empty EventLogs element,
                // still a good reply.
                std::wstring body = L"<CollectEventLog.Response><EventLogs>";
                for (std::size_t i = 0; i < answer.files.size(); ++i)
                    body += L"<EventLog type=\"System\"><Reference>log" + std::to_wstring(i) +
                            L"</Reference></EventLog>";
                SmartPtr<messaging::IMessage> const reply = messaging::CreateMessage(
                    3, L"CollectEventLog.Response", body + L"</EventLogs></CollectEventLog.Response>");
                for (std::size_t i = 0; i < answer.files.size(); ++i)
                    reply->GetAttachments().Add(
                        L"log" + std::to_wstring(i),
                        SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(answer.files[i])));
                record->SetReply(reply);
            } else if (answer.kind == AgentAnswer::ExceptionReply) {
                // This counts as a reply, unlike the SendFailed branch, which sets an exception on
                // the record instead. The tests expect the completion to report both as "Error"
                // with the operation's name.
                record->SetReply(messaging::CreateExceptionMessage(3, Failure(answer.failure)));
            } else if (answer.kind == AgentAnswer::SendFailed) {
                record->SetException(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(Failure(answer.failure))));
            }
            // The record is added whatever the outcome, so the results have one entry per key and
            // keep the order of the keys. The expected order of the reply's agents in the tests
            // depends on this.
            results.push_back(SmartPtr<SmartPtrObj>(record));
        }
        SetValue(kResults, _value_t(results));
        (void)request;
        return Closed;
    }
};

// ---- what the collection left, by instance

struct Left {
    // CCapture stores an entry for each name in kCaptured, even when the property had no value. A
    // map with no entries at all means that the capture step did not run for that instance.
    std::map<std::wstring, _value_t> values;

    bool Has(std::wstring const& name) const
    {
        // False both for a name that is missing and for one without a value. An empty list also
        // has no value, so use Keys to tell "no list" from "a list of nobody".
        auto const found = values.find(name);
        return found != values.end() && found->second.has_value();
    }
    std::wstring Text(std::wstring const& name) const
    {
        return Has(name) ? static_cast<std::wstring>(values.at(name)) : L"(unset)";
    }
    SmartPtr<messaging::IMessage> Message(std::wstring const& name) const
    {
        return Has(name) ? value_cast<SmartPtr<messaging::IMessage>>(values.at(name))
                         : SmartPtr<messaging::IMessage>();
    }
    // The SIDs of a key list, "(unset)" for none.
    std::vector<std::wstring> Keys(std::wstring const& name) const
    {
        // An empty list holds no value but is still a list.
        auto const found = values.find(name);
        // Three outcomes stay apart: no list gives one "(unset)" text, an empty list gives an
        // empty vector, and a filled list gives its SIDs in order. The tests need the difference,
        // because a request that fails leaves no list while a selection that finds no suitable
        // agent leaves an empty one.
        if (found == values.end() || !found->second.container())
            return {L"(unset)"};
        if (!found->second.has_value())
            return {};
        std::vector<std::wstring> sids;
        for (SmartPtr<SmartPtrObj> const& item : static_cast<std::list<SmartPtr<SmartPtrObj>>>(values.at(name)))
            sids.push_back(SmartPtr<Rix::CObjectKey>(item)->GetInstanceID());
        return sids;
    }
    // The failed operation's name of the pending exception, "" for none.
    std::wstring Failed() const
    {
        if (!Has(L"Exception") || !values.at(L"Exception").is_object())
            return L"";
        auto const held = value_cast<SmartPtr<qe::CExceptionHolder>>(values.at(L"Exception"));
        if (!held)
            return L"";
        // An exception without an operation name is told by its what() text instead. An expected
        // value in the tests may therefore be an operation such as "Earlier" or a whole message.
        _value_t const name = held->GetException().get_value("InvalidOperationName");
        return name.has_value() ? name.as_wstring() : Wide(held->GetException().what());
    }
};

// This one list drives the making, registering and copying of the capture's properties. A name
// added here also needs a link to the "Capture" node in Steps, or its value stays unset.
std::vector<std::wstring> const kCaptured = {L"ServicesList", L"ServiceMessage", L"TypeLogs", L"Agents",
                                             L"CollectBalanceParameter", L"Reply", L"TempFiles", L"Exception"};

class CCapture : public CActivity {
public:
    static SmartPtr<CDependencyProperty> const& Property(std::wstring const& name)
    {
        // Built once on first use, which C++ makes safe when several instances start together.
        // Registration and reading must share the same property objects, so both go through this
        // map. A name outside kCaptured makes at() throw std::out_of_range.
        static std::map<std::wstring, SmartPtr<CDependencyProperty>> const properties = [] {
            std::map<std::wstring, SmartPtr<CDependencyProperty>> made;
            for (std::wstring const& n : kCaptured)
                made[n] = ValueProperty(n.c_str());
            return made;
        }();
        return properties.at(name);
    }
    CCapture() : CActivity(1)
    {
        for (std::wstring const& name : kCaptured)
            RegisterProperty(Property(name));
    }
    EStatus Execute(SmartPtr<CActivityExecutionContext> context) override
    {
        // The values are gathered before the lock is taken, so the lock covers just the store into
        // the shared map.
        Left left;
        for (std::wstring const& name : kCaptured)
            left.values[name] = GetValue(Property(name));
        std::lock_guard lock(s_lock);
        // Keyed by the instance id, so collections that run at the same time do not overwrite each
        // other's results. The text form of the id has to be made the same way here and in Of.
        s_left[qe::CGuid(context->GetInstance()->GetInstanceID()).toString()] = left;
        return Closed;
    }
    static Left Of(_GUID const& id)
    {
        std::lock_guard lock(s_lock);
        auto const found = s_left.find(qe::CGuid(id).toString());
        // An instance that did not reach the capture gives an empty Left: Has is false for each
        // name, Text says "(unset)" and Failed says "". Call this after WaitInstanceEnd, since an
        // instance still running would look the same.
        return found == s_left.end() ? Left{} : found->second;
    }

private:
    static inline std::mutex s_lock;
    static inline std::map<std::wstring, Left> s_left;
};

// The console collection's root: what the request and the client
// identification give the schema. The request is not the root's "Message":
// the test's instances have no channel to answer on.
class CRequestRoot : public CSequenceActivity {
public:
    CRequestRoot() : CSequenceActivity(2)
    {
        // These names serve two callers: RunRequest sets values under them when it starts the
        // instance, and the links in Steps read them from the node "Root". The objects are static,
        // so all root instances register the same ones.
        static SmartPtr<CDependencyProperty> const properties[] = {
            ValueProperty(L"Request"), ValueProperty(L"ClientSessionId"), ValueProperty(L"ClientComputerName"),
            ValueProperty(L"ClientKey"), ValueProperty(L"Exception")};
        for (auto const& p : properties)
            RegisterProperty(p);
    }
};

// ---- the schemas

SmartPtr<CSchemaNode> LinkedNode(std::wstring const& type, std::wstring const& name,
                                 std::vector<std::vector<std::wstring>> const& links = {},
                                 std::vector<SmartPtr<CSchemaNode>> const& children = {})
{
    // Each link holds three texts: the source activity, its property, and the property of this
    // node that receives the value. {"Select", "ServicesList", "ObjectKeys"} feeds this node's
    // ObjectKeys from what Select left in ServicesList. The parts are indexed without a check, so
    // a link needs all three.
    SmartPtr<CSchemaNode> node(new CSchemaNode(type));
    node->AddAttribute(L"Name", _value_t(name));
    for (auto const& link : links)
        node->AddLink(CSchemaNode::CLink(link[0], link[1], link[2]));
    for (auto const& child : children)
        node->AddChildNode(child);
    return node;
}

// begin, its journal write, the selection, the fan-out, the completion, the
// end and its journal write; the capture last.
std::vector<SmartPtr<CSchemaNode>> Steps(SmartPtr<CSchemaNode> select, bool scheduled)
{
    // The root nodes made in CollectOptions must carry this name, because the links below look it
    // up by text. The same holds for Begin, Select, Send, Complete and End, which later steps name
    // as sources.
    std::wstring const root = L"Root";
    std::vector<std::vector<std::wstring>> begin = {{root, L"ClientSessionId", L"ClientSessionId"},
                                                    {root, L"Exception", L"Exception"}};
    // The two collections differ in what starts them. A schedule hands over the key of the object
    // whose timer fired, while a console hands over a message, held in the root as "Request" and
    // linked to the step's "Message".
    begin.push_back(scheduled ? std::vector<std::wstring>{root, L"ObjectKey", L"ObjectKey"}
                              : std::vector<std::wstring>{root, L"Request", L"Message"});
    std::vector<std::vector<std::wstring>> end = {
        {root, L"ClientSessionId", L"ClientSessionId"}, {root, L"Exception", L"Exception"},
        {L"Select", L"TypeLogs", L"TypeLogs"},         {L"Complete", L"Message", L"Message"}};
    if (scheduled) {
        // The scheduled end gets the selected keys as well as the Agents text of the begin step.
        // The console's end gets its Agents from the selection, along with the computer name and
        // key of the client.
        end.push_back({L"Select", L"ServicesList", L"ObjectKeys"});
        end.push_back({L"Begin", L"Agents", L"Agents"});
    } else {
        end.push_back({root, L"ClientComputerName", L"ClientComputerName"});
        end.push_back({root, L"ClientKey", L"ClientKey"});
        end.push_back({L"Select", L"Agents", L"Agents"});
    }
    // The order matters because steps read what earlier ones left: Send needs Select's list and
    // message, Complete needs Send's Results, and End needs Complete's Message. Each journal write
    // comes after the step that fills its SessionId and SessionActionInfo. The root's Exception is
    // linked to the steps built here, so a pending failure is visible along the whole chain.
    return {
        LinkedNode(CCollectBeginActivity::m_name, L"Begin", begin),
        LinkedNode(CWriteSessionActionActivity::m_name, scheduled ? L"BeginScheduleCollect" : L"BeginCollect",
                   {{L"Begin", L"SessionId", L"SessionId"},
                    {L"Begin", L"SessionActionInfo", L"SessionActionInfo"},
                    {root, L"Exception", L"Exception"}}),
        select,
        LinkedNode(L"CollectTest.FanOut", L"Send",
                   {{L"Select", L"ServicesList", L"ObjectKeys"},
                    {L"Select", L"ServiceMessage", L"SendMessage"},
                    {L"Select", L"CollectBalanceParameter", L"BalancingParameter"},
                    {root, L"Exception", L"Exception"}}),
        LinkedNode(CCollectCompleteActivity::m_name, L"Complete",
                   {{L"Send", L"Results", L"Results"}, {root, L"Exception", L"Exception"}}),
        LinkedNode(CCollectEndActivity::m_name, L"End", end),
        LinkedNode(CWriteSessionActionActivity::m_name, L"EndCollect",
                   {{L"End", L"SessionId", L"SessionId"},
                    {L"End", L"SessionActionInfo", L"SessionActionInfo"},
                    {root, L"Exception", L"Exception"}}),
        LinkedNode(L"CollectTest.Capture", L"Capture",
                   {{L"Select", L"ServicesList", L"ServicesList"},
                    {L"Select", L"ServiceMessage", L"ServiceMessage"},
                    {L"Select", L"TypeLogs", L"TypeLogs"},
                    {scheduled ? L"Begin" : L"Select", L"Agents", L"Agents"},
                    {L"Select", L"CollectBalanceParameter", L"CollectBalanceParameter"},
                    {L"Complete", L"Message", L"Reply"},
                    {L"Complete", L"TempFiles", L"TempFiles"},
                    {root, L"Exception", L"Exception"}}),
    };
}

HostOptions CollectOptions()
{
    HostOptions options;
    // The keys are the type names used by the schema nodes, and a node of such a type is created
    // through the factory given here. The server's own activities need no entry; their nodes use
    // the m_name of their class.
    options.activities = {
        {L"CollectTest.FanOut", SmartPtr<IActivityFactory>(new CActivityFactory<CFanOut>)},
        {L"CollectTest.Capture", SmartPtr<IActivityFactory>(new CActivityFactory<CCapture>)},
        {L"CollectTest.Root", SmartPtr<IActivityFactory>(new CActivityFactory<CRequestRoot>)},
    };
    // Both selections are named "Select", so Steps can link to either without knowing which class
    // runs behind it.
    SmartPtr<CSchemaNode> const scheduleSelect = LinkedNode(CScheduleCollectActivity::m_name, L"Select",
                                                            {{L"Root", L"ObjectKey", L"ObjectKey"},
                                                             {L"Root", L"Exception", L"Exception"}});
    SmartPtr<CSchemaNode> const requestSelect =
        LinkedNode(CCollectActivity::m_name, L"Select",
                   {{L"Root", L"Request", L"Message"}, {L"Root", L"Exception", L"Exception"}});
    // The schema names are the ones RunSchedule and RunRequest start. The flag passed to Steps has
    // to agree with the root and the selection: true goes with the schedule root, which supplies
    // ObjectKey, and false with the test root, which supplies Request.
    options.schemas = {
        {L"CollectTest.Schedule",
         LinkedNode(CScheduleCollectRootActivity::m_name, L"Root", {}, Steps(scheduleSelect, true))},
        {L"CollectTest.Request", LinkedNode(L"CollectTest.Root", L"Root", {}, Steps(requestSelect, false))},
    };
    return options;
}

// ---- the fixture

std::wstring const kConsoleSession = L"{C0115EC7-0000-4000-8000-000000000001}";
// Used in three places that must agree: the console object in the model, the sender address and
// the ClientKey of a request. The journal tests also expect it in the parameters after the
// computer name.
std::wstring const kCollectConsoleId = L"{C0115EC7-0000-4000-8000-0000000000FF}";

class Collect : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Rows that are already present are left alone, so the insert does not fail when they
        // exist.
        m_host.Psql("insert into dbo.eventlog (logtype, logname) values (1, 'Application'), (2, 'System'), "
                    "(3, 'Security'), (4, 'Vantorel') on conflict do nothing");
        // The computer's name and SID are read from the service in the host's own runtime, so the
        // expected journal text of scheduled collections, which begins with both, fits whatever
        // machine the tests run on.
        SmartPtr<qe::INtSystemService> const system(m_host.Runtime().Get(typeid(qe::INtSystemService)));
        m_computer = system->GetComputerNameW();
        m_computerSid = system->GetDomainComputerSID()->toString();
    }

    // The last part of the SID is 5000 plus the agent's number, which Number undoes: Sid(51) ends
    // in "-5051" and reads back as 51. Child servers take their SIDs from here too, with numbers
    // from 800 up, clear of those used for agents.
    std::wstring Sid(int n) const { return m_host.DomainSid() + L"-" + std::to_wstring(5000 + n); }

    // An agent below the parent: its state, corruption, own schedule, kind.
    struct AgentSpec {
        // The tests fill these fields by position, as in {2, true, false, 1}, so their order is
        // part of how the cases read. Moving or inserting a field would change the meaning of
        // those lists, often without a compile error.
        int n;
        bool on = true;
        bool corrupted = false;
        int ownSchedule = 0; // 0 none, 1 without items, 2 with items
        bool linux = false;
    };
    Rix::CObjectKey Agent(AgentSpec const& spec, Rix::CObjectKey const& parent)
    {
        Rix::CObjectKey const key = Rix::MakeObjectKey(L"Service", L"Vantorel", Sid(spec.n));
        SmartPtr<Rix::CRixObject> object(new CZemService(parent, key, spec.linux));
        m_host.Model()->Insert(object);
        SmartPtr<CZemService> const agent(object);
        agent->SetHostName(L"pc" + std::to_wstring(spec.n) + L".alpha.test");
        CZemService::CState state;
        // A session number other than zero is what makes the agent count as on.
        state.m_session = spec.on ? 1 : 0;
        agent->SetState(state, 0, CZemService::KeepMarker);
        if (spec.corrupted) {
            SmartPtr<CZemObject::CReasonCorrupt> const reason(new CZemObject::CReasonCorrupt);
            reason->m_reasons[L"CN=pc"].m_codes.insert(CZemObject::CReasonCorrupt::Duplicate);
            agent->SetReasonCorrupt(reason);
        }
        // The agent's own schedule has no log flags set; here it matters just whether it exists
        // and has timers. A test that fires an agent's own timer replaces it through SetSchedule
        // with the flags it wants.
        if (spec.ownSchedule != 0)
            agent->SetCollectSchedule(Schedule(false, false, false, spec.ownSchedule == 2));
        // The agent needs a row in the database as well as an object in the model. Stored joins
        // the loaded records to this table and names each agent by msid, so without the row its
        // events would be missing from the result.
        m_host.Psql("insert into dbo.client (clientclass, clienttype, msid) values ('Service', 'Vantorel', '" +
                    Narrow(Sid(spec.n)) + "')");
        return key;
    }
    static SmartPtr<CSchedule const> Schedule(bool application, bool security, bool system, bool items = true)
    {
        SmartPtr<CSchedule> const schedule(new CSchedule);
        schedule->m_applicationLog = application;
        schedule->m_securityLog = security;
        schedule->m_systemLog = system;
        // A schedule with no items still has its log flags but no timer. The tests use it to show
        // that an agent with such a schedule goes on following its server.
        if (items) {
            CSchedule::CItem item;
            item.m_interval = 1;
            item.m_unit = CSchedule::Hours;
            item.m_start = _time_t(1767225600LL);
            schedule->m_items.push_back(item);
        }
        return schedule;
    }
    void SetSchedule(Rix::CObjectKey const& key, SmartPtr<CSchedule const> const& schedule)
    {
        // Replaces the schedule of an object that is already in the model, so the object has to be
        // inserted first. It serves the server itself, child servers and agents alike.
        SmartPtr<CZemObject>(m_host.Model()->Select(key))->SetCollectSchedule(schedule);
    }

    // An agent's System log with the events given, as its writer makes it.
    std::wstring LogFile(int agent, std::vector<int> const& eventIds)
    {
        // The counter gives each file of a test its own path, even when one agent returns several.
        // It starts again at 0 with each fixture, so a later test writes over the files of an
        // earlier one.
        std::wstring const path = L"C:\\tmp\\collect" + std::to_wstring(m_files++) + L".xml";
        // The field order here is the order of the values in each record below: time, event id,
        // source, order, threat level. Change both together.
        SmartPtr<Tiberan::CDataSchema> const schema(new Tiberan::CDataSchema(
            {{L"tg", Tiberan::FieldDateTime, L"Time generated"}, {L"eid", Tiberan::FieldInt32, L"Event ID"},
             {L"sn", Tiberan::FieldString, L"Source name"}, {L"o", Tiberan::FieldInt32, L"Order"},
             {L"tl", Tiberan::FieldInt32, L"Threat level"}}));
        Tiberan::CXmlEventLogWriter writer(path);
        writer.BeginWriteHeader();
        writer.GetSchemaElementWriter().WriteDataSchema(*schema);
        SmartPtr<Tiberan::CRecordWriterBase> const set = writer.GetRecordWriter2(schema, L"EventLogRecords");
        // The count is taken from the list, so it agrees with the records that follow. The
        // clientSid names the agent the file belongs to, and a file made for one agent but
        // returned by another would still name the first.
        set->BeginWriteHeader(L"count", std::to_wstring(eventIds.size()));
        set->BeginWriteHeader(L"clientSid", Sid(agent));
        set->BeginWriteHeader(L"logType", L"System");
        int order = 0;
        // The braced values are evaluated from left to right, so the time uses the order before it
        // is raised. For {7001, 7002} the first record has the base time and order 1, the second
        // the base time plus one second and order 2.
        for (int id : eventIds)
            set->WriteRecord(Tiberan::TRecord({_value_t(_time_t(1767225600LL + order)), _value_t(id),
                                               _value_t(std::wstring(L"Source")), _value_t(++order), _value_t(1)}));
        // The record set is closed before the writer around it, the reverse of the order in which
        // they were opened.
        set->EndWriteHeader();
        writer.EndWriteHeader();
        return path;
    }

    Left RunSchedule(Rix::CObjectKey const& key)
    {
        // The instance runs on its own after this call returns, so the capture may be read after
        // the wait below and not before. The checks there do not stop the helper; it returns
        // whatever was captured and the test goes on to its own checks.
        _GUID const id =
            m_host.StartInternalCommand(L"CollectTest.Schedule", {{L"ObjectKey", _value_t(Rix::MakePObjectKey(key))}});
        InstanceEnd const end = m_host.WaitInstanceEnd(id);
        EXPECT_TRUE(end.ended);
        EXPECT_FALSE(end.terminated) << Narrow(end.description);
        return CCapture::Of(id);
    }

    // The console's request as it reaches the schema.
    static SmartPtr<messaging::IMessage> ConsoleRequest(std::wstring const& body)
    {
        // The body is passed on as it is, without being parsed here, which lets a test send text
        // that is not XML and see how the selection deals with it.
        SmartPtr<messaging::IMessage> const message = messaging::CreateMessage(3, L"CollectEventLog", body);
        auto& known = message->GetHeaders()->GetWellKnownHeaders();
        known.SetSessionID(kConsoleSession);
        known.SetFrom(velix::network::CEndpointAddress(
            velix::network::CEndpointComponent(L"Console", L"TamselMonitoring", L"CONSOLE-7", kCollectConsoleId)));
        return message;
    }
    void OpenConsoleSession()
    {
        // Call this before RunRequest: the journal entries are read by this session's id. The user
        // name and SID set below are the first two parameters the tests expect in each entry.
        Rix::CObjectKey const console = m_host.AddConsole(L"TamselMonitoring", kCollectConsoleId);
        m_host.AddSession(console, kConsoleSession);
        SmartPtr<CSession> const session(
            m_host.Model()->Select(Rix::MakeObjectKey(L"Session", L"Logic", kConsoleSession)));
        session->SetUserName(L"ALPHA\\admin");
        session->SetUserSid(m_host.DomainSid() + L"-500");
    }
    Left RunRequest(std::wstring const& body, TPropertyMap extra = {})
    {
        // The four standard values are written over the caller's map, so extra can add properties
        // such as Exception but cannot replace these.
        extra[L"Request"] = _value_t(ConsoleRequest(body));
        extra[L"ClientSessionId"] = _value_t(kConsoleSession);
        extra[L"ClientComputerName"] = _value_t(std::wstring(L"CONSOLE-7"));
        extra[L"ClientKey"] = _value_t(Rix::MakePObjectKey(L"Console", L"TamselMonitoring", kCollectConsoleId));
        _GUID const id = m_host.StartInternalCommand(L"CollectTest.Request", extra);
        InstanceEnd const end = m_host.WaitInstanceEnd(id);
        EXPECT_TRUE(end.ended);
        EXPECT_FALSE(end.terminated) << Narrow(end.description);
        return CCapture::Of(id);
    }

    // The session's journal entries, "event|template|result|parameters".
    std::vector<std::string> Entries(std::wstring const& session) const
    {
        // The parameters are stored as XML; the query takes the v attribute of each p element and
        // joins them with semicolons. A start entry of a schedule comes back as
        // "33|833|0|name;SID;agents;logs". Ordering by the action's id lets the tests tell start
        // from end by position.
        std::string const all = m_host.Psql(
            "select a.actioncode || '|' || a.templatecode || '|' || a.resultcode || '|' || "
            "array_to_string(xpath('/ps/p/@v', a.actionparameters::xml)::text[], ';') "
            "from dbo.sessionaction a join dbo.clientsession s on s.clientsessionid = a.clientsessionid "
            "where s.sessionguid = '" + Narrow(session) + "' order by a.sessionactionid");
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < all.size()) {
            // The last line has no newline after it, so find returns npos and min cuts it back to
            // the length of the text. The start then moves past the end and the loop stops. Empty
            // output gives no lines.
            std::size_t const end = std::min(all.find('\n', start), all.size());
            lines.push_back(all.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }
    // "agent n:event ids" of the stored System records, by agent.
    std::string Stored() const
    {
        // One line per agent with its event ids in rising order, whichever file they came from.
        // Agent 1 with files {7001, 7002} and {7003} gives one line ending in
        // "-5001:7001,7002,7003". An agent with no stored record has no line.
        return m_host.Psql("select c.msid || ':' || string_agg(l.eventid::text, ',' order by l.eventid) "
                           "from dbo.serviceeventlogs l join dbo.client c on c.clientid = l.clientid "
                           "group by c.msid order by c.msid");
    }
    std::string StoredFor(int n, std::string const& events) const { return Narrow(Sid(n)) + ":" + events; }

    static std::wstring Logs(std::vector<std::wstring> const& types)
    {
        std::wstring text;
        // The display names are appended in the order given, so callers must list the types in the
        // order the collection is expected to use: the fixed order for a schedule, the request's
        // own order for a console.
        for (std::wstring const& type : types)
            AppendEventLogDisplayName(type, text);
        return text;
    }
    // Each reply entry as "n:OK" or "n:Error:operation", n the agent's number.
    std::vector<std::wstring> ReplyAgents(SmartPtr<messaging::IMessage> const& reply) const
    {
        // A missing reply and a body that does not parse each come back as a marker text, so a
        // failed comparison shows which of the two happened.
        if (!reply)
            return {L"(no reply)"};
        xml::pdocument document;
        if (!document.put_xml_text(reply->GetBody()))
            return {L"(not XML)"};
        std::vector<std::wstring> agents;
        xml::pnodelist const list = document >> xml::nodelist(L"/CollectEventLog.Response/ResponseAgents/Agent");
        for (LONG i = 0; i < list.length(); ++i) {
            xml::pnode const agent = list.item(i);
            std::wstring text = Number(agent.get_attribute(L"CSID").get_text().wstr()) + L":" +
                                std::wstring(agent.get_attribute(L"responseCode").get_text().wstr());
            // The operation's name is added just for an entry with an Exception element, so a good
            // agent reads "51:OK" and a failed one "53:Error:Refused".
            if (xml::pnode const failed = agent.get_node(L"Exception/InvalidOperationName"); failed.valid())
                text += L":" + std::wstring(failed.get_text().wstr());
            agents.push_back(text);
        }
        return agents;
    }
    std::wstring Number(std::wstring const& sid) const
    {
        // Takes the digits after the last hyphen and subtracts the 5000 that Sid added. A text
        // that does not end in a number makes stoi throw, which is why Numbers passes the
        // "(unset)" marker through unchanged.
        return std::to_wstring(std::stoi(sid.substr(sid.rfind(L'-') + 1)) - 5000);
    }
    std::vector<std::wstring> Numbers(std::vector<std::wstring> const& sids) const
    {
        std::vector<std::wstring> numbers;
        for (std::wstring const& sid : sids)
            numbers.push_back(sid == L"(unset)" ? sid : Number(sid));
        return numbers;
    }

    // A new host is built for each test, with the activities and schemas of CollectOptions. The
    // model objects, servers and sessions a test adds go into this host.
    CWorkflowHost m_host{CollectOptions()};
    std::wstring m_computer, m_computerSid;
    int m_files = 0;
};

std::wstring Body(SmartPtr<messaging::IMessage> const& message)
{
    // A null message gives a marker text, so a missing message shows up as a readable mismatch and
    // is not dereferenced.
    return message ? message->GetBody() : L"(no message)";
}
std::wstring Action(SmartPtr<messaging::IMessage> const& message)
{
    return message ? message->GetHeaders()->GetWellKnownHeaders().GetAction() : L"(no message)";
}

// ---- the scheduled collection

TEST_F(Collect, AServersScheduleReachesItsAgentsThatFollowItAndLoadsWhatTheyReturn)
{
    Rix::CObjectKey const self = m_host.SelfKey();
    // All three flags are set and the schedule has a timer. The body expected below lists a fourth
    // log, the product's own, which has no flag and comes last.
    SetSchedule(self, Schedule(true, true, true));
    Agent({1}, self);
    Agent({2, true, false, 1}, self); // an own schedule without timers: the server's applies
    Agent({3, false}, self);          // off
    Agent({4, true, true}, self);     // corrupted: named at the start, not reached
    Agent({5, true, false, 2}, self); // on its own timer
    Agent({6}, self);
    // Agent 1 returns two files and agent 2 one, so three temporary files are expected after
    // completion. Agent 6 is reached but its send fails, so it counts among the targets and adds
    // no file.
    g_agents.Set(Sid(1), {AgentAnswer::Logs, {LogFile(1, {7001, 7002}), LogFile(1, {7003})}});
    g_agents.Set(Sid(2), {AgentAnswer::Logs, {LogFile(2, {7010})}});
    g_agents.Set(Sid(6), {AgentAnswer::SendFailed, {}, L"Unreachable"});

    Left const left = RunSchedule(self);

    EXPECT_EQ(L"", left.Failed());
    EXPECT_EQ(L"CollectEventLog", Action(left.Message(L"ServiceMessage")));
    EXPECT_EQ(L"<CollectEventLog><EventLogs><EventLog type=\"Application\"/><EventLog type=\"Security\"/>"
              L"<EventLog type=\"System\"/><EventLog type=\"Vantorel\"/></EventLogs></CollectEventLog>",
              Body(left.Message(L"ServiceMessage")));
    EXPECT_TRUE(left.Has(L"CollectBalanceParameter"));
    // The store's order of the server's children, less those not reached.
    std::vector<std::wstring> expected;
    // The expected order is read from the model, because it need not be the order in which the
    // agents were inserted. Agents 3, 4 and 5 drop out as off, corrupted and running on a timer of
    // their own.
    for (SmartPtr<Rix::CRixObject> const& child :
         m_host.Model()->SelectChild(self, Rix::MakeObjectType(L"Service", L"Vantorel"))) {
        std::wstring const n = Number(child->GetKey().GetInstanceID());
        if (n == L"1" || n == L"2" || n == L"6")
            expected.push_back(n);
    }
    EXPECT_EQ(expected, Numbers(left.Keys(L"ServicesList")));
    std::wstring const logs = Logs({L"Application", L"Security", L"System", L"Vantorel"});
    EXPECT_EQ(logs, left.Text(L"TypeLogs"));

    // Each agent's outcome in the reply; every file of the good replies loaded.
    std::vector<std::wstring> replyExpected;
    for (std::wstring const& n : expected)
        replyExpected.push_back(n == L"6" ? n + L":Error:Unreachable" : n + L":OK");
    EXPECT_EQ(replyExpected, ReplyAgents(left.Message(L"Reply")));
    EXPECT_EQ(3u, left.Has(L"TempFiles") ? static_cast<std::vector<std::wstring>>(left.values.at(L"TempFiles")).size()
                                         : 0u);
    EXPECT_EQ(StoredFor(1, "7001,7002,7003") + "\n" + StoredFor(2, "7010"), Stored());

    // The start names the corrupted agent too; the end only those reached.
    auto names = [&](std::vector<int> const& ns) {
        // Walks the children in the model's order and not in the order of the numbers given,
        // because the journal is expected to list the agents as the model does.
        std::list<Rix::CObjectKey> keys;
        for (SmartPtr<Rix::CRixObject> const& child :
             m_host.Model()->SelectChild(self, Rix::MakeObjectType(L"Service", L"Vantorel")))
            for (int n : ns)
                if (Number(child->GetKey().GetInstanceID()) == std::to_wstring(n))
                    keys.push_back(child->GetKey());
        return Narrow(GetReportTargetNames(m_host.Model(), keys));
    };
    std::string const server = Narrow(m_computer) + ";" + Narrow(m_computerSid) + ";";
    // The two entries differ in their agents: the start has 1, 2, 4 and 6, the end 1, 2 and 6.
    // Both keep result code 0 although agent 6 could not be reached, so one agent's failure does
    // not fail a scheduled collection's end record.
    EXPECT_EQ((std::vector<std::string>{"33|833|0|" + server + names({1, 2, 4, 6}) + ";" + Narrow(logs),
                                        "34|834|0|" + server + names({1, 2, 6}) + ";" + Narrow(logs)}),
              Entries(m_host.SelfSessionId()));
}

TEST_F(Collect, WhatASchedulesFlagsAndKeyReach)
{
    struct Case {
        char const* name;
        bool application, security, system;
        std::vector<AgentSpec> agents;
        bool agentKey;                      // the schedule of the first agent fired, not the server's
        std::vector<std::wstring> reached; // agent numbers
        std::vector<std::wstring> types;
    };
    std::vector<Case> const cases = {
        {"no flags: the product log only", false, false, false, {{11}}, false, {L"11"}, {L"Vantorel"}},
        {"application and system", true, false, true, {{12}}, false, {L"12"}, {L"Application", L"System", L"Vantorel"}},
        {"no agent follows the server", true, true, true, {{13, false}, {15, true, false, 2}}, false,
         {}, {L"Application", L"Security", L"System", L"Vantorel"}},
        {"an agent's own timer reaches it even off and corrupted", false, true, false, {{16, false, true, 2}}, true,
         {L"16"}, {L"Security", L"Vantorel"}},
    };
    // Each case gets a child server of its own, so the agents of earlier cases are not among its
    // children and cannot be reached by its schedule.
    int serverNumber = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ++serverNumber;
        Rix::CObjectKey const server =
            m_host.AddChildServer(Sid(900 + serverNumber), L"child" + std::to_wstring(serverNumber) + L".alpha.test");
        std::vector<Rix::CObjectKey> keys;
        for (AgentSpec const& spec : c.agents)
            keys.push_back(Agent(spec, server));
        // A case with agentKey set needs at least one agent, since the first one becomes the
        // object whose schedule fires.
        Rix::CObjectKey const fired = c.agentKey ? keys.front() : server;
        SetSchedule(fired, Schedule(c.application, c.security, c.system));
        // All cases write to the same session journal, so a case is judged by what it adds. Its
        // start entry is then at index before and its end entry at before + 1.
        std::size_t const before = Entries(m_host.SelfSessionId()).size();

        Left const left = RunSchedule(fired);
        EXPECT_EQ(L"", left.Failed());
        std::wstring body = L"<CollectEventLog><EventLogs>";
        for (std::wstring const& type : c.types)
            body += L"<EventLog type=\"" + type + L"\"/>";
        EXPECT_EQ(body + L"</EventLogs></CollectEventLog>", Body(left.Message(L"ServiceMessage")));
        EXPECT_EQ(Logs(c.types), left.Text(L"TypeLogs"));
        EXPECT_EQ(c.reached, Numbers(left.Keys(L"ServicesList")));
        std::vector<std::string> const entries = Entries(m_host.SelfSessionId());
        // An ASSERT, because the checks below index both new entries and must not run when one is
        // missing.
        ASSERT_EQ(before + 2, entries.size());
        if (c.reached.empty()) {
            // No agent: "0" for the agents in both records.
            std::string const tail = ";0;" + Narrow(Logs(c.types));
            // The search text begins with the semicolon that ends the server's SID, so the "0"
            // must be the whole agents parameter and not the tail of another value.
            EXPECT_NE(std::string::npos, entries[before].find(tail)) << entries[before];
            EXPECT_NE(std::string::npos, entries[before + 1].find(tail)) << entries[before + 1];
        }
    }
}

TEST_F(Collect, AScheduleOfNoMachineOrAGoneObject)
{
    // A machine object under a key of neither class: the request is built,
    // the selection fails and is caught; the end record stays a success.
    Rix::CObjectKey const odd = Rix::MakeObjectKey(L"Workstation", L"Vantorel", Sid(30));
    SmartPtr<Rix::CRixObject> object(new CZemService(m_host.SelfKey(), odd, false));
    m_host.Model()->Insert(object);
    SetSchedule(odd, Schedule(false, false, false));
    Left const left = RunSchedule(odd);
    // The failure bears the name of the step that caught it. The message was built before the
    // failure, so it is there, while the key list was not set and the fan-out and completion had
    // nothing to do.
    EXPECT_EQ(L"VelixServer::CScheduleCollectActivity::Execute", left.Failed());
    EXPECT_TRUE(left.Message(L"ServiceMessage"));
    EXPECT_EQ(std::vector<std::wstring>{L"(unset)"}, left.Keys(L"ServicesList"));
    EXPECT_FALSE(left.Has(L"Reply"));
    EXPECT_EQ(1u, m_host.TraceCount("[VelixServer::CScheduleCollectActivity::Execute]  exception"));
    EXPECT_EQ(1u, m_host.TraceCount("[VelixServer::CCollectBeginActivity::CollectScheduleBegin] Exception:  exception"));
    std::string const server = Narrow(m_computer) + ";" + Narrow(m_computerSid) + ";";
    std::string const logs = Narrow(Logs({L"Vantorel"}));
    // An object that is no known target reads "-" in the start entry, where the begin step found
    // no name for it, and "0" in the end entry, where no agent was selected.
    EXPECT_EQ((std::vector<std::string>{"33|833|0|" + server + "-;" + logs, "34|834|0|" + server + "0;" + logs}),
              Entries(m_host.SelfSessionId()));

    // A key no longer in the model ends the instance through the runtime.
    _GUID const id = m_host.StartInternalCommand(
        L"CollectTest.Schedule", {{L"ObjectKey", _value_t(Rix::MakePObjectKey(L"Service", L"Vantorel", Sid(31)))}});
    InstanceEnd const end = m_host.WaitInstanceEnd(id);
    EXPECT_TRUE(end.terminated);
    // The instance was ended from outside the steps, so no exception is to be found among the
    // captured values; an empty Left passes this check as well.
    EXPECT_FALSE(CCapture::Of(id).Has(L"Exception"));
}

TEST_F(Collect, APendingFailureLeavesTheSelectionAndFailsOnlyTheStartRecord)
{
    SetSchedule(m_host.SelfKey(), Schedule(true, false, false));
    Agent({40}, m_host.SelfKey());
    SmartPtr<qe::CExceptionHolder> const pending(new qe::CExceptionHolder(Failure(L"Earlier")));
    // Started directly because RunSchedule has no way to pass an Exception. The agent added above
    // would be reached otherwise, so the empty results below come from the pending failure and not
    // from a lack of agents.
    _GUID const id = m_host.StartInternalCommand(
        L"CollectTest.Schedule",
        {{L"ObjectKey", _value_t(Rix::MakePObjectKey(m_host.SelfKey()))}, {L"Exception", _value_t(pending)}});
    EXPECT_FALSE(m_host.WaitInstanceEnd(id).terminated);
    Left const left = CCapture::Of(id);
    EXPECT_EQ(L"Earlier", left.Failed());
    for (wchar_t const* name : {L"ServicesList", L"ServiceMessage", L"TypeLogs", L"CollectBalanceParameter", L"Reply"})
        EXPECT_FALSE(left.Has(name)) << Narrow(name);
    std::vector<std::string> const entries = Entries(m_host.SelfSessionId());
    ASSERT_EQ(2u, entries.size());
    // rfind with position 0 can match at the start of the text alone, so this is a prefix test.
    // The start is written as the failure event 35, while the end entry still has its usual codes
    // and result 0.
    EXPECT_EQ(0u, entries[0].rfind("35|835|", 0)) << entries[0];
    EXPECT_EQ(0u, entries[1].rfind("34|834|0|", 0)) << entries[1];
}

// ---- the console's collection

TEST_F(Collect, AConsolesRequestReachesItsAgentsLessLinuxOnesAndJournalsEachOutcome)
{
    OpenConsoleSession();
    Rix::CObjectKey const self = m_host.SelfKey();
    // The keys are kept because the journal lists differ from each other: the start names all four
    // agents, the successful end a1 alone, and the failed end a3 and a4.
    Rix::CObjectKey const a1 = Agent({51}, self);
    Rix::CObjectKey const linux = Agent({52, true, false, 0, true}, self);
    Rix::CObjectKey const a3 = Agent({53}, self);
    Rix::CObjectKey const a4 = Agent({54}, self);
    g_agents.Set(Sid(51), {AgentAnswer::Logs, {LogFile(51, {7100})}});
    g_agents.Set(Sid(53), {AgentAnswer::ExceptionReply, {}, L"Refused"});
    g_agents.Set(Sid(54), {AgentAnswer::SendFailed, {}, L"Unreachable"});
    auto agent = [](Rix::CObjectKey const& key) {
        return L"<Agent CSID=\"" + key.GetInstanceID() + L"\" type=\"Vantorel\" class=\"Service\"/>";
    };
    std::wstring const body = L"<CollectEventLog><EventLogs><EventLog type=\"Application\"/>"
                              L"<EventLog type=\"Vantorel\"/></EventLogs><Agents>" +
                              agent(a1) + agent(linux) + agent(a3) + agent(a4) +
                              L"</Agents><Period from=\"2026-01-01\" to=\"2026-02-01\"/></CollectEventLog>";
    Left const left = RunRequest(body);

    EXPECT_EQ(L"", left.Failed());
    // The targets follow the order of the request's agent list. Agent 52 is left out because the
    // request asks for another log besides the product's own.
    EXPECT_EQ((std::vector<std::wstring>{L"51", L"53", L"54"}), Numbers(left.Keys(L"ServicesList")));
    std::wstring const agents = GetReportTargetNames(m_host.Model(), {a1, a3, a4});
    EXPECT_EQ(agents, left.Text(L"Agents"));
    std::wstring const logs = Logs({L"Application", L"Vantorel"});
    EXPECT_EQ(logs, left.Text(L"TypeLogs"));
    // The agents get the console's body less its agent list.
    EXPECT_EQ(L"CollectEventLog", Action(left.Message(L"ServiceMessage")));
    EXPECT_EQ(L"<CollectEventLog><EventLogs><EventLog type=\"Application\"/><EventLog type=\"Vantorel\"/>"
              L"</EventLogs><Period from=\"2026-01-01\" to=\"2026-02-01\"/></CollectEventLog>",
              Body(left.Message(L"ServiceMessage")));
    EXPECT_EQ((std::vector<std::wstring>{L"51:OK", L"53:Error:Refused", L"54:Error:Unreachable"}),
              ReplyAgents(left.Message(L"Reply")));
    EXPECT_EQ(StoredFor(51, "7100"), Stored());

    // Start: every agent named; end: one record per outcome, the failed one
    // with the first failure.
    std::string const user = "ALPHA\\admin;" + Narrow(m_host.DomainSid()) + "-500;";
    std::string const console = "CONSOLE-7;" + Narrow(kCollectConsoleId) + ";";
    std::vector<std::string> const entries = Entries(kConsoleSession);
    // One start, one end for the agents that succeeded and one for those that failed. The ASSERT
    // guards the indexing below.
    ASSERT_EQ(3u, entries.size());
    EXPECT_EQ("30|830|0|" + user + console + Narrow(GetReportTargetNames(m_host.Model(), {a1, linux, a3, a4})) + ";" +
                  Narrow(logs),
              entries[0]);
    EXPECT_EQ("31|831|0|" + user + console + Narrow(GetReportTargetNames(m_host.Model(), {a1})) + ";" + Narrow(logs),
              entries[1]);
    std::string const failed =
        "32|832|1|" + user + console + Narrow(GetReportTargetNames(m_host.Model(), {a3, a4})) + ";" + Narrow(logs) + ";";
    // The entry is checked by its beginning and then by the failure text inside it, since the full
    // error parameter is not spelled out here. Two agents failed, and the text looked for is that
    // of a3, the first in the list.
    EXPECT_EQ(0u, entries[2].rfind(failed, 0)) << entries[2];
    EXPECT_NE(std::string::npos, entries[2].find(";failed: Refused")) << entries[2];
}

TEST_F(Collect, WhatAConsolesRequestReaches)
{
    OpenConsoleSession();
    Rix::CObjectKey const self = m_host.SelfKey();
    Rix::CObjectKey const windows = Agent({61}, self);
    Rix::CObjectKey const linux = Agent({62, true, false, 0, true}, self);
    // This key is put into requests but not into the model, so the selection meets an agent it
    // cannot look up. Its answer is a failed send.
    Rix::CObjectKey const absent = Rix::MakeObjectKey(L"Service", L"Vantorel", Sid(69));
    for (int n : {61, 62})
        g_agents.Set(Sid(n), {AgentAnswer::Logs, {}});
    // An agent the model does not know cannot answer.
    g_agents.Set(Sid(69), {AgentAnswer::SendFailed, {}, L"Unknown"});
    auto agent = [](Rix::CObjectKey const& key) {
        return L"<Agent CSID=\"" + key.GetInstanceID() + L"\" type=\"Vantorel\" class=\"Service\"/>";
    };
    auto request = [](std::wstring const& logs, std::wstring const& agents) {
        return L"<CollectEventLog><EventLogs>" + logs + L"</EventLogs>" + agents + L"</CollectEventLog>";
    };
    std::wstring const product = L"<EventLog type=\"Vantorel\"/>";
    std::wstring const application = L"<EventLog type=\"Application\"/>";
    struct Case {
        char const* name;
        std::wstring body;
        std::vector<std::wstring> reached;
        std::wstring agents; // "Agents"
        std::wstring logs;   // "TypeLogs"
        std::wstring failed; // the failed operation, "" for none
    };
    // The product log alone goes to Linux and unknown agents too; the Agents text then leaves out
    // the unknown one, though it stays in the list. Another log, or no log at all, drops Linux
    // agents. Dropping everybody leaves an empty list and "0" without a failure, whereas a request
    // that names no agent fails. An unknown agent fails the request once its kind has to be looked
    // up.
    std::vector<Case> const cases = {
        {"the product log only: Linux and unknown agents too", request(product, L"<Agents>" + agent(linux) +
                                                                               agent(absent) + agent(windows) +
                                                                               L"</Agents>"),
         {L"62", L"69", L"61"}, GetReportTargetNames(m_host.Model(), {linux, windows}), Logs({L"Vantorel"}), L""},
        {"only Linux agents with another log", request(product + application, L"<Agents>" + agent(linux) + L"</Agents>"),
         {}, L"0", Logs({L"Vantorel", L"Application"}), L""},
        {"no logs drops the Linux agents", request(L"", L"<Agents>" + agent(linux) + agent(windows) + L"</Agents>"),
         {L"61"}, GetReportTargetNames(m_host.Model(), {windows}), L"", L""},
        {"agents in two lists: both reached, neither forwarded",
         request(product, L"<Agents>" + agent(windows) + L"</Agents><Agents>" + agent(linux) + L"</Agents>"),
         {L"61", L"62"}, GetReportTargetNames(m_host.Model(), {windows, linux}), Logs({L"Vantorel"}), L""},
        {"not XML", L"<CollectEventLog><Agents>", {L"(unset)"}, L"(unset)", L"(unset)",
         LoadText(11)},
        {"no agent", request(product, L"<Agents/>"), {L"(unset)"}, L"(unset)", Logs({L"Vantorel"}), LoadText(39)},
        {"no agent list", request(product, L""), {L"(unset)"}, L"(unset)", Logs({L"Vantorel"}), LoadText(39)},
        {"an unknown agent with another log", request(application, L"<Agents>" + agent(absent) + L"</Agents>"),
         {L"(unset)"}, L"(unset)", Logs({L"Application"}), L"No Object found"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Left const left = RunRequest(c.body);
        EXPECT_EQ(c.failed, left.Failed());
        EXPECT_EQ(c.reached, Numbers(left.Keys(L"ServicesList")));
        EXPECT_EQ(c.agents, left.Text(L"Agents"));
        EXPECT_EQ(c.logs, left.Text(L"TypeLogs"));
        // The message for the agents must exist exactly when the request did not fail. The logs
        // text has no such tie: it is also expected for failures found after the logs were read,
        // such as a request without agents.
        EXPECT_EQ(c.failed.empty(), static_cast<bool>(left.Message(L"ServiceMessage")));
        if (c.failed.empty()) {
            EXPECT_EQ(std::wstring::npos, Body(left.Message(L"ServiceMessage")).find(L"<Agents"));
        }
    }
}

TEST_F(Collect, AFailedRequestHasAFailedStartAndNoEndRecord)
{
    OpenConsoleSession();
    Rix::CObjectKey const a = Agent({71}, m_host.SelfKey());
    std::wstring const body = L"<CollectEventLog><EventLogs><EventLog type=\"System\"/></EventLogs><Agents>"
                              L"<Agent CSID=\"" + a.GetInstanceID() + L"\" type=\"Vantorel\" class=\"Service\"/>"
                              L"</Agents></CollectEventLog>";
    SmartPtr<qe::CExceptionHolder> const pending(new qe::CExceptionHolder(Failure(L"Earlier")));
    // The pending exception goes in through the root's own Exception property, as if an earlier
    // step had failed. The body itself is good, so nothing else can account for the missing
    // selection.
    Left const left = RunRequest(body, {{L"Exception", _value_t(pending)}});
    EXPECT_EQ(L"Earlier", left.Failed());
    EXPECT_FALSE(left.Has(L"ServicesList"));
    std::vector<std::string> const entries = Entries(kConsoleSession);
    // A failed request writes its one entry at the start, with the failure event 32 and result 1.
    // A schedule in the same state still writes an end record; here the end step writes a trace
    // line, counted below.
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(0u, entries[0].rfind("32|832|1|ALPHA\\admin;", 0)) << entries[0];
    EXPECT_NE(std::string::npos, entries[0].find(";failed: Earlier")) << entries[0];
    EXPECT_EQ(1u, m_host.TraceCount("[VelixServer::CCollectEndActivity::Execute] An error occurred while data "
                                    "collect for write to server log"));
}

// ---- many at once

TEST_F(Collect, ManyCollectionsOfManyAgentsAtOnceLoadEveryFileAndJournalEach)
{
    constexpr int kServers = 4;
    constexpr int kAgentsEach = 8;
    std::vector<Rix::CObjectKey> servers;
    std::string expected;
    std::vector<std::string> stored;
    for (int s = 0; s < kServers; ++s) {
        Rix::CObjectKey const server = m_host.AddChildServer(Sid(800 + s), L"child" + std::to_wstring(s) + L".alpha.test");
        SetSchedule(server, Schedule(false, false, true));
        for (int a = 0; a < kAgentsEach; ++a) {
            // Gives each agent its own number from 100 to 131: agent 3 of server 2 is 100 + 2 * 8
            // + 3 = 119. Its event ids follow from that, 1190 and 1191, so a record stored under
            // the wrong agent would show.
            int const n = 100 + s * kAgentsEach + a;
            Agent({n}, server);
            // Every third agent fails; the others return two files.
            if (a % 3 == 2)
                g_agents.Set(Sid(n), {AgentAnswer::ExceptionReply, {}, L"Busy"});
            else
                g_agents.Set(Sid(n), {AgentAnswer::Logs, {LogFile(n, {n * 10}), LogFile(n, {n * 10 + 1})}});
            // The same test as for the answers above: an agent that fails stores nothing and must
            // have no expected line.
            if (a % 3 != 2)
                stored.push_back(StoredFor(n, std::to_string(n * 10) + "," + std::to_string(n * 10 + 1)));
        }
        servers.push_back(server);
    }
    // Sized before the threads start, so each writes to its own element and the vector does not
    // move under them.
    std::vector<_GUID> ids(kServers);
    std::vector<std::thread> starters;
    for (int s = 0; s < kServers; ++s)
        starters.emplace_back([&, s] {
            ids[s] = m_host.StartInternalCommand(L"CollectTest.Schedule",
                                                 {{L"ObjectKey", _value_t(Rix::MakePObjectKey(servers[s]))}});
        });
    for (std::thread& t : starters)
        t.join();
    for (int s = 0; s < kServers; ++s) {
        InstanceEnd const end = m_host.WaitInstanceEnd(ids[s]);
        EXPECT_FALSE(end.terminated) << Narrow(end.description);
        Left const left = CCapture::Of(ids[s]);
        EXPECT_EQ(L"", left.Failed());
        // All eight agents are expected, failing ones included, because the list says who was
        // asked and not who answered well.
        EXPECT_EQ(std::size_t(kAgentsEach), left.Keys(L"ServicesList").size());
        std::size_t ok = 0;
        for (std::wstring const& entry : ReplyAgents(left.Message(L"Reply")))
            ok += entry.find(L":OK") != std::wstring::npos ? 1 : 0;
        // Agents 2 and 5 of each server fail, which is 8 / 3 = 2 in whole numbers, so six good
        // replies are expected.
        EXPECT_EQ(std::size_t(kAgentsEach - kAgentsEach / 3), ok);
    }
    // Stored returns its lines ordered by SID. The agents' numbers all have three digits, so their
    // SIDs are equally long and sorting the lines as text gives the same order as sorting by
    // number.
    std::sort(stored.begin(), stored.end());
    for (std::string const& line : stored)
        expected += (expected.empty() ? "" : "\n") + line;
    EXPECT_EQ(expected, Stored());
    std::vector<std::string> const entries = Entries(m_host.SelfSessionId());
    // Each collection writes a start and an end. The entries of the four may be mixed in any
    // order, so the loop checks that each is one of the two successful kinds and does not pair
    // them up.
    EXPECT_EQ(std::size_t(2 * kServers), entries.size());
    for (std::string const& entry : entries)
        EXPECT_TRUE(entry.rfind("33|833|0|", 0) == 0 || entry.rfind("34|834|0|", 0) == 0) << entry;
}

} // namespace
