#pragma once
// The one way a schema builder makes its schema. Each call makes one node
// whole (its "Name" first, then its other attributes, a branch's condition,
// its links) and only then joins it to its parent, so a node is complete
// before its first child exists. The constructor names the schema and sets
// its root before any other node can be made, and nodes are reachable only
// through the handles this object hands out, so every node has exactly one
// parent. What the runtime would resolve by Name (link sources, the nodes
// that conditions read) is checked when the schema is registered.

#include <string>
#include <vector>

#include "ko/smart_ptr.h"

namespace Velix {
class CSchema;
class CSchemaNode;
struct IInstanceSchemaLocatorService;
} // namespace Velix

namespace VelixProgram::detail {

// A link carried by the node it is given with: the source node's Name, the
// source's property, the carrying node's property.
struct SLink {
    std::wstring source;
    std::wstring sourceProperty;
    std::wstring targetProperty;
};

// A wide-string attribute beside "Name".
struct SAttribute {
    std::wstring name;
    std::wstring value;
};

class CSchemaBuilder {
public:
    // Where activity and if/else nodes join: the root or a branch.
    class CSequence {
    private:
        friend class CSchemaBuilder;
        CSequence(CSchemaBuilder const* owner, Velix::CSchemaNode* node) : m_owner(owner), m_node(node) {}
        CSchemaBuilder const* m_owner;
        Velix::CSchemaNode* m_node;
    };
    // An if/else: only branches join it.
    class CIfElse {
    private:
        friend class CSchemaBuilder;
        CIfElse(CSchemaBuilder const* owner, Velix::CSchemaNode* node) : m_owner(owner), m_node(node) {}
        CSchemaBuilder const* m_owner;
        Velix::CSchemaNode* m_node;
    };

    // The schema under its name, with its root made for the root activity's
    // registered name; the root's Name is that registered name.
    CSchemaBuilder(std::wstring const& schemaName, std::wstring const& rootActivity);
    ~CSchemaBuilder();
    CSchemaBuilder(CSchemaBuilder const&) = delete;
    CSchemaBuilder& operator=(CSchemaBuilder const&) = delete;

    CSequence Root() const;

    // An activity node whose Name is its activity's registered name.
    void Node(CSequence parent, std::wstring const& activity, std::vector<SLink> const& links = {},
              std::vector<SAttribute> const& attributes = {});
    // An activity node under a Name of its own.
    void NamedNode(CSequence parent, std::wstring const& activity, std::wstring const& name,
                   std::vector<SLink> const& links = {}, std::vector<SAttribute> const& attributes = {});
    CIfElse IfElse(CSequence parent, std::wstring const& name);
    // An if/else whose Name attribute is held as a narrow (8-bit) text; it
    // reads back wide, and links and traces see it as the wide name.
    CIfElse NarrowIfElse(CSequence parent, std::string const& name);
    // A branch that runs when its condition (a registered name) holds.
    CSequence Branch(CIfElse parent, std::wstring const& name, std::wstring const& condition);
    // The branch without a condition; it must be the if/else's last.
    CSequence ElseBranch(CIfElse parent, std::wstring const& name);

    // Checks the Names that links and conditions resolve, then hands the
    // schema to the locator under its name. A link names one node, or one of
    // a Name's copies that stand in different branches of one if/else while
    // the link's own node stands in one of those branches: it reads the copy
    // of its branch, the one that ran. The locator keeps the first
    // schema of a name and refuses a later one, which this leaves at that.
    // The builder is spent afterwards, and also after a failed check.
    void Register(SmartPtr<Velix::IInstanceSchemaLocatorService> const& locator);

private:
    struct SMade;
    void CheckOpen(char const* function) const;
    void CheckOwn(CSchemaBuilder const* owner, char const* function) const;
    void CheckName(std::wstring const& name, char const* function) const;
    void Join(Velix::CSchemaNode* parent, SmartPtr<Velix::CSchemaNode> const& child, bool isIfElse,
              bool isElse);
    void CheckResolvable() const;
    std::size_t IndexOf(Velix::CSchemaNode const* node) const;
    bool ReadsOwnBranch(std::size_t reader, std::wstring const& name) const;
    CIfElse MakeIfElse(CSequence parent, std::wstring const& name, bool narrow);

