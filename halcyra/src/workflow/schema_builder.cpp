#include "workflow/schema_builder.h"

#include <algorithm>
#include <map>
#include <vector>

#include "drumlet/factories.h"
#include "drumlet/if_else_activity.h"
#include "drumlet/schema.h"
#include "meridot/conditions.h"
#include "qe/guard.h"
#include "qe/throw_place.h"

namespace VelixProgram::detail {

namespace {

// Conditions that find the node they test by a fixed Name rather than being
// handed it; a schema using one must hold that Name once. A condition class
// that reads a node by Name gets its row here.
std::map<std::wstring, std::wstring> const& NamesReadByConditions()
{
    using namespace VelixServer;
    static std::map<std::wstring, std::wstring> const names{
        {CIsExceptionOccuredCondition::m_name, L"RootNetworkActivity"},
        {CIsSessionAlreadyOpenedCondition::m_name, L"FindSessionActivity"},
        {CGetConfigurationCondition::m_name, L"ZemConfigurationChangedActivity"},
        {CIsLocalChangedCondition::m_name, L"ZemConfigurationChangedActivity"},
        {CIsGetHierarchyMessageCondition::m_name, L"ZemConfigurationChangedActivity"},
        {CIsSubordinateRequestFalse::m_name, L"IsSubordinateRequestActivity"},
        {CIsSubordinateRequestTrue::m_name, L"IsSubordinateRequestActivity"},
        {CIsServerReportCondition::m_name, L"BuildReportActivity"},
        {CIsForceReadCondition::m_name, L"PreGetZemConfigurationActivity"},
        {CNeedUpdateUaStatisticCondition::m_name, L"LoadZemConfigurationActivity"},
        {CIsNeedWriteConfigurationCondition::m_name, L"LoadZemConfigurationActivity"},
        {CFoundInUaCacheCondition::m_name, L"CGetCachedUADescriptionActivity"},
        {CIsNotEmptyInstallMessageCondition::m_name, L"InstallCommandActivity"},
        {CIsInstallCommandWriteCondition::m_name, L"InstallCommandActivity"},
        {CIsInstallSoftwareWriteCondition::m_name, L"InstallSoftwareActivity"},
        {CAbortClientsReportCondition::m_name, L"BuildReportCompleteActivity"},
        {CAbortServerReportCondition::m_name, L"BuildServerReportActivity"},
        {CIsPassportUploadSesCondition::m_name, L"GetClientKeyActivity"},
        {CIsPassportGetSoftwareEnvironmentDataCondition::m_name, L"GetClientKeyActivity"},
        {CIsPassportGetPassportsMetaCondition::m_name, L"GetClientKeyActivity"},
        {CIsPassportGetDifferenceCondition::m_name, L"GetClientKeyActivity"},
        {CIsPassportSetMasterPassportCondition::m_name, L"GetClientKeyActivity"},
        {CIsPassportDeletePassportsCondition::m_name, L"GetClientKeyActivity"},
        {CIsPassportSynchronizePassportsCondition::m_name, L"GetClientKeyActivity"},
        {CIsForceSynchronizationCondition::m_name, L"GetClientKeyActivity"},
    };
    return names;
}

std::wstring Quoted(std::wstring const& text) { return L"\"" + text + L"\""; }

} // namespace

struct CSchemaBuilder::SMade {
    Velix::CSchemaNode* node;
    std::wstring name;
    bool isIfElse;
    // Where it joined (an index into the nodes made; none for the root), and
    // whether it is a branch.
    std::size_t parent = kNoParent;
    bool isBranch = false;
    // For an if/else: its branches so far, and whether the last is the else.
    std::size_t branches = 0;
    bool hasElse = false;

