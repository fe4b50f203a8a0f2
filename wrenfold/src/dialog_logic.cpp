#include "wrenfold/dialog_logic.h"

#include <exception>
#include <string>
#include <utility>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "vtbase/vt_error.h"
#include "wrenfold/control_ids.h"
#include "wrenfold/messages.h"
#include "wrenfold/trace.h"

using namespace wrenfold;

namespace {

constexpr wchar_t kProductName[] = L"Vantorel";

void Trace(qe::ITraceService::_trc_category category, wchar_t const* format, wchar_t const* a,
           wchar_t const* b = nullptr, wchar_t const* c = nullptr)
{
    SmartPtr<qe::ITraceService> const trace = TraceService();
    if (trace)
        trace->WriteTrace(category, format, a, b, c);
}

// The "Description" value of a framework exception, when it has a non-empty one.
std::wstring DescriptionOf(EGeneric const& e)
{
    try {
        for (named_value const& value : e.values())
            if (value.first == qe::Guard::Param_Description)
                return value.second.as_wstring();
    } catch (EGeneric const&) {
    }
    return {};
}

// A handler's body with the dialog's catch rules: the error box for the three
// kinds of exception, traced under the handler's name when it has one.
template <class Body>
void Guarded(IDialogSurface& surface, wchar_t const* traceFormat, bool useDescription, Body&& body)
{
    std::wstring shown;
    std::wstring traced;
    try {
        body();
        return;
    } catch (VtBase::CVtError const& e) {
        shown = e.Description();
        traced = shown;
    } catch (EGeneric const& e) {
        traced = as_wstring(e.what());
        if (useDescription)
            shown = DescriptionOf(e);
        if (shown.empty())
            shown = traced;
    } catch (std::exception const& e) {
        traced = as_wstring(e.what());
        shown = traced;
    }
    if (traceFormat)
        Trace(qe::ITraceService::Exception, traceFormat, traced.c_str());
    surface.MessageBox(shown, MB_OK | MB_ICONERROR);
}

} // namespace

namespace wrenfold {

DialogServices DialogServices::Program()
{
    DialogServices services;
    services.makeConfig = [](std::wstring const& path) -> std::unique_ptr<change::IConfig> {
        return std::make_unique<change::CConfig>(path);
    };
    services.makeDb = [](std::wstring const& dataSource, std::wstring const& schemaName,
                         std::wstring const& scriptFolder, std::wstring const& login,
                         qe::SecureBuf<wchar_t> const& password) -> std::unique_ptr<change::IDb> {
        return std::make_unique<change::CDb>(dataSource, schemaName, scriptFolder, login, password);
    };
    return services;
}

} // namespace wrenfold

CWrenfoldDlg::CWrenfoldDlg(IDialogSurface& surface, DialogServices services)
    : m_surface(surface), m_services(std::move(services))
{
}

CWrenfoldDlg::~CWrenfoldDlg() = default;

void CWrenfoldDlg::UpdateData(bool toMembers)
{
    std::wstring* const plain[] = {&m_configPath, &m_userName, nullptr,       nullptr,
                                   &m_dataSource, &m_schemaName, &m_adminLogin, nullptr};
    qe::SecureBuf<wchar_t>* const secret[] = {nullptr, nullptr, &m_password, &m_confirm,
                                              nullptr, nullptr, nullptr,     &m_adminPassword};
    // The view reports its own edits of the controls as changes; they are
    // the dialog's doing, and the controls are half-set until the transfer ends.
    bool const nested = m_towardsControls;
    if (!toMembers)
        m_towardsControls = true;
    for (std::size_t i = 0; i < std::size(kExchangeOrder); ++i) {
        int const id = kExchangeOrder[i];
        if (toMembers) {
            if (plain[i])
                *plain[i] = m_surface.GetText(id);
            else
                *secret[i] = m_surface.GetSecret(id);
        } else {
            if (plain[i]) {
                m_surface.SetText(id, *plain[i]);
            } else {
                // Secrets never go back to the controls: both are emptied.
                m_surface.ClearSecret(id);
                *secret[i] = qe::SecureBuf<wchar_t>();
            }
        }
    }
    m_towardsControls = nested;
}

