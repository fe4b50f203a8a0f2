// The schemas built in code, against fixtures written from their node and
// link tables (tests/data/schemas, format in its README); the builder's
// guards against a malformed tree; and the schema list's order and its
// behaviour when a registration fails.

#include <algorithm>
#include <fstream>
#include <functional>
#include <iomanip>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drumlet/activity.h"
#include "drumlet/factories.h"
#include "drumlet/if_else_activity.h"
#include "drumlet/runtime.h"
#include "drumlet/schema.h"
#include "drumlet/terminate_activity.h"
#include "halcyra/velix_program.h"
#include "meridot/conditions.h"
#include "meridot/session_key_activities.h"
#include "ko/exceptions.h"
#include "qe/guard.h"
#include "qe/trace_service.h"
#include "workflow/schema_builder.h"

namespace {

using Locator = SmartPtr<Velix::IInstanceSchemaLocatorService>;
using VelixProgram::detail::CSchemaBuilder;

struct SchemaCase {
    wchar_t const* name;
    void (*build)(Locator);
};

// In the schema list's order.
SchemaCase const kSchemaCases[] = {
    {L"OpenSession", &VelixProgram::BuildOpenSessionSchema},
    {L"CloseSession", &VelixProgram::BuildCloseSessionSchema},
    {L"TerminateSession", &VelixProgram::BuildTerminateSessionSchema},
    {L"GetEventLog", &VelixProgram::BuildGetEventLogSchema},
    {L"CollectEventLog", &VelixProgram::BuildCollectEventLogSchema},
    {L"ScheduleCollectEventLog", &VelixProgram::BuildScheduleCollectEventLogSchema},
    {L"PutEventLog", &VelixProgram::BuildPutEventLogSchema},
    {L"GetZemConfiguration", &VelixProgram::BuildGetZemConfigurationSchema},
    {L"ApplyZemConfiguration", &VelixProgram::BuildApplyZemConfigurationSchema},
    {L"PutZemConfiguration", &VelixProgram::BuildPutZemConfigurationSchema},
    {L"PutUALog", &VelixProgram::BuildPutUALogSchema},
    {L"GetUALog", &VelixProgram::BuildGetUALogSchema},
    {L"InvokeCommand", &VelixProgram::BuildInvokeCommandSchema},
    {L"ServerCommand", &VelixProgram::BuildServerCommandSchema},
    {L"LoadConfiguration", &VelixProgram::BuildLoadConfigurationSchema},
    {L"LoadFederation", &VelixProgram::BuildLoadFederationSchema},
    {L"FdSync", &VelixProgram::BuildFdSyncSchema},
    {L"CreateArchive", &VelixProgram::BuildCreateArchiveSchema},
    {L"CreateScheduleArchive", &VelixProgram::BuildCreateScheduleArchiveSchema},
    {L"GetArchivesInfo", &VelixProgram::BuildGetArchivesInfoSchema},
    {L"RestoreArchive", &VelixProgram::BuildRestoreArchiveSchema},
    {L"GetServerLogTemplate", &VelixProgram::BuildGetServerLogTemplateSchema},
    {L"ConfirmUaEvent", &VelixProgram::BuildConfirmUaEventSchema},
    {L"ZemConfigurationChanged", &VelixProgram::BuildZemConfigurationChangedSchema},
    {L"GetChildServerConfiguration", &VelixProgram::BuildGetChildServerConfigurationSchema},
    {L"GetSecurityDomainInfo", &VelixProgram::BuildGetSecurityDomainInfoSchema},
    {L"BuildReport", &VelixProgram::BuildBuildReportSchema},
    {L"AbortReport", &VelixProgram::BuildAbortReportSchema},
    {L"GetServiceInfo", &VelixProgram::BuildGetServiceInfoSchema},
    {L"SetServersProperties", &VelixProgram::BuildSetServersPropertiesSchema},
    {L"ApplyZemPolicies", &VelixProgram::BuildApplyZemPoliciesSchema},
    {L"GetZemPolicies", &VelixProgram::BuildGetZemPoliciesSchema},
    {L"ZemPoliciesChanged", &VelixProgram::BuildZemPoliciesChangedSchema},
    {L"GetZemRepositoryInfo", &VelixProgram::BuildGetZemRepositoryInfoSchema},
    {L"ApplyZemRepository", &VelixProgram::BuildApplyZemRepositorySchema},
    {L"ZemRepositoryChanged", &VelixProgram::BuildZemRepositoryChangedSchema},
    {L"InstallSoftware", &VelixProgram::BuildInstallSoftwareSchema},
    {L"GetZemTasksInfo", &VelixProgram::BuildGetZemTasksInfoSchema},
    {L"ApplyZemTask", &VelixProgram::BuildApplyZemTaskSchema},
    {L"InstallCommand", &VelixProgram::BuildInstallCommandSchema},
    {L"InstallCommandResult", &VelixProgram::BuildInstallCommandResultSchema},
    {L"InstallCommandNotify", &VelixProgram::BuildInstallCommandNotifySchema},
    {L"ApplyPenlark", &VelixProgram::BuildApplyPenlarkSchema},
    {L"GetZemHierarchy", &VelixProgram::BuildGetZemHierarchySchema},
    {L"GetZemFederation", &VelixProgram::BuildGetZemFederationSchema},
    {L"GetZemObjectsProperties", &VelixProgram::BuildGetZemObjectsPropertiesSchema},
    {L"SoftwarePassport", &VelixProgram::BuildSoftwarePassportSchema},
    {L"GetDashboardStatistics", &VelixProgram::BuildGetDashboardStatisticsSchema},
    {L"JaCartaCommand", &VelixProgram::BuildJaCartaCommandSchema},
    {L"NotifyDbState", &VelixProgram::BuildNotifyDbStateSchema},
    {L"FederationCommand", &VelixProgram::BuildFederationCommandSchema},
    {L"ApplyCryptoKey", &VelixProgram::BuildApplyCryptoKeySchema},
    {L"GetRecoveryKeys", &VelixProgram::BuildGetRecoveryKeysSchema},
    {L"ServiceCommand", &VelixProgram::BuildServiceCommandSchema},
    {L"GetCryptoKeys", &VelixProgram::BuildGetCryptoKeysSchema},
};

std::string NarrowAsciiOrMark(std::wstring const& text)
{
    std::string out;
    for (wchar_t c : text)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// An empty locator of the runtime's own kind.
Locator NewLocator()
{
    SmartPtr<Velix::CVelixRuntime> const runtime(new Velix::CVelixRuntime(L"schemas"));
    return runtime->GetInstanceSchemaLocatorService();
}

// ---- the fixture

struct Fixture {
    std::wstring schema;
    std::size_t declaredNodes = 0;
    std::size_t declaredLinks = 0;
    std::vector<std::wstring> nodes; // one canonical line per node, in number order
    std::vector<std::wstring> links; // one canonical line per link, in order
};

std::wstring Quote(std::wstring const& text) { return L"\"" + text + L"\""; }

// The cells of a "| a | b |" row; bars inside quotes do not split.
std::vector<std::string> Cells(std::string const& line)
{
    std::vector<std::string> cells;
    std::string cell;
    bool quoted = false;
    for (std::size_t i = 1; i < line.size(); ++i) {
        char const c = line[i];
        if (c == '"')
            quoted = !quoted;
        if (c == '|' && !quoted) {
            std::size_t const b = cell.find_first_not_of(' ');
            std::size_t const e = cell.find_last_not_of(' ');
            cells.push_back(b == std::string::npos ? std::string() : cell.substr(b, e - b + 1));
            cell.clear();
        } else {
            cell += c;
        }
    }
    return cells;
}

std::wstring Widen(std::string const& text)
{
    std::wstring out;
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80)
            throw std::runtime_error("not ASCII: " + text);
        out += static_cast<wchar_t>(c);
    }
    return out;
}

