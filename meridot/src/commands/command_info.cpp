// The command document of an agent's install-type task, as a value.

#include "meridot/command_info.h"

#include <functional>

#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/message_ids.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"

namespace VelixServer {

namespace {

char const kReadCommand[] = "VelixServer::CCommandInfo::ReadCommand";

std::uint32_t CommandInfoNumber(xml::pnode const& node) { return node.get_value().as_ulong(); }

std::vector<std::wstring> CommandInfoComponents(xml::pnode const& components)
{
    std::vector<std::wstring> result{L"Console"};
    xml::pnodelist names = components >> xml::nodelist(L"Component/Name");
    for (xml::pnode name = names.nextnode(); name.valid(); name = names.nextnode())
        result.push_back(name.get_text().wstr());
    return result;
}

std::vector<CCommandInfo::CPatch> CommandInfoPatches(xml::pnode const& list)
{
    std::vector<CCommandInfo::CPatch> result;
    xml::pnodelist patches = list >> xml::nodelist(L"Patch");
    for (xml::pnode patch = patches.nextnode(); patch.valid(); patch = patches.nextnode())
        result.emplace_back(CommandInfoNumber(patch.get_checked_node(L"Build")),
                            CommandInfoNumber(patch.get_checked_node(L"Version")));
    return result;
}

std::wstring CommandInfoVersion(std::uint32_t version, std::uint32_t build)
{
    return std::to_wstring(version >> 16) + L"." + std::to_wstring(version & 0xFFFF) + L"." +
           std::to_wstring(build >> 16) + L"." + std::to_wstring(build & 0xFFFF);
}

} // namespace

CCommandInfo::CCommandInfo(std::wstring const& xml) { ReadCommand(xml); }

void CCommandInfo::ReadCommand(std::wstring const& xml)
{
    ko::CoInitializeEx const com;
    xml::pdocument document;
    if (!document.put_xml_text(xml) || !document.get_root().valid())
        qe::Guard::ThrowInvalidOperationException(as_wstring(kReadCommand),
                                                  LoadResourceString(msg::CommandDocumentNotValid),
                                                  QE_THROW_PLACE(kReadCommand));
    xml::pnode const root = document.get_root();
    m_command = root.get_checked_attribute(L"command").get_text().wstr();

    // Each command handles its own elements; what it does not take is a
    // parameter of the command.
    wchar_t const* selection = L"//Invoke/*/*";
    std::function<bool(std::wstring const&, xml::pnode const&)> handler = [](std::wstring const&, xml::pnode const&) {
        return false;
    };
    auto const versionAndBuild = [this](std::wstring const& name, xml::pnode const& node) {
        if (name == L"version")
            m_version = CommandInfoNumber(node);
        else if (name == L"build")
            m_build = CommandInfoNumber(node);
        else
            return false;
        return true;
    };
    auto const patchList = [this](std::wstring const& name, xml::pnode const& node) {
        if (name != L"patchlist")
            return false;
        m_patches = CommandInfoPatches(node);
        return true;
    };
    if (m_command == L"install") {
        selection = L"//Invoke/Install/*";
        handler = [this, versionAndBuild, patchList](std::wstring const& name, xml::pnode const& node) {
            if (name == L"components") {
                m_components = CommandInfoComponents(node);
                return true;
            }
            return versionAndBuild(name, node) || patchList(name, node);
        };
    } else if (m_command == L"update") {
        selection = L"//Invoke/Update/*";
        handler = [versionAndBuild, patchList](std::wstring const& name, xml::pnode const& node) {
            return versionAndBuild(name, node) || patchList(name, node);
        };
    } else if (m_command == L"installPatch") {
        selection = L"//Invoke/InstallPatch/*";
        handler = patchList;
    }

    xml::pnodelist nodes = root >> xml::nodelist(selection);
    for (xml::pnode node = nodes.nextnode(); node.valid(); node = nodes.nextnode()) {
        std::wstring const name = strlower(node.get_name().wstr());
        if (!handler(name, node))
            m_parameters.emplace(name, node.get_text().wstr());
    }
}

std::wstring GetCommandVersionText(CCommandInfo info)
{
    if (info.m_command == L"install" || info.m_command == L"update")
        return CommandInfoVersion(info.m_version, info.m_build);
    if (info.m_command == L"installPatch") {
        std::wstring text;
        for (auto const& [build, version] : info.m_patches)
            text += CommandInfoVersion(version, build) + L"; ";
        return text;
    }
    return L"-";
}

std::wstring GetCommandDisplayName(CCommandInfo info)
{
    struct Name {
        wchar_t const* command;
        unsigned text;
    };
    static Name const names[] = {{L"install", msg::CommandInstall},
                                 {L"update", msg::CommandUpdate},
                                 {L"uninstall", msg::CommandUninstall},
                                 {L"installPatch", msg::CommandInstallPatch},
                                 {L"uninstallAllPatches", msg::CommandUninstallAllPatches},
                                 {L"repair", msg::CommandRepair}};
    for (Name const& name : names)
        if (info.m_command == name.command)
            return LoadResourceString(name.text);
    return info.m_command;
}

} // namespace VelixServer
