#include "meridot/policy_objects.h"

#include "ko/strings.h"
#include "meridot/message_ids.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/messages.h"
#include "qe/throw_place.h"

namespace VelixServer {

namespace {

char const kReadBlocks[] = "VelixServer::PolicyContainerList::ReadBlocks";

std::wstring PolicyObjectsAttribute(xml::pnode const& node, wchar_t const* name)
{
    return node.get_checked_attribute(name).get_text().wstr();
}

class Policy : public IPolicy {
public:
    explicit Policy(xml::pnode node) : m_node(std::move(node))
    {
        if (!m_node.valid())
            qe::Guard::ThrowArgumentException(L"xml node invalid", QE_THROW_PLACE("VelixServer::Policy::Policy"));
    }
    std::wstring GetUniqueName() const override { return PolicyObjectsAttribute(m_node, L"uniqueName"); }
    std::wstring GetValue() const override { return PolicyObjectsAttribute(m_node, L"value"); }
    std::wstring GetType() const override { return PolicyObjectsAttribute(m_node, L"type"); }

private:
    xml::pnode m_node;
};

std::vector<xml::pnode> PolicyObjectsSelect(xml::pnode const& from, wchar_t const* path)
{
    xml::pnodelist list = from >> xml::nodelist(path);
    std::vector<xml::pnode> nodes;
    for (xml::pnode node = list.nextnode(); node.valid(); node = list.nextnode())
        nodes.push_back(node);
    return nodes;
}

} // namespace

PolicyContainerList::PolicyContainerList(xml::pnode const& configuration)
{
    for (xml::pnode const& node : PolicyObjectsSelect(configuration, L"//ZemConfiguration/AdObjects/*")) {
        auto blocks = ReadBlocks(node);
        if (!blocks.empty())
            push_back({PolicyObjectsAttribute(node, L"id"), PolicyObjectsAttribute(node, L"type"), std::move(blocks)});
    }
    for (xml::pnode const& node : PolicyObjectsSelect(configuration, L"//ZemConfiguration/ZemObjects/ZemObject[@class=\"Server\"]")) {
        auto blocks = ReadBlocks(node);
        if (!blocks.empty())
            push_back({PolicyObjectsAttribute(node, L"CSID"), L"ZEM", std::move(blocks)});
    }
}

std::map<CPolicyCategory, PolicyObject> PolicyContainerList::ReadBlocks(xml::pnode const& object)
{
    std::map<CPolicyCategory, PolicyObject> blocks;
    for (xml::pnode const& policies : PolicyObjectsSelect(object, L"Policies")) {
        std::int32_t const revision = policies.get_checked_attribute(L"revision").get_value().as_int();
        if (revision <= 0)
            qe::Guard::ThrowArgumentException(L"revision", LoadResourceString(msg::PolicyRevisionInvalid),
                                              QE_THROW_PLACE(kReadBlocks));
        std::wstring guid = PolicyObjectsAttribute(policies, L"guid");
        if (guid.empty())
            guid = strlower(qe::CGuid().toString());
        std::wstring const type = PolicyObjectsAttribute(policies, L"type");
        if (type == L"Basic" || type == L"Dacs") {
            PolicyObject& block = blocks[CPolicyCategory{revision, L""}];
            (type == L"Basic" ? block.basicXml : block.dacsXml) = policies.get_xml_text();
            if (block.guid.empty())
                block.guid = guid;
            continue;
        }
        xml::pnodelist children = policies.children();
        if (children.length() != 1)
            qe::Guard::ThrowArgumentException(type, LoadResourceString(msg::PolicyBlockShape),
                                              QE_THROW_PLACE(kReadBlocks));
        bool const inserted =
            blocks.emplace(CPolicyCategory{revision, type}, PolicyObject{guid, 0, children.item(0).get_xml_text(), L""})
                .second;
        if (!inserted)
            qe::Guard::ThrowArgumentException(type, LoadResourceString(msg::PolicyBlockTwice),
                                              QE_THROW_PLACE(kReadBlocks));
    }
    return blocks;
}

PolicyBlock::PolicyBlock(std::wstring const& xml)
{
    if (!m_document.put_xml_text(xml))
        qe::Guard::ThrowInvalidOperationException(L"VelixServer::PolicyBlock::PolicyBlock",
                                                  LoadResourceString(msg::RequestBodyNotValid),
                                                  QE_THROW_PLACE("VelixServer::PolicyBlock::PolicyBlock"));
}

std::pair<std::unique_ptr<IPolicy>, bool> PolicyBlock::GetPolicy(std::wstring const& uniqueName) const
{
    // The name goes into the path between quotation marks: a name holding
    // one would change the path itself, and no policy has such a name.
    if (uniqueName.find(L'"') != std::wstring::npos)
        qe::Guard::ThrowArgumentException(L"uniqueName", L"A policy name holds no quotation mark",
                                          QE_THROW_PLACE("VelixServer::PolicyBlock::GetPolicy"));
    std::wstring const path = L"//Policies/Policy[@uniqueName=\"" + uniqueName + L"\"]";
    xml::pnode node = m_document.get_root() >> xml::node(path.c_str());
    if (!node.valid())
        return {nullptr, false};
    return {std::make_unique<Policy>(node), true};
}

} // namespace VelixServer
