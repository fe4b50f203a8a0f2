// The entries and roots of the merged replies.

#include "saffen/merge_contexts.h"

#include <optional>
#include <utility>

#include "merge_writer.h"
#include "qe/guard.h"
#include "qe/sax_attributes.h"
#include "qe/throw_place.h"

namespace VelixServer {

namespace {

qe::CSaxAttributes KeyAttributes(CMergeTarget const& target)
{
    qe::CSaxAttributes attributes;
    attributes.Add(L"CSID", target.instanceId.c_str())
        .Add(L"type", target.objectType.c_str())
        .Add(L"class", target.objectClass.c_str());
    return attributes;
}

qe::CSaxAttributes SourceAttributes(BuildReport::CReportSource const& source)
{
    qe::CSaxAttributes attributes = KeyAttributes(source.target);
    attributes.Add(L"name", source.name.c_str()).Add(L"server", source.server);
    return attributes;
}

void MergeContextsAppend(qe::CSaxAttributes& to, qe::CSaxAttributes const& from)
{
    for (qe::CSaxAttributes::Item const& item : from.Items())
        to.Add(item.first.c_str(), item.second.Buffer());
}

// An entry that succeeded, with its content when it has one. Content that
// cannot be copied turns the entry into an error entry, without the
// attributes of success.
void WriteOK(CMergeWriter& writer, wchar_t const* element, qe::CSaxAttributes attributes, wchar_t const* code,
             qe::CSaxAttributes const& okAttributes, CMergeXml const* content)
{
    std::optional<std::wstring> refusal;
    if (content)
        refusal = CMergeWriter::Check(*content);
    if (refusal) {
        attributes.Add(L"responseCode", L"Error");
        writer.Start(element, attributes);
        writer.WriteRefusal(*refusal);
    } else {
        attributes.Add(L"responseCode", code);
        MergeContextsAppend(attributes, okAttributes);
        writer.Start(element, attributes);
        if (content)
            writer.Copy(*content);
    }
    writer.End(element);
}

void WriteFailed(CMergeWriter& writer, wchar_t const* element, qe::CSaxAttributes attributes,
                 std::wstring const& errorXml)
{
    attributes.Add(L"responseCode", L"Error");
    writer.Start(element, attributes);
    writer.WriteError(errorXml);
    writer.End(element);
}

wchar_t const kAgent[] = L"Agent";
wchar_t const kSource[] = L"Source";
wchar_t const kResponseAgents[] = L"ResponseAgents";

} // namespace

void CMergeRootContext::SetContexts(IMergeService::ContextList const& contexts)
{
    std::lock_guard const guard(m_lock);
    m_contexts = contexts;
}

void CMergeRootContext::AddContexts(IMergeService::ContextList const& contexts)
{
    std::lock_guard const guard(m_lock);
    m_contexts.insert(m_contexts.end(), contexts.begin(), contexts.end());
}

void CMergeRootContext::Write(CMergeWriter& writer) const
{
    IMergeService::ContextList contexts;
    {
        std::lock_guard const guard(m_lock);
        contexts = m_contexts;
    }
    WriteStart(writer);
    for (SmartPtr<IMergeService::IContext> const& context : contexts) {
        if (context)
            context->Write(writer);
    }
    WriteEnd(writer);
}

namespace InvokeCommand {

CErrorContext::CErrorContext(std::wstring errorXml, std::wstring objectType, std::wstring objectClass,
                             std::wstring instanceId)
    : m_errorXml(std::move(errorXml)), m_target{std::move(objectType), std::move(objectClass), std::move(instanceId)}
{
}

void CErrorContext::Write(CMergeWriter& writer) const
{
    WriteFailed(writer, kAgent, KeyAttributes(m_target), m_errorXml);
}

COKContext::COKContext(std::wstring objectType, std::wstring objectClass, std::wstring instanceId,
                       bool rebootRequired, std::wstring dataXml)
    : m_target{std::move(objectType), std::move(objectClass), std::move(instanceId)},
      m_rebootRequired(rebootRequired), m_dataXml(std::move(dataXml))
{
}

void COKContext::Write(CMergeWriter& writer) const
{
    qe::CSaxAttributes ok;
    ok.Add(L"rebootRequired", m_rebootRequired);
    if (m_dataXml.empty()) {
        WriteOK(writer, kAgent, KeyAttributes(m_target), L"OK", ok, nullptr);
    } else {
        CMergeXml const data = CMergeXml::Text(m_dataXml);
        WriteOK(writer, kAgent, KeyAttributes(m_target), L"OK", ok, &data);
    }
}

COKAttachContext::COKAttachContext(std::wstring filePath, std::wstring objectType, std::wstring objectClass,
                                   std::wstring instanceId, bool rebootRequired)
    : m_filePath(std::move(filePath)), m_target{std::move(objectType), std::move(objectClass), std::move(instanceId)},
      m_rebootRequired(rebootRequired)
{
}

void COKAttachContext::Write(CMergeWriter& writer) const
{
    qe::CSaxAttributes ok;
    ok.Add(L"rebootRequired", m_rebootRequired);
    AddAttributes(ok);
    CMergeXml const file = CMergeXml::File(m_filePath);
    WriteOK(writer, kAgent, KeyAttributes(m_target), L"OK", ok, &file);
}

void COKAttachContext::AddAttributes(qe::CSaxAttributes&) const {}

void COKGetSesContext::SetPassportId(std::wstring const& passportId)
{
    std::lock_guard const guard(m_lock);
    m_passportId = passportId;
}

void COKGetSesContext::SetDateGenerated(std::wstring const& dateGenerated)
{
    std::lock_guard const guard(m_lock);
    m_dateGenerated = dateGenerated;
}

void COKGetSesContext::AddAttributes(qe::CSaxAttributes& attributes) const
{
    std::lock_guard const guard(m_lock);
    if (!m_passportId.empty())
        attributes.Add(L"passportId", m_passportId.c_str());
    if (!m_dateGenerated.empty())
        attributes.Add(L"dateGenerated", m_dateGenerated.c_str());
}

void CRootContext::WriteStart(CMergeWriter& writer) const
{
    writer.Start(L"InvokeCommand.Response");
    writer.Start(kResponseAgents);
}

void CRootContext::WriteEnd(CMergeWriter& writer) const
{
    writer.End(kResponseAgents);
    writer.End(L"InvokeCommand.Response");
}

void CRootAttachContext::WriteStart(CMergeWriter& writer) const { writer.Start(kResponseAgents); }

void CRootAttachContext::WriteEnd(CMergeWriter& writer) const { writer.End(kResponseAgents); }

} // namespace InvokeCommand

namespace BuildReport {

COKContext::COKContext(std::wstring filePath, std::wstring objectType, std::wstring objectClass,
                       std::wstring instanceId, std::wstring name, bool server)
    : m_filePath(std::move(filePath)),
      m_source{{std::move(objectType), std::move(objectClass), std::move(instanceId)}, std::move(name), server}
{
}

void COKContext::Write(CMergeWriter& writer) const
{
    CMergeXml const file = CMergeXml::File(m_filePath);
    WriteOK(writer, kSource, SourceAttributes(m_source), L"OK", qe::CSaxAttributes::noAttributes, &file);
}

CAbortContext::CAbortContext(std::wstring objectType, std::wstring objectClass, std::wstring instanceId,
                             std::wstring name, bool server)
    : m_source{{std::move(objectType), std::move(objectClass), std::move(instanceId)}, std::move(name), server}
{
}

void CAbortContext::Write(CMergeWriter& writer) const
{
    WriteOK(writer, kSource, SourceAttributes(m_source), L"Abort", qe::CSaxAttributes::noAttributes, nullptr);
}

CErrorContext::CErrorContext(std::wstring errorXml, std::wstring objectType, std::wstring objectClass,
                             std::wstring instanceId, std::wstring name, bool server)
    : m_errorXml(std::move(errorXml)),
      m_source{{std::move(objectType), std::move(objectClass), std::move(instanceId)}, std::move(name), server}
{
}

void CErrorContext::Write(CMergeWriter& writer) const
{
    WriteFailed(writer, kSource, SourceAttributes(m_source), m_errorXml);
}

CRootContext::CRootContext(std::wstring formatSettingsXml) : m_formatSettings(std::move(formatSettingsXml)) {}

void CRootContext::WriteStart(CMergeWriter& writer) const
{
    CMergeXml const settings = CMergeXml::Text(m_formatSettings);
    if (std::optional<std::wstring> const refusal = CMergeWriter::Check(settings))
        qe::Guard::ThrowInvalidOperationException(L"VelixServer::BuildReport::CRootContext",
                                                  L"The report's format settings: " + *refusal,
                                                  QE_THROW_PLACE("VelixServer::BuildReport::CRootContext::Write"));
    writer.Start(L"MergedReport");
    writer.Copy(settings);
}

void CRootContext::WriteEnd(CMergeWriter& writer) const { writer.End(L"MergedReport"); }

} // namespace BuildReport

namespace CollectEventLog {

COKContext::COKContext(std::wstring objectType, std::wstring objectClass, std::wstring instanceId)
    : m_target{std::move(objectType), std::move(objectClass), std::move(instanceId)}
{
}

void COKContext::Write(CMergeWriter& writer) const
{
    WriteOK(writer, kAgent, KeyAttributes(m_target), L"OK", qe::CSaxAttributes::noAttributes, nullptr);
}

CErrorContext::CErrorContext(std::wstring errorXml, std::wstring objectType, std::wstring objectClass,
                             std::wstring instanceId)
    : m_errorXml(std::move(errorXml)), m_target{std::move(objectType), std::move(objectClass), std::move(instanceId)}
{
}

void CErrorContext::Write(CMergeWriter& writer) const
{
    WriteFailed(writer, kAgent, KeyAttributes(m_target), m_errorXml);
}

void CRootContext::WriteStart(CMergeWriter& writer) const
{
    writer.Start(L"CollectEventLog.Response");
    writer.Start(kResponseAgents);
}

void CRootContext::WriteEnd(CMergeWriter& writer) const
{
    writer.End(kResponseAgents);
    writer.End(L"CollectEventLog.Response");
}

} // namespace CollectEventLog

} // namespace VelixServer
