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
    // A branch that runs when its condition (a registered name) holds.
    CSequence Branch(CIfElse parent, std::wstring const& name, std::wstring const& condition);
    // The branch without a condition; it must be the if/else's last.
    CSequence ElseBranch(CIfElse parent, std::wstring const& name);

    // Checks the Names that links and conditions resolve, then hands the
    // schema to the locator under its name. The locator keeps the first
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

    std::wstring m_name;
    SmartPtr<Velix::CSchema> m_schema;
    // Every node in the order made, with what the checks need of it.
    std::vector<SMade> m_made;
    bool m_spent = false;
};

} // namespace VelixProgram::detail