// A literal in quotes, or a runtime class in backticks standing for its
// registered name; anything else is a fault of the fixture.
std::wstring Literal(std::string const& cell)
{
    if (cell.size() >= 2 && cell.front() == '"' && cell.back() == '"')
        return Widen(cell.substr(1, cell.size() - 2));
    static std::map<std::string, std::wstring> const runtimeClasses{
        {"`Velix::CIfElseActivity`", Velix::CIfElseActivity::m_name},
        {"`Velix::CIfElseBranchActivity`", Velix::CIfElseBranchActivity::m_name},
        {"`Velix::CTerminateActivity`", Velix::CTerminateActivity::m_name},
    };
    auto const it = runtimeClasses.find(cell);
    if (it == runtimeClasses.end())
        throw std::runtime_error("neither a literal nor a runtime class: " + cell);
    return it->second;
}

// The attributes cell: "k" = "v" pairs separated by commas.
std::wstring Attributes(std::string const& cell)
{
    std::wstring out;
    std::istringstream in(cell);
    std::string key, equals, value;
    while (in >> std::quoted(key) >> equals >> std::quoted(value)) {
        if (equals != "=")
            throw std::runtime_error("bad attributes: " + cell);
        if (!out.empty())
            out += L", ";
        out += Quote(Widen(key)) + L" = " + Quote(Widen(value));
        char comma = 0;
        if (!(in >> comma))
            break;
        if (comma != ',')
            throw std::runtime_error("bad attributes: " + cell);
    }
    return out;
}

