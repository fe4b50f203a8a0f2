#pragma once
// The credentials dialog's logic: its members, the data exchange with the
// controls, the button rules and the Browse, Save and Create actions, over a
// surface that a view draws (dialog_surface.h).

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "qe/secure_buf.h"
#include "tessick/schema.h"
#include "wrenfold/config.h"
#include "wrenfold/db.h"
#include "wrenfold/dialog_surface.h"

namespace wrenfold {

// How the dialog makes its configuration and its installer binding; the
// program's own by default, a test's to drive the rules without a database.
struct DialogServices {
    std::function<std::unique_ptr<change::IConfig>(std::wstring const& path)> makeConfig;
    std::function<std::unique_ptr<change::IDb>(std::wstring const& dataSource, std::wstring const& schemaName,
                                               std::wstring const& scriptFolder, std::wstring const& login,
                                               qe::SecureBuf<wchar_t> const& password)>
        makeDb;

    static DialogServices Program();
};

} // namespace wrenfold

class CWrenfoldDlg : public wrenfold::IDialogEvents {
public:
    explicit CWrenfoldDlg(wrenfold::IDialogSurface& surface,
                          wrenfold::DialogServices services = wrenfold::DialogServices::Program());
    ~CWrenfoldDlg() override;
    CWrenfoldDlg(CWrenfoldDlg const&) = delete;
    CWrenfoldDlg& operator=(CWrenfoldDlg const&) = delete;

    void OnInitDialog() override;
    void OnBnClickedBrowse() override;
    void OnBnClickedSave() override;
    void OnBnClickedCreate() override;
    void OnEnChange(int controlId) override;

    bool CanSave() const;
    bool CanCreate() const;
    void UpdateSaveButton();
    void UpdateCreateButton();

    // The outcome box of Create: its text and its style.
    static std::pair<std::wstring, unsigned> MakeCreateMessage(dbinstaller::SchemaInfo const& info, bool userOk);

    // Whether a configuration has been loaded (by a successful Browse).
    bool HasConfig() const noexcept { return m_config != nullptr; }

private:
    // Controls to members (true) or members to controls (false).
    void UpdateData(bool toMembers);
    void DoBrowse();
    void DoSave();
    void DoCreate();

    wrenfold::IDialogSurface& m_surface;
    wrenfold::DialogServices m_services;
    bool m_towardsControls = false;

    std::wstring m_configPath;
    std::wstring m_scriptFolder;
    std::wstring m_userName;
    qe::SecureBuf<wchar_t> m_password;
    qe::SecureBuf<wchar_t> m_confirm;
    std::wstring m_dataSource;
    std::wstring m_schemaName;
    std::wstring m_adminLogin;
    qe::SecureBuf<wchar_t> m_adminPassword;
    std::unique_ptr<change::IConfig> m_config;
};