    std::wstring m_name;
    SmartPtr<Velix::CSchema> m_schema;
    // Every node in the order made, with what the checks need of it.
    std::vector<SMade> m_made;
    bool m_spent = false;
};

// ---- the shapes most request schemas share
//
// Each adds exactly its nodes and links, in the order the schemas' tables
// give them, so that a builder states only what differs. Names of the
// shared nodes are the registered names of their activities.

namespace shape {

inline constexpr wchar_t kRoot[] = L"RootNetworkActivity";
inline constexpr wchar_t kClient[] = L"GetClientKeyActivity";
inline constexpr wchar_t kPrivileges[] = L"CheckPrivilegesActivity";
inline constexpr wchar_t kJournal[] = L"WriteSessionActionActivity";

// K: the client named by the request's headers.
void IdentifyClient(CSchemaBuilder& b);

// P: the privilege check. It always takes the request as well: the check
// holds the session to the sender and refuses a caller without the request.
// Where the request stands among its links differs between schemas.
enum class RequestLink { AfterAction, AfterSession, Last };
void CheckPrivileges(CSchemaBuilder& b, RequestLink where);

// S: the if/else on the root's exception; the refused branch first.
struct SSplit {
    CSchemaBuilder::CSequence refused;
    CSchemaBuilder::CSequence allowed;
};
SSplit SplitOnException(CSchemaBuilder& b);

// X: the exception reply.
void ExceptionReply(CSchemaBuilder& b, CSchemaBuilder::CSequence at);

// The refused branch in its three forms: E1 the reply alone; E2 the error
// activity, its journal entry, the reply; E3 the reply first, then the
// error activity and its entry. The error activity comes with its links.
enum class Refusal { E1, E2, E3 };
void RefusedBranch(CSchemaBuilder& b, CSchemaBuilder::CSequence at, Refusal form, std::wstring const& error = {},
                   std::vector<SLink> const& errorLinks = {});

// M: the reply MAIN made (its OutMessage), or the exception held by
// exceptionSource.
void MessageReply(CSchemaBuilder& b, CSchemaBuilder::CSequence at, std::wstring const& main,
                  std::wstring const& name = L"ResponseMessageActivity", std::wstring const& exceptionSource = kRoot);

// A: the plain reply.
void PlainReply(CSchemaBuilder& b, CSchemaBuilder::CSequence at);

// F: the reply carrying the file producer's fileProperty names, or the
// exception exceptionSource holds.
void FileReply(CSchemaBuilder& b, CSchemaBuilder::CSequence at, std::wstring const& producer,
               std::wstring const& fileProperty, std::wstring const& exceptionSource);

// J: the journal entry source made, written into the session sessionSource
// names (the client's, as a rule).
void Journal(CSchemaBuilder& b, CSchemaBuilder::CSequence at, std::wstring const& source,
             std::wstring const& name = kJournal, SLink const& session = {kClient, L"ClientSessionId", L"SessionId"},
             std::wstring const& exceptionSource = kRoot);

// U: the unconfirmed-alert counters refreshed and spread.
void AlertStatisticsTail(CSchemaBuilder& b, CSchemaBuilder::CSequence at);

// V: an event to the consoles producer names.
void ConsoleEvent(CSchemaBuilder& b, CSchemaBuilder::CSequence at, std::wstring const& producer,
                  std::wstring const& typeProperty = L"TamselType", std::wstring const& name = L"SendEventsActivity",
                  std::wstring const& messageProperty = L"TamselMessage");

// W: producer's message to the parent server.
void ParentServerMessage(CSchemaBuilder& b, CSchemaBuilder::CSequence at, std::wstring const& producer);

// D: producer's temporary files handed to the background deletion.
void DeleteFiles(CSchemaBuilder& b, CSchemaBuilder::CSequence at, std::wstring const& producer,
                 std::wstring const& property = L"TempFiles", std::wstring const& name = L"AsyncDeleteFilesActivity");
// D: the files behind a message's attachments.
void DeleteMessageFiles(CSchemaBuilder& b, CSchemaBuilder::CSequence at, std::wstring const& source = kRoot,
                        std::wstring const& property = L"Message");

} // namespace shape

} // namespace VelixProgram::detail