std::wstring NodeLine(std::size_t number, std::wstring const& parent, std::wstring const& kind,
                      std::wstring const& activity, std::wstring const& name, std::wstring const& last)
{
    return std::to_wstring(number) + L" | " + parent + L" | " + kind + L" | " + Quote(activity) + L" | " + name +
           L" | " + last;
}

std::wstring LinkLine(std::wstring const& node, std::wstring const& source, std::wstring const& sourceProperty,
                      std::wstring const& targetProperty)
{
    return node + L" | " + Quote(source) + L" | " + Quote(sourceProperty) + L" | " + Quote(targetProperty);
}

Fixture ReadFixture(std::wstring const& schema)
{
    std::string const path = std::string(HALCYRA_SCHEMA_DATA) + "/" + NarrowAsciiOrMark(schema) + ".txt";
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("no fixture " + path);
    Fixture f;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        if (line.rfind("schema ", 0) == 0) {
            std::istringstream head(line.substr(7));
            std::string name;
            head >> std::quoted(name) >> f.declaredNodes >> f.declaredLinks;
            f.schema = Widen(name);
            continue;
        }
        std::vector<std::string> const c = Cells(line);
        if (c.size() == 6) {
            std::string const& kind = c[2];
            std::wstring const parent = c[1] == "\xE2\x80\x94" || c[1] == "-" ? L"-" : Widen(c[1]);
            std::wstring last;
            if (kind == "branch")
                last = c[5] == "else" ? L"else" : Quote(Literal(c[5]));
            else
                last = Attributes(c[5]);
            // A Name held as a narrow text is marked so in both descriptions.
            std::wstring const name = c[4].rfind("narrow ", 0) == 0 ? L"narrow " + Quote(Literal(c[4].substr(7)))
                                                                    : Quote(Literal(c[4]));
            f.nodes.push_back(NodeLine(std::stoul(c[0]), parent, Widen(kind), Literal(c[3]), name, last));
        } else if (c.size() == 4) {
            f.links.push_back(LinkLine(Widen(c[0]), Literal(c[1]), Literal(c[2]), Literal(c[3])));
        } else {
            throw std::runtime_error("a row of neither 6 nor 4 cells: " + line);
        }
    }
    return f;
}

// ---- the built schema, described in the fixture's terms

struct Described {
    std::vector<std::wstring> nodes;
    std::vector<std::wstring> links;
    std::vector<std::wstring> faults; // breaches of the tree's form
};