    static constexpr std::size_t kNoParent = static_cast<std::size_t>(-1);
};

CSchemaBuilder::CSchemaBuilder(std::wstring const& schemaName, std::wstring const& rootActivity)
    : m_name(schemaName), m_schema(new Velix::CSchema())
{
    CheckName(schemaName, "VelixProgram::detail::CSchemaBuilder::CSchemaBuilder");
    CheckName(rootActivity, "VelixProgram::detail::CSchemaBuilder::CSchemaBuilder");
    m_schema->SetName(schemaName);
    SmartPtr<Velix::CSchemaNode> const root(new Velix::CSchemaNode(rootActivity));
    root->AddAttribute(L"Name", _value_t(rootActivity));
    m_schema->SetRootNode(root);
    m_made.push_back(SMade{root.get(), rootActivity, false});
}

CSchemaBuilder::~CSchemaBuilder() = default;

CSchemaBuilder::CSequence CSchemaBuilder::Root() const
{
    return CSequence(this, m_made.front().node);
}

void CSchemaBuilder::Node(CSequence parent, std::wstring const& activity, std::vector<SLink> const& links,
                          std::vector<SAttribute> const& attributes)
{
    NamedNode(parent, activity, activity, links, attributes);
}

void CSchemaBuilder::NamedNode(CSequence parent, std::wstring const& activity, std::wstring const& name,
                               std::vector<SLink> const& links, std::vector<SAttribute> const& attributes)
{
    char const function[] = "VelixProgram::detail::CSchemaBuilder::NamedNode";
    CheckOpen(function);
    CheckOwn(parent.m_owner, function);
    CheckName(activity, function);
    CheckName(name, function);
    SmartPtr<Velix::CSchemaNode> const node(new Velix::CSchemaNode(activity));
    node->AddAttribute(L"Name", _value_t(name));
    for (SAttribute const& attribute : attributes) {
        if (attribute.name == L"Name")
            qe::Guard::ThrowInvalidOperationException(L"NamedNode", L"Node " + Quoted(name) + L" of schema " +
                                                                        Quoted(m_name) + L" is given a second Name",
                                                      QE_THROW_PLACE(function));
        node->AddAttribute(attribute.name, _value_t(attribute.value));
    }
    for (SLink const& link : links)
        node->AddLink(Velix::CSchemaNode::CLink(link.source, link.sourceProperty, link.targetProperty));
    Join(parent.m_node, node, false, false);
    m_made.push_back(SMade{node.get(), name, false, IndexOf(parent.m_node)});
}

CSchemaBuilder::CIfElse CSchemaBuilder::IfElse(CSequence parent, std::wstring const& name)
{
    return MakeIfElse(parent, name, false);
}

CSchemaBuilder::CIfElse CSchemaBuilder::NarrowIfElse(CSequence parent, std::string const& name)
{
    std::wstring wide;
    for (char const c : name) {
        if (static_cast<unsigned char>(c) >= 0x80)
            qe::Guard::ThrowArgumentException(L"name", L"A narrow Name in schema " + Quoted(m_name) +
                                                           L" holds a character outside ASCII",
                                              QE_THROW_PLACE("VelixProgram::detail::CSchemaBuilder::NarrowIfElse"));
        wide += static_cast<wchar_t>(c);
    }
    return MakeIfElse(parent, wide, true);
}

CSchemaBuilder::CIfElse CSchemaBuilder::MakeIfElse(CSequence parent, std::wstring const& name, bool narrow)
{
    char const function[] = "VelixProgram::detail::CSchemaBuilder::IfElse";
    CheckOpen(function);
    CheckOwn(parent.m_owner, function);
    CheckName(name, function);
    SmartPtr<Velix::CSchemaNode> const node(new Velix::CSchemaNode(Velix::CIfElseActivity::m_name));
    node->AddAttribute(L"Name", narrow ? _value_t(std::string(name.begin(), name.end())) : _value_t(name));
    Join(parent.m_node, node, false, false);
    m_made.push_back(SMade{node.get(), name, true, IndexOf(parent.m_node)});
    return CIfElse(this, node.get());
}

CSchemaBuilder::CSequence CSchemaBuilder::Branch(CIfElse parent, std::wstring const& name,
                                                 std::wstring const& condition)
{
    char const function[] = "VelixProgram::detail::CSchemaBuilder::Branch";
    CheckOpen(function);
    CheckOwn(parent.m_owner, function);
    CheckName(name, function);
    CheckName(condition, function);
    SmartPtr<Velix::CIfElseBranchNode> const node(new Velix::CIfElseBranchNode(Velix::CIfElseBranchActivity::m_name));
    node->AddAttribute(L"Name", _value_t(name));
    node->SetConditionName(condition);
    Join(parent.m_node, node, true, false);
    m_made.push_back(SMade{node.get(), name, false, IndexOf(parent.m_node), true});
    return CSequence(this, node.get());
}

CSchemaBuilder::CSequence CSchemaBuilder::ElseBranch(CIfElse parent, std::wstring const& name)
{
    char const function[] = "VelixProgram::detail::CSchemaBuilder::ElseBranch";
    CheckOpen(function);
    CheckOwn(parent.m_owner, function);
    CheckName(name, function);
    SmartPtr<Velix::CIfElseBranchNode> const node(new Velix::CIfElseBranchNode(Velix::CIfElseBranchActivity::m_name));
    node->AddAttribute(L"Name", _value_t(name));
    Join(parent.m_node, node, true, true);
    m_made.push_back(SMade{node.get(), name, false, IndexOf(parent.m_node), true});
    return CSequence(this, node.get());
}

void CSchemaBuilder::Register(SmartPtr<Velix::IInstanceSchemaLocatorService> const& locator)
{
    char const function[] = "VelixProgram::detail::CSchemaBuilder::Register";
    CheckOpen(function);
    m_spent = true;
    if (!locator)
        qe::Guard::ThrowNullArgumentException(L"locator", L"No schema locator", QE_THROW_PLACE(function));
    CheckResolvable();
    SmartPtr<Velix::CSchema> const schema = std::move(m_schema);
    m_made.clear();
    locator->Add(m_name, schema);
}

void CSchemaBuilder::CheckOpen(char const* function) const
{
    if (m_spent)
        qe::Guard::ThrowInvalidOperationException(L"Build", L"The builder of schema " + Quoted(m_name) +
                                                                L" is spent",
                                                  QE_THROW_PLACE(function));
}

void CSchemaBuilder::CheckOwn(CSchemaBuilder const* owner, char const* function) const
{
    if (owner != this)
        qe::Guard::ThrowInvalidOperationException(L"Build", L"A parent given to the builder of schema " +
                                                                Quoted(m_name) + L" is not one of its nodes",
                                                  QE_THROW_PLACE(function));
}

void CSchemaBuilder::CheckName(std::wstring const& name, char const* function) const
{
    if (name.empty())
        qe::Guard::ThrowArgumentException(L"name", L"An empty name in schema " + Quoted(m_name),
                                          QE_THROW_PLACE(function));
}

void CSchemaBuilder::Join(Velix::CSchemaNode* parent, SmartPtr<Velix::CSchemaNode> const& child, bool isBranch,
                          bool isElse)
{
    if (isBranch) {
        auto const it = std::find_if(m_made.begin(), m_made.end(), [&](SMade const& m) { return m.node == parent; });
        if (it->hasElse)
            qe::Guard::ThrowInvalidOperationException(
                L"Build", L"The if/else " + Quoted(it->name) + L" of schema " + Quoted(m_name) +
                              L" has its else branch already; no branch may follow it",
                QE_THROW_PLACE("VelixProgram::detail::CSchemaBuilder::Branch"));
        ++it->branches;
        it->hasElse = isElse;
    }
    parent->AddChildNode(child);
}

void CSchemaBuilder::CheckResolvable() const
{
    char const function[] = "VelixProgram::detail::CSchemaBuilder::Register";
    std::map<std::wstring, int> counts;
    for (SMade const& made : m_made)
        ++counts[made.name];
    auto const demandOne = [&](std::wstring const& name, std::wstring const& who) {
        auto const it = counts.find(name);
        int const count = it == counts.end() ? 0 : it->second;
        if (count != 1)
            qe::Guard::ThrowInvalidOperationException(
                L"Register", who + L" names " + Quoted(name) + L", which " + (count ? L"repeats" : L"is missing") +
                                 L" in schema " + Quoted(m_name),
                QE_THROW_PLACE(function));
    };
    for (SMade const& made : m_made) {
        if (made.isIfElse && made.branches == 0)
            qe::Guard::ThrowInvalidOperationException(L"Register", L"The if/else " + Quoted(made.name) +
                                                                       L" of schema " + Quoted(m_name) +
                                                                       L" has no branch",
                                                      QE_THROW_PLACE(function));
        std::size_t const reader = static_cast<std::size_t>(&made - m_made.data());
        for (auto const& link : made.node->GetLinks()) {
            auto const it = counts.find(link.GetSourceName());
            if (it != counts.end() && it->second > 1 && ReadsOwnBranch(reader, link.GetSourceName()))
                continue;
            demandOne(link.GetSourceName(), L"A link of node " + Quoted(made.name));
        }
        if (auto const* branch = dynamic_cast<Velix::CIfElseBranchNode const*>(made.node)) {
            if (!branch->HasCondition())
                continue;
            auto const read = NamesReadByConditions().find(branch->GetConditionName());
            if (read != NamesReadByConditions().end())
                demandOne(read->second, L"The condition of branch " + Quoted(made.name));
        }
    }
}

std::size_t CSchemaBuilder::IndexOf(Velix::CSchemaNode const* node) const
{
    for (std::size_t i = 0; i < m_made.size(); ++i)
        if (m_made[i].node == node)
            return i;
    return SMade::kNoParent;
}

bool CSchemaBuilder::ReadsOwnBranch(std::size_t reader, std::wstring const& name) const
{
    // The branch of choice below which node stands, or none.
    auto const branchBelow = [&](std::size_t choice, std::size_t node) {
        for (std::size_t at = node; at != SMade::kNoParent; at = m_made[at].parent)
            if (m_made[at].parent == choice)
                return at;
        return SMade::kNoParent;
    };
    for (std::size_t branch = m_made[reader].parent; branch != SMade::kNoParent; branch = m_made[branch].parent) {
        std::size_t const choice = m_made[branch].parent;
        if (!m_made[branch].isBranch || choice == SMade::kNoParent || !m_made[choice].isIfElse)
            continue;
        // Every copy below its own branch of this if/else, one of them the reader's.
        std::vector<std::size_t> holders;
        bool apart = true;
        for (std::size_t i = 0; i < m_made.size() && apart; ++i) {
            if (m_made[i].name != name)
                continue;
            std::size_t const holder = branchBelow(choice, i);
            apart = holder != SMade::kNoParent &&
                    std::find(holders.begin(), holders.end(), holder) == holders.end();
            holders.push_back(holder);
        }
        if (apart && std::find(holders.begin(), holders.end(), branch) != holders.end())
            return true;
    }
    return false;
}

// ---- shapes

namespace shape {

void IdentifyClient(CSchemaBuilder& b)
{
    b.Node(b.Root(), kClient, {{kRoot, L"Message", L"Message"}});
}

void CheckPrivileges(CSchemaBuilder& b, RequestLink where)
{
    SLink const request{kRoot, L"Message", L"Message"};
    std::vector<SLink> links{{kClient, L"Action", L"Action"}};
    if (where == RequestLink::AfterAction)
        links.push_back(request);
    links.push_back({kClient, L"ClientSessionId", L"SessionId"});
    if (where == RequestLink::AfterSession)
        links.push_back(request);
    links.push_back({kRoot, L"Exception", L"Exception"});
    if (where == RequestLink::Last)
        links.push_back(request);
    b.Node(b.Root(), kPrivileges, links);
}

SSplit SplitOnException(CSchemaBuilder& b)
{
    CSchemaBuilder::CIfElse const split = b.IfElse(b.Root(), Velix::CIfElseActivity::m_name);
    CSchemaBuilder::CSequence const refused =
        b.Branch(split, L"IfExceptionOccured", VelixServer::CIsExceptionOccuredCondition::m_name);
    return SSplit{refused, b.ElseBranch(split, L"IfNotExceptionOccured")};
}

void ExceptionReply(CSchemaBuilder& b, CSchemaBuilder::CSequence at)
{
    b.Node(at, L"ResponseExceptionActivity",
           {{kRoot, L"Exception", L"Exception"},
            {kRoot, L"RequestContext", L"RequestContext"},
            {kRoot, L"ReplyChannel", L"ReplyChannel"}});
}

void RefusedBranch(CSchemaBuilder& b, CSchemaBuilder::CSequence at, Refusal form, std::wstring const& error,
                   std::vector<SLink> const& errorLinks)
{
    if (form == Refusal::E1 || form == Refusal::E3)
        ExceptionReply(b, at);
    if (form == Refusal::E1)
        return;
    b.Node(at, error, errorLinks);
    Journal(b, at, error);
    if (form == Refusal::E2)
        ExceptionReply(b, at);
}

void MessageReply(CSchemaBuilder& b, CSchemaBuilder::CSequence at, std::wstring const& main,
                  std::wstring const& name, std::wstring const& exceptionSource)
{
    b.NamedNode(at, L"ResponseMessageActivity", name,
                {{main, L"OutMessage", L"Message"},
                 {kRoot, L"RequestContext", L"RequestContext"},
                 {kRoot, L"ReplyChannel", L"ReplyChannel"},
                 {exceptionSource, L"Exception", L"Exception"}});
}

void PlainReply(CSchemaBuilder& b, CSchemaBuilder::CSequence at)
{
    b.Node(at, L"ResponseActivity",
           {{kRoot, L"Message", L"Message"},
            {kRoot, L"RequestContext", L"RequestContext"},
            {kRoot, L"ReplyChannel", L"ReplyChannel"},
            {kRoot, L"Exception", L"Exception"}});
}

void FileReply(CSchemaBuilder& b, CSchemaBuilder::CSequence at, std::wstring const& producer,
               std::wstring const& fileProperty, std::wstring const& exceptionSource)
{
    b.Node(at, L"ResponseFileMessageActivity",
           {{kRoot, L"Message", L"Message"},
            {kRoot, L"RequestContext", L"RequestContext"},
            {kRoot, L"ReplyChannel", L"ReplyChannel"},
            {producer, fileProperty, L"File"},
            {exceptionSource, L"Exception", L"Exception"}});
}

void Journal(CSchemaBuilder& b, CSchemaBuilder::CSequence at, std::wstring const& source, std::wstring const& name,
             SLink const& session, std::wstring const& exceptionSource)
{
    b.NamedNode(at, kJournal, name,
                {session, {source, L"SessionActionInfo", L"SessionActionInfo"}, {exceptionSource, L"Exception", L"Exception"}});
}

void AlertStatisticsTail(CSchemaBuilder& b, CSchemaBuilder::CSequence at)
{
    std::wstring const counters = L"UpdateUaStatistics";
    std::wstring const message = L"UpdateUaStatisticsMessage";
    b.Node(at, counters, {{kRoot, L"Exception", L"Exception"}});
    b.Node(at, message, {{counters, L"ServicesList", L"ServicesList"}, {kRoot, L"Exception", L"Exception"}});
    ConsoleEvent(b, at, message);
    ParentServerMessage(b, at, message);
    DeleteFiles(b, at, message);
}

void ConsoleEvent(CSchemaBuilder& b, CSchemaBuilder::CSequence at, std::wstring const& producer,
                  std::wstring const& typeProperty, std::wstring const& name, std::wstring const& messageProperty)
{
    b.NamedNode(at, L"SendEventsActivity", name,
                {{producer, L"TamselClass", L"ObjectClass"},
                 {producer, typeProperty, L"ObjectType"},
                 {producer, messageProperty, L"Message"}});
}

void ParentServerMessage(CSchemaBuilder& b, CSchemaBuilder::CSequence at, std::wstring const& producer)
{
    b.Node(at, L"SendMessage2ParentServerActivity", {{producer, L"ParentServerMessage", L"SendMessage"}});
}

void DeleteFiles(CSchemaBuilder& b, CSchemaBuilder::CSequence at, std::wstring const& producer,
                 std::wstring const& property, std::wstring const& name)
{
    b.NamedNode(at, L"AsyncDeleteFilesActivity", name, {{producer, property, L"Files"}});
}

void DeleteMessageFiles(CSchemaBuilder& b, CSchemaBuilder::CSequence at, std::wstring const& source,
                        std::wstring const& property)
{
    b.Node(at, L"DeleteMessageFilesActivity", {{source, property, L"Message"}});
}

} // namespace shape

} // namespace VelixProgram::detail
