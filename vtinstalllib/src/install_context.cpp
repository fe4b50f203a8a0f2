#include "vtinstalllib/install_context.h"

#include <utility>

#include "platform/errors.h"
#include "vtbase/paths.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/install_task.h"

namespace {

constexpr std::uint32_t kSourceValue = 2;
constexpr std::uint32_t kSourceRootValue = 3;
constexpr std::uint32_t kUpgrade = 4;

} // namespace

void CEmptyErrorWriter::Msg(CMsgData) {}

CInstallContext::CInstallContext() : m_ownWriter(std::make_unique<CEmptyErrorWriter>()) {}

CInstallContext::~CInstallContext()
{
    m_responseFile.reset();
    m_ownWriter.reset();
    m_locale.clear();
    m_source.clear();
    m_sourceRoot.clear();
    m_task.reset();
    m_messages.clear();
}

IMsgWriter* CInstallContext::GetErrorWriter() { return m_externalWriter ? m_externalWriter : m_ownWriter.get(); }

void CInstallContext::SetErrorWriter(IMsgWriter* writer) { m_externalWriter = writer; }

void* CInstallContext::GetUserData() { return m_userData; }

void CInstallContext::SetUserData(void* data) { m_userData = data; }

std::wstring CInstallContext::GetLocale() { return m_locale; }

void CInstallContext::SetLocale(wchar_t const* locale) { m_locale = locale ? locale : L""; }

std::wstring CInstallContext::GetSource()
{
    if (m_source.empty())
        m_source = GetResponseFile()->GetWellKnownValue(kSourceValue);
    return m_source;
}

void CInstallContext::SetSource(wchar_t const* source)
{
    m_source = source ? source : L"";
    GetResponseFile()->SetWellKnownValue(kSourceValue, m_source);
}

std::wstring CInstallContext::GetFailedFolder()
{
    std::wstring const source = GetSource();
    return VtBase::JoinPath(source.c_str(), L"\\failed", L'\\');
}

std::wstring CInstallContext::GetSourceRoot()
{
    if (m_sourceRoot.empty())
        m_sourceRoot = GetResponseFile()->GetWellKnownValue(kSourceRootValue);
    return m_sourceRoot;
}

void CInstallContext::SetSourceRoot(wchar_t const* sourceRoot)
{
    m_sourceRoot = sourceRoot ? sourceRoot : L"";
    GetResponseFile()->SetWellKnownValue(kSourceRootValue, m_sourceRoot);
}

std::shared_ptr<VtInstall::IResponseFile> CInstallContext::GetResponseFile()
{
    if (!m_responseFile) {
        m_responseFile.reset(CreateResponseFile(), [](VtInstall::IResponseFile* file) { delete file; });
        m_responseFile->ResetComponents();
    }
    return m_responseFile;
}

bool CInstallContext::IsSilent() { return m_silent; }

void CInstallContext::SetSilent(bool silent) { m_silent = silent; }

std::list<std::wstring> CInstallContext::GetPatches() { return GetResponseFile()->GetPatches(); }

void CInstallContext::SetTask(std::shared_ptr<CCommonInstallTask> task) { m_task = std::move(task); }

std::shared_ptr<CCommonInstallTask> CInstallContext::GetTask() { return m_task; }

std::list<ContextMessage>* CInstallContext::GetMessages() { return &m_messages; }

void CInstallContext::AddMessage(ContextMessage const& message) { m_messages.push_back(message); }

CBaseContext::CBaseContext(std::wstring locale)
{
    SetLocale(locale.c_str());
    GetResponseFile()->SetAutoSave(false);
}

CSilentContext::CSilentContext(std::wstring locale) : CBaseContext(std::move(locale)) { SetSilent(true); }

CRspContext::CRspContext(std::wstring locale, std::wstring folder) : CSilentContext(std::move(locale))
{
    SetSilent(true);
    std::shared_ptr<VtInstall::IResponseFile> const file = GetResponseFile();
    file->Load(VtBase::JoinPath(folder.c_str(), L"VtInst.rsp", L'\\').c_str());
    SetSource(file->GetWellKnownValue(kSourceValue, L"Common").c_str());
}

CSrvInstallContext::CSrvInstallContext(std::wstring locale, std::wstring folder, IMsgWriter* writer)
    : CRspContext(std::move(locale), std::move(folder))
{
    SetErrorWriter(writer);
    // Without a distributive the install cannot run; it fails now, with the
    // code the install job would give it.
    std::wstring const source = GetSource();
    if (source.empty())
        VtBase::ThrowError(ERROR_INVALID_PARAMETER, L"" __FILE__, __LINE__, L"CSrvInstallContext::CSrvInstallContext");
    SetSourceRoot(source.c_str());
}

CApiInstallContext::CApiInstallContext(std::wstring locale, std::uint32_t operation) : CSilentContext(std::move(locale))
{
    GetResponseFile()->SetAllComponents(operation);
}

CUpgradeInstallContext::CUpgradeInstallContext(std::wstring locale, std::wstring source, std::wstring sourceRoot)
    : CApiInstallContext(std::move(locale), kUpgrade)
{
    SetSourceRoot(sourceRoot.c_str());
    SetSource(source.c_str());
}