Described Describe(SmartPtr<Velix::CSchema> const& schema)
{
    Described d;
    std::set<Velix::CSchemaNode const*> seen;
    std::function<void(SmartPtr<Velix::CSchemaNode> const&, std::wstring const&, std::wstring const&)> walk =
        [&](SmartPtr<Velix::CSchemaNode> const& node, std::wstring const& parent, std::wstring const& parentKind) {
            std::size_t const number = d.nodes.size() + 1;
            std::wstring const here = std::to_wstring(number);
            if (!node) {
                d.faults.push_back(L"node " + here + L" is null");
                return;
            }
            if (!seen.insert(node.get()).second)
                d.faults.push_back(L"node " + here + L" has a second parent");
            auto const* branch = dynamic_cast<Velix::CIfElseBranchNode const*>(node.get());
            bool const isIfElse = node->GetActivityName() == Velix::CIfElseActivity::m_name;
            std::wstring const kind = branch ? L"branch" : isIfElse ? L"if/else" : L"activity";
            if ((kind == L"branch") != (parentKind == L"if/else"))
                d.faults.push_back(L"node " + here + L" (" + kind + L") under a " + parentKind);
            if (kind == L"activity" && number > 1 && !node->GetChildNodes().empty())
                d.faults.push_back(L"activity node " + here + L" has children");

            // "Name" first, once, and wide unless marked narrow; either reads
            // back as the same wide text.
            auto const& attributes = node->GetAttributes();
            std::wstring name = L"(no leading Name)";
            if (!attributes.empty() && attributes.front().first == L"Name") {
                _value_t const& value = attributes.front().second;
                if (value.type() == typeid(std::wstring))
                    name = Quote(value.as_wstring());
                else if (value.type() == typeid(std::string))
                    name = L"narrow " + Quote(value.as_wstring());
                else
                    name = L"(Name not a string)";
            }
            std::wstring last;
            for (std::size_t i = 1; i < attributes.size(); ++i) {
                if (attributes[i].first == L"Name")
                    d.faults.push_back(L"node " + here + L" has a second Name");
                if (!last.empty())
                    last += L", ";
                last += Quote(attributes[i].first) + L" = " + Quote(attributes[i].second.as_wstring());
            }
            if (branch)
                last = branch->HasCondition() ? Quote(branch->GetConditionName()) : L"else";
            d.nodes.push_back(NodeLine(number, parent, kind, node->GetActivityName(), name, last));
            for (auto const& link : node->GetLinks())
                d.links.push_back(
                    LinkLine(here, link.GetSourceName(), link.GetSourceProperty(), link.GetTargetProperty()));

            auto const& children = node->GetChildNodes();
            if (kind == L"if/else" && children.empty())
                d.faults.push_back(L"if/else " + here + L" has no branch");
            for (std::size_t i = 0; i < children.size(); ++i) {
                auto const* child = dynamic_cast<Velix::CIfElseBranchNode const*>(children[i].get());
                if (child && !child->HasCondition() && i + 1 != children.size())
                    d.faults.push_back(L"an else branch of if/else " + here + L" is not its last");
                walk(children[i], here, kind);
            }
        };
    if (!schema->GetRootNode())
        d.faults.push_back(L"no root");
    else
        walk(schema->GetRootNode(), L"-", L"schema");
    return d;
}

// The first line where two lists part, or nothing.
std::wstring FirstDifference(wchar_t const* what, std::vector<std::wstring> const& expected,
                             std::vector<std::wstring> const& actual)
{
    for (std::size_t i = 0; i < std::max(expected.size(), actual.size()); ++i) {
        std::wstring const e = i < expected.size() ? expected[i] : L"(none)";
        std::wstring const a = i < actual.size() ? actual[i] : L"(none)";
        if (e != a)
            return std::wstring(what) + L" row " + std::to_wstring(i + 1) + L":\n  expected " + e +
                   L"\n  built    " + a;
    }
    return std::wstring();
}

TEST(SchemaShape, EachSchemaMatchesItsTables)
{
    for (SchemaCase const& c : kSchemaCases) {
        SCOPED_TRACE(NarrowAsciiOrMark(c.name));
        Fixture const fixture = ReadFixture(c.name);
        ASSERT_EQ(fixture.schema, c.name);
        // The fixture holds every row its heading counts.
        EXPECT_EQ(fixture.nodes.size(), fixture.declaredNodes);
        EXPECT_EQ(fixture.links.size(), fixture.declaredLinks);

        Locator const locator = NewLocator();
        c.build(locator);
        EXPECT_EQ(locator->GetNames(), std::vector<std::wstring>{c.name});
        SmartPtr<Velix::CSchema> const schema = locator->Find(c.name);
        ASSERT_TRUE(schema);
        EXPECT_EQ(schema->GetName(), c.name);

        Described const built = Describe(schema);
        EXPECT_EQ(built.faults, std::vector<std::wstring>{});
        EXPECT_EQ(FirstDifference(L"node", fixture.nodes, built.nodes), L"");
        EXPECT_EQ(FirstDifference(L"link", fixture.links, built.links), L"");
    }
}

// ---- the schemas against the real activity and condition classes

