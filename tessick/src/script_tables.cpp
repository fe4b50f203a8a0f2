// The install and update script tables and the search for an update path.

#include <algorithm>
#include <cstdint>
#include <list>
#include <string>

#include "messages.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "tessick/schema.h"
#include "version_graph.h"

namespace dbinstaller {

std::wstring const& CInstallTable::GetScriptName(std::uint32_t version) const
{
    auto const found = m_scripts.find(version);
    if (found == m_scripts.end())
        qe::Guard::ThrowArgumentException(L"ScriptNotFound", FormatResourceMessage(msg::InstallScriptMissing, version),
                                          QE_THROW_PLACE("dbinstaller::CInstallTable::GetScriptName"));
    return found->second;
}

void CUpdateTable::AddScript(std::uint32_t fromVersion, std::uint32_t toVersion, std::uint32_t order,
                             std::wstring const& fileName, std::wstring const& description, bool isDba)
{
    m_steps[{fromVersion, toVersion}].push_back(ScriptInfo{order, isDba, fileName, description});
}

ScriptChain CUpdateTable::GetScriptChain(std::uint32_t fromVersion, std::uint32_t toVersion) const
{
    ScriptChain chain;
    if (fromVersion == toVersion)
        return chain;
    CVersionGraph graph;
    for (auto const& step : m_steps)
        graph.AddEdge(step.first.first, step.first.second);
    std::list<std::uint32_t> const path = graph.BuildShortestPath(fromVersion, toVersion);
    if (path.size() < 2)
        qe::Guard::ThrowArgumentException(L"UpdatePath",
                                          FormatResourceMessage(msg::UpdatePathTooShort, fromVersion, toVersion),
                                          QE_THROW_PLACE("dbinstaller::CUpdateTable::GetScriptChain"));
    for (auto a = path.begin(), b = std::next(a); b != path.end(); ++a, ++b) {
        auto const step = m_steps.find({*a, *b});
        if (step == m_steps.end())
            qe::Guard::ThrowArgumentException(L"ScriptNotFound", FormatResourceMessage(msg::StepScriptMissing, *a, *b),
                                              QE_THROW_PLACE("dbinstaller::CUpdateTable::GetScriptChain"));
        chain.emplace_back(step->first, step->second);
    }
    return chain;
}

void CVersionGraph::AddEdge(std::uint32_t from, std::uint32_t to)
{
    Node& node = m_nodes[from];
    node.version = from;
    node.edges.push_back(Edge{to, 1});
    auto const target = m_nodes.try_emplace(to);
    if (target.second)
        target.first->second.version = to;
}

void CVersionGraph::InitSource(std::uint32_t source)
{
    for (auto& entry : m_nodes) {
        entry.second.predecessor = 0;
        entry.second.distance = kInfinity;
        entry.second.visited = false;
    }
    auto const found = m_nodes.find(source);
    if (found == m_nodes.end())
        qe::Guard::ThrowInvalidOperationException(L"Graph Init Source",
                                                  FormatResourceMessage(msg::GraphInitSource, source),
                                                  QE_THROW_PLACE("dbinstaller::CVersionGraph::InitSource"));
    found->second.distance = 0;
}

std::list<std::uint32_t> CVersionGraph::BuildShortestPath(std::uint32_t source, std::uint32_t target)
{
    InitSource(source);
    for (;;) {
        Node* next = nullptr;
        for (auto& entry : m_nodes) {
            Node& node = entry.second;
            if (!node.visited && node.distance != kInfinity && (!next || node.distance < next->distance))
                next = &node;
        }
        if (!next)
            break;
        next->visited = true;
        for (Edge const& edge : next->edges) {
            Node& to = m_nodes[edge.target];
            // A distance below infinity plus a weight of 1 cannot wrap.
            if (next->distance + edge.weight < to.distance) {
                to.distance = next->distance + edge.weight;
                to.predecessor = next->version;
            }
        }
    }
    auto fail = [&]() {
        qe::Guard::ThrowArgumentException(L"Graph Path", FormatResourceMessage(msg::GraphPath, target, source),
                                          QE_THROW_PLACE("dbinstaller::CVersionGraph::BuildShortestPath"));
    };
    std::list<std::uint32_t> path;
    auto node = m_nodes.find(target);
    if (node == m_nodes.end())
        fail();
    for (;;) {
        if (path.size() == m_nodes.size())
            fail();
        path.push_front(node->first);
        if (node->first == source)
            break;
        // The source itself has no predecessor, so an unreached node (whose
        // predecessor 0 names no node, or an unreached one) ends the walk.
        if (node->second.distance == kInfinity)
            fail();
        node = m_nodes.find(node->second.predecessor);
        if (node == m_nodes.end())
            fail();
    }
    return path;
}

std::wstring CombinePath(std::wstring const& folder, std::wstring const& fileName)
{
    if (folder.empty())
        return fileName;
    wchar_t const last = folder.back();
    if (last == L'\\' || last == L'/')
        return folder + fileName;
    return folder + L'\\' + fileName;
}

void FillMSSQLTables(CInstallTable& install, CUpdateTable& update)
{
    install.AddScript(39, L"crebas_ms.sql");
    install.AddScript(38, L"crebas_ms_38.sql");
    install.AddScript(37, L"crebas_ms_37.sql");
    install.AddScript(34, L"crebas_ms_34.sql");
    install.AddScript(32, L"crebas_ms_32.sql");
    struct Row {
        std::uint32_t from;
        wchar_t const* file;
        wchar_t const* description;
    };
    static constexpr Row kRows[] = {
        {30, L"update_ms_30_31.sql", L"Add Task context"},
        {31, L"update_ms_31_32.sql", L"Change SecuritySubsystem storage; Add UA threat level; Change Policy storage"},
        {32, L"update_ms_32_33.sql",
         L"Agent Name has been changed according to the Product Type; Software Passport storage"},
        {33, L"update_ms_33_34.sql", L"Optimization DB performance"},
        {34, L"update_ms_34_35.sql", L"Optimization UA performance for dashboard. Change GETXEUTILIZATION procedure."},
        {35, L"update_ms_35_36.sql", L"Task item history"},
        {36, L"update_ms_36_37.sql", L"Change PI_CLIENT procedure: optimize change machine name"},
        {37, L"update_ms_37_38.sql", L"Change GET_PS, GET_UAPS procedure: change id to BIGINT"},
        {38, L"update_ms_38_39.sql", L"Add procedures PI_UA2 and PI_EVENTLOGREC2"},
    };
    for (Row const& row : kRows)
        update.AddScript(row.from, row.from + 1, 1, row.file, row.description, false);
}

void FillOracleTables(CInstallTable& install, CUpdateTable& update)
{
    install.AddScript(32, L"crebas.sql");
    // Within 29 -> 30 the higher order runs first: the owner's update, then
    // the script run over the administrator's connection.
    update.AddScript(29, 30, 1, L"dba_prep_30.sql", L"Set VT7_SERVER_SCHEMA privileges", true);
    update.AddScript(29, 30, 2, L"update_29_30.sql",
                     L"Add 'GETXEUTILIZATION' function - calculate db utilization percentage", false);
    update.AddScript(30, 31, 1, L"update_30_31.sql", L"Add Task context", false);
    update.AddScript(31, 32, 1, L"update_31_32.sql",
                     L"Change SecuritySubsystem storage; Add UA threat level; Change Policy storage", false);
}

} // namespace dbinstaller