bool CWrenfoldDlg::CanSave() const
{
    return !m_configPath.empty() && !m_userName.empty() && !m_password.IsEmpty() && !m_confirm.IsEmpty() &&
           m_password.PlainSize() == m_confirm.PlainSize() &&
           m_password.ProtectedBlob() == m_confirm.ProtectedBlob() && !m_dataSource.empty() &&
           !m_schemaName.empty();
}

bool CWrenfoldDlg::CanCreate() const { return CanSave() && !m_adminLogin.empty() && !m_adminPassword.IsEmpty(); }

void CWrenfoldDlg::UpdateSaveButton()
{
    UpdateData(true);
    if (m_surface.HasControl(IDC_BUTTON_SAVE))
        m_surface.Enable(IDC_BUTTON_SAVE, CanSave());
}

void CWrenfoldDlg::UpdateCreateButton()
{
    UpdateData(true);
    if (m_surface.HasControl(IDC_BUTTON_CREATE))
        m_surface.Enable(IDC_BUTTON_CREATE, CanCreate());
}

void CWrenfoldDlg::OnInitDialog()
{
    m_surface.SetText(IDC_STATIC_HEADER, FormatResourceMessage(msg::Heading, kProductName));
    UpdateData(false);
    UpdateSaveButton();
    UpdateCreateButton();
}

void CWrenfoldDlg::OnEnChange(int controlId)
{
    if (m_towardsControls)
        return;
    switch (controlId) {
    case IDC_EDIT_CONFIG_PATH:
    case IDC_EDIT_USER:
    case IDC_EDIT_PASSWORD:
    case IDC_EDIT_CONFIRM:
    case IDC_EDIT_DATA_SOURCE:
    case IDC_EDIT_SCHEMA:
        UpdateSaveButton();
        UpdateCreateButton();
        break;
    case IDC_EDIT_ADMIN_LOGIN:
    case IDC_EDIT_ADMIN_PASSWORD:
        UpdateCreateButton();
        break;
    default:
        break;
    }
}

void CWrenfoldDlg::OnBnClickedBrowse()
{
    Guarded(m_surface, L"[CWrenfoldDlg::OnBnClickedBrowse] Exception: %s\n", true, [this] { DoBrowse(); });
}

void CWrenfoldDlg::OnBnClickedSave()
{
    Guarded(m_surface, L"[CWrenfoldDlg::OnBnClickedSave] Exception: %s\n", true, [this] { DoSave(); });
}

void CWrenfoldDlg::OnBnClickedCreate() { Guarded(m_surface, nullptr, false, [this] { DoCreate(); }); }

void CWrenfoldDlg::DoBrowse()
{
    FileOpenRequest request;
    request.defaultExtension = L"xml";
    request.filters = {{L"XML Files (*.xml)", L"*.xml"}, {L"All Files (*.*)", L"*.*"}};
    request.flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT | OFN_EXPLORER;
    std::optional<std::wstring> const path = m_surface.OpenFile(request);
    if (!path)
        return;
    m_configPath = *path;
    // A configuration that does not load leaves the previous one in place.
    m_config = m_services.makeConfig(m_configPath);
    m_scriptFolder = m_config->GetDbScriptsPath();
    Trace(qe::ITraceService::Information, L"[CWrenfoldDlg::OnBnClickedBrowse] Db script path: %s\n",
          m_scriptFolder.c_str());
    m_userName = m_config->GetUserName();
    m_dataSource = m_config->GetDataSource();
    m_schemaName = m_config->GetSchemaName();
    m_password = qe::SecureBuf<wchar_t>();
    m_confirm = qe::SecureBuf<wchar_t>();
    m_adminLogin.clear();
    m_adminPassword = qe::SecureBuf<wchar_t>();
    UpdateData(false);
    UpdateSaveButton();
    UpdateCreateButton();
}