// The registered names of the activity nodes of a schema, each once.
std::set<std::wstring> ActivitiesOf(SmartPtr<Velix::CSchema> const& schema)
{
    std::set<std::wstring> names;
    std::function<void(SmartPtr<Velix::CSchemaNode> const&)> walk = [&](SmartPtr<Velix::CSchemaNode> const& node) {
        if (!node)
            return;
        if (!dynamic_cast<Velix::CIfElseBranchNode const*>(node.get()) &&
            node->GetActivityName() != Velix::CIfElseActivity::m_name)
            names.insert(node->GetActivityName());
        for (auto const& child : node->GetChildNodes())
            walk(child);
    };
    walk(schema->GetRootNode());
    return names;
}

// Start-up as the host does it: the runtime started, both registries, the
// schema list. Every link then finds its source, both ends name properties
// the classes have, and every node and condition has a factory. Classes of
// the activities library not built yet have no factory; a schema naming one
// is refused for exactly that, and for nothing else while the rest exist.
TEST(SchemaShape, EverySchemaBuiltSoFarMakesInstancesOfTheRegisteredClasses)
{
    SmartPtr<Velix::CVelixRuntime> const runtime(new Velix::CVelixRuntime(L"schemas"));
    runtime->StartRuntime();
    VelixProgram::InitializeActivityFactories(SmartPtr<qe::ITraceService>(), runtime->GetActivityFactoryLocatorService());
    VelixProgram::InitializeConditionFactories(SmartPtr<qe::ITraceService>(),
                                               runtime->GetConditionFactoryLocatorService());
    VelixProgram::InitializeSchemas(SmartPtr<qe::ITraceService>(), runtime->GetInstanceSchemaLocatorService());
    auto const schemas = runtime->GetInstanceSchemaLocatorService();
    auto const factories = runtime->GetActivityFactoryLocatorService();
    std::vector<std::wstring> const names = schemas->GetNames();
    EXPECT_EQ(names.size(), std::size(kSchemaCases));
    for (std::wstring const& name : names) {
        std::set<std::wstring> unbuilt;
        for (std::wstring const& activity : ActivitiesOf(schemas->Find(name)))
            if (!factories->Find(activity))
                unbuilt.insert(activity);
        std::string refusal;
        try {
            runtime->ValidateSchema(name);
        } catch (EGeneric const& e) {
            refusal = e.get_value("Description").as_string();
        }
        if (unbuilt.empty()) {
            EXPECT_EQ(refusal, "") << NarrowAsciiOrMark(name);
            continue;
        }
        bool namesOne = false;
        for (std::wstring const& activity : unbuilt)
            namesOne = namesOne ||
                       refusal.find("no activity factory \"" + NarrowAsciiOrMark(activity) + "\"") != std::string::npos;
        EXPECT_TRUE(namesOne) << NarrowAsciiOrMark(name) << ": " << refusal;
    }
    runtime->StopRuntime();
}

// ---- the builder's guards

TEST(SchemaBuilder, RootComesWithTheBuilderAndNameIsTheFirstAttribute)
{
    Locator const locator = NewLocator();
    CSchemaBuilder b(L"S", L"Root");
    b.Node(b.Root(), L"Work", {}, {{L"Format", L"F"}});
    b.Register(locator);
    SmartPtr<Velix::CSchema> const schema = locator->Find(L"S");
    ASSERT_TRUE(schema && schema->GetRootNode());
    EXPECT_EQ(schema->GetRootNode()->GetActivityName(), L"Root");
    EXPECT_EQ(Describe(schema).nodes,
              (std::vector<std::wstring>{L"1 | - | activity | \"Root\" | \"Root\" | ",
                                         L"2 | 1 | activity | \"Work\" | \"Work\" | \"Format\" = \"F\""}));
}