void CWrenfoldDlg::DoSave()
{
    UpdateData(true);
    if (!m_config)
        qe::Guard::ThrowNullPointerException(L"CConfig object not exist!",
                                             QE_THROW_PLACE("CWrenfoldDlg::OnBnClickedSave"));
    // The connection is tried with the server's own credentials.
    std::unique_ptr<change::IDb> const db =
        m_services.makeDb(m_dataSource, m_schemaName, m_scriptFolder, m_userName, m_password);
    if (!db->CheckConnection().ok) {
        std::wstring const question = FormatResourceMessage(msg::AskSaveAnyway, m_dataSource, m_userName);
        if (m_surface.MessageBox(question, MB_OKCANCEL) != IDOK)
            return;
    }
    std::wstring userText = m_userName;
    qe::SecureBuf<wchar_t> const user(userText);
    m_config->SaveConnectionInfo(m_dataSource, m_schemaName, user, m_password);
    m_surface.MessageBox(LoadResourceString(msg::SaveDone), MB_OK | MB_ICONINFORMATION);
}

void CWrenfoldDlg::DoCreate()
{
    UpdateData(true);
    Trace(qe::ITraceService::Information,
          L"[CWrenfoldDlg::OnBnClickedCreate] Try create database on '%s' with schema name '%s'. Script directory: "
          L"'%s'\n",
          m_dataSource.c_str(), m_schemaName.c_str(), m_scriptFolder.c_str());
    std::unique_ptr<change::IDb> const db =
        m_services.makeDb(m_dataSource, m_schemaName, m_scriptFolder, m_adminLogin, m_adminPassword);
    change::CallResult const check = db->CheckConnection();
    if (!check.ok) {
        m_surface.MessageBox(check.errorText, MB_OK | MB_ICONERROR);
        return;
    }
    // The outcome follows the state before any installation.
    dbinstaller::SchemaInfo const info = db->GetSchemaInfo();
    if (!(info.isExist && info.currentVersion == info.targetVersion)) {
        if (info.canUpdate) {
            if (m_surface.MessageBox(LoadResourceString(msg::AskUpdate), MB_OKCANCEL) != IDOK)
                return;
        } else if (info.isExist) {
            // No update leads from this schema (newer, or too old): installing
            // over it would lose the server's data.
            m_surface.MessageBox(FormatResourceMessage(msg::UpdateRefused, info.currentVersion, info.targetVersion),
                                 MB_OK | MB_ICONEXCLAMATION);
            return;
        }
        // An existing schema is brought forward in place; only a missing one
        // is installed.
        if (info.isExist)
            db->Update();
        else
            db->Install();
    }
    change::CallResult const user = db->CreateZemUser(m_userName, m_password);
    auto const [text, style] = MakeCreateMessage(info, user.ok);
    m_surface.MessageBox(text, style);
}

std::pair<std::wstring, unsigned> CWrenfoldDlg::MakeCreateMessage(dbinstaller::SchemaInfo const& info, bool userOk)
{
    unsigned const information = MB_OK | MB_ICONINFORMATION;
    unsigned const warning = MB_OK | MB_ICONEXCLAMATION;
    if (!info.isExist)
        return userOk ? std::pair{LoadResourceString(msg::CreateInstalled), information}
                      : std::pair{LoadResourceString(msg::CreateFailed), warning};
    if (info.canUpdate)
        return userOk ? std::pair{LoadResourceString(msg::CreateUpdated) + std::to_wstring(info.targetVersion),
                                  information}
                      : std::pair{LoadResourceString(msg::CreateFailed), warning};
    return userOk ? std::pair{LoadResourceString(msg::CreateUserOnly), information}
                  : std::pair{LoadResourceString(msg::CreateUserFailed), warning};
}