TEST(SchemaBuilder, MisuseIsRefusedAndRegistersNothing)
{
    struct Misuse {
        char const* what;
        std::function<void(CSchemaBuilder&, Locator const&)> act;
        // Only a misuse after a good registration leaves the schema behind.
        std::size_t registered = 0;
    };
    Misuse const cases[] = {
        {"a parent from another builder",
         [](CSchemaBuilder& b, Locator const& l) {
             CSchemaBuilder other(L"Other", L"Root");
             b.Node(other.Root(), L"Work");
             b.Register(l);
         }},
        {"a node after registering",
         [](CSchemaBuilder& b, Locator const& l) {
             b.Register(l);
             b.Node(b.Root(), L"Work");
         },
         1},
        {"a second registration",
         [](CSchemaBuilder& b, Locator const& l) {
             b.Register(l);
             b.Register(l);
         },
         1},
        {"a second Name among the attributes",
         [](CSchemaBuilder& b, Locator const& l) {
             b.Node(b.Root(), L"Work", {}, {{L"Name", L"Other"}});
             b.Register(l);
         }},
        {"an empty Name",
         [](CSchemaBuilder& b, Locator const& l) {
             b.NamedNode(b.Root(), L"Work", L"");
             b.Register(l);
         }},
        {"a branch after the else branch",
         [](CSchemaBuilder& b, Locator const& l) {
             auto const choice = b.IfElse(b.Root(), L"Choice");
             b.ElseBranch(choice, L"Otherwise");
             b.Branch(choice, L"Late", L"Cond");
             b.Register(l);
         }},
        {"an if/else without branches",
         [](CSchemaBuilder& b, Locator const& l) {
             b.IfElse(b.Root(), L"Choice");
             b.Register(l);
         }},
        {"a link to a missing Name",
         [](CSchemaBuilder& b, Locator const& l) {
             b.Node(b.Root(), L"Work", {{L"Nobody", L"A", L"B"}});
             b.Register(l);
         }},
        {"a link to a repeated Name",
         [](CSchemaBuilder& b, Locator const& l) {
             auto const choice = b.IfElse(b.Root(), L"Choice");
             b.Node(b.Branch(choice, L"One", L"Cond"), L"Twice");
             b.Node(b.Branch(choice, L"Two", L"Cond"), L"Twice");
             b.Node(b.Root(), L"Work", {{L"Twice", L"A", L"B"}});
             b.Register(l);
         }},
        {"a repeat read inside its branch while the other copy stands outside the if/else",
         [](CSchemaBuilder& b, Locator const& l) {
             b.Node(b.Root(), L"Twice");
             auto const one = b.Branch(b.IfElse(b.Root(), L"Choice"), L"One", L"Cond");
             b.Node(one, L"Twice");
             b.Node(one, L"Work", {{L"Twice", L"A", L"B"}});
             b.Register(l);
         }},
        {"a repeat within one branch",
         [](CSchemaBuilder& b, Locator const& l) {
             auto const choice = b.IfElse(b.Root(), L"Choice");
             auto const one = b.Branch(choice, L"One", L"Cond");
             b.Node(one, L"Twice");
             b.Node(one, L"Twice");
             b.Node(one, L"Work", {{L"Twice", L"A", L"B"}});
             b.Node(b.ElseBranch(choice, L"Two"), L"Other");
             b.Register(l);
         }},
        {"copies in branches of two if/elses",
         [](CSchemaBuilder& b, Locator const& l) {
             auto const first = b.Branch(b.IfElse(b.Root(), L"First"), L"One", L"Cond");
             b.Node(first, L"Twice");
             b.Node(first, L"Work", {{L"Twice", L"A", L"B"}});
             auto const second = b.Branch(b.IfElse(b.Root(), L"Second"), L"Two", L"Cond");
             b.Node(second, L"Twice");
             b.Register(l);
         }},
        {"a third copy in a branch that holds one already",
         [](CSchemaBuilder& b, Locator const& l) {
             auto const choice = b.IfElse(b.Root(), L"Choice");
             auto const one = b.Branch(choice, L"One", L"Cond");
             b.Node(one, L"Twice");
             b.Node(one, L"Work", {{L"Twice", L"A", L"B"}});
             auto const two = b.ElseBranch(choice, L"Two");
             b.Node(two, L"Twice");
             b.Node(b.Branch(b.IfElse(two, L"Inner"), L"Deep", L"Cond"), L"Twice");
             b.Register(l);
         }},
        {"a condition whose node is repeated",
         [](CSchemaBuilder& b, Locator const& l) {
             b.Node(b.Root(), VelixServer::CFindSessionActivity::m_name);
             b.Node(b.Root(), VelixServer::CFindSessionActivity::m_name);
             auto const choice = b.IfElse(b.Root(), L"Choice");
             b.Branch(choice, L"Opened", VelixServer::CIsSessionAlreadyOpenedCondition::m_name);
             b.Register(l);
         }},
        {"a condition whose node is missing",
         [](CSchemaBuilder& b, Locator const& l) {
             auto const choice = b.IfElse(b.Root(), L"Choice");
             b.Branch(choice, L"Failed", VelixServer::CIsExceptionOccuredCondition::m_name);
             b.Register(l);
         }},
    };
    for (Misuse const& m : cases) {
        SCOPED_TRACE(m.what);
        Locator const locator = NewLocator();
        CSchemaBuilder b(L"S", L"Root");
        EXPECT_THROW(m.act(b, locator), EGeneric);
        EXPECT_EQ(locator->GetNames().size(), m.registered);
    }
}

// One Name in the branches of one if/else: each branch's links read its
// own copy, also from an if/else nested in the branch, and a copy may stand
// deeper inside its branch.
TEST(SchemaBuilder, ACopyInEachBranchOfOneIfElseIsReadFromItsOwnBranch)
{
    Locator const locator = NewLocator();
    CSchemaBuilder b(L"S", L"Root");
    auto const choice = b.IfElse(b.Root(), L"Choice");
    auto const one = b.Branch(choice, L"One", L"Cond");
    b.Node(one, L"Send");
    b.Node(one, L"ReadOne", {{L"Send", L"Out", L"In"}});
    auto const two = b.Branch(choice, L"Two", L"Cond");
    b.Node(two, L"Send");
    b.Node(b.Branch(b.IfElse(two, L"Inner"), L"Deep", L"Cond"), L"ReadDeep", {{L"Send", L"Out", L"In"}});
    auto const three = b.ElseBranch(choice, L"Three");
    auto const nested = b.Branch(b.IfElse(three, L"Nested"), L"Below", L"Cond");
    b.Node(nested, L"Send");
    b.Node(three, L"ReadThree", {{L"Send", L"Out", L"In"}});
    EXPECT_NO_THROW(b.Register(locator));
    EXPECT_EQ(locator->GetNames(), std::vector<std::wstring>{L"S"});
}

TEST(SchemaBuilder, ASecondSchemaOfANameIsRefusedByTheLocatorAndTheFirstStays)
{
    Locator const locator = NewLocator();
    VelixProgram::BuildOpenSessionSchema(locator);
    SmartPtr<Velix::CSchema> const first = locator->Find(L"OpenSession");
    EXPECT_NO_THROW(VelixProgram::BuildOpenSessionSchema(locator));
    EXPECT_EQ(locator->Find(L"OpenSession").get(), first.get());
    EXPECT_EQ(locator->GetNames(), std::vector<std::wstring>{L"OpenSession"});
}

// ---- the schema list

TEST(SchemaList, RegistersTheSchemasInOrderWithEitherOverload)
{
    std::vector<std::wstring> order;
    for (SchemaCase const& c : kSchemaCases)
        order.push_back(c.name);
    Locator const one = NewLocator();
    VelixProgram::InitializeSchemas(one);
    EXPECT_EQ(one->GetNames(), order);
    Locator const two = NewLocator();
    VelixProgram::InitializeSchemas(SmartPtr<qe::ITraceService>(), two);
    EXPECT_EQ(two->GetNames(), order);
}

// A locator whose registration of one name fails.
class CSchemaRefusingLocator : public Velix::IInstanceSchemaLocatorService {
public:
    explicit CSchemaRefusingLocator(std::wstring failing) : m_failing(std::move(failing)) {}
    bool Add(std::wstring const& name, SmartPtr<Velix::CSchema> item) override
    {
        if (name == m_failing)
            qe::Guard::ThrowInvalidOperationException(L"Add", L"refused");
        return m_inner->Add(name, std::move(item));
    }
    SmartPtr<Velix::CSchema> Find(std::wstring const& name) const override { return m_inner->Find(name); }
    std::vector<std::wstring> GetNames() const override { return m_inner->GetNames(); }

private:
    std::wstring const m_failing;
    Locator const m_inner = NewLocator();
};

TEST(SchemaList, AFailedRegistrationPassesThroughAndStopsTheList)
{
    SmartPtr<CSchemaRefusingLocator> const locator(new CSchemaRefusingLocator(L"CloseSession"));
    EXPECT_THROW(VelixProgram::InitializeSchemas(Locator(locator)), qe::Guard::CInvalidOperationException);
    EXPECT_EQ(locator->GetNames(), std::vector<std::wstring>{L"OpenSession"});
}

} // namespace
