#pragma once
// Installing the agent software on a computer that has none yet. The server
// hands the installation what it needs and reads its progress; the work on
// the computer itself is not the server's.
//
// CSoftwareInstallService stands in for the computers. A script, the UTF-8
// file <machine root>/InstallTargets/script, says per computer name (names
// compared without regard to case; fields separated by one tab):
//   ready<TAB>NAME                       the computer takes an installation now
//   refuse<TAB>NAME                      OpenInstallation gives 0 for it
//   status<TAB>NAME<TAB>NEWS<TAB>FAILED<TAB>ERROR TEXT
//                                        the next status GetInstallStatus
//                                        gives (NEWS, FAILED: 0 or 1)
//   record<TAB>NAME<TAB>CODE<TAB>ERROR<TAB>DATE<TAB>TEXT
//                                        a record of the last status line of
//                                        that name (CODE a signed decimal)
// Lines of another form, and "#" comments, are passed over. The script is
// read at every call, so a test may add statuses between runs; each
// GetInstallStatus gives the next status not yet given for the name, then
// one with no news. A name not in the script is not ready.
//
// StartInstallation appends what the installation was given to
// <machine root>/InstallTargets/started (UTF-8), one line each, the block
// ending with "end":
//   task<TAB>ID, target<TAB>NAME<TAB>VERSION<TAB>BUILD, account<TAB>DOMAIN\USER,
//   handle<TAB>N, path<TAB>PATH, parameter<TAB>NAME<TAB>VALUE (by name),
//   component<TAB>C and patch<TAB>FOLDER (in the order given).
// The account's password is never written. A handle OpenInstallation did not
// give for that computer, or a start before PrepareInstallation,
// SetInstallPath and SetInstallParameters, is an invalid operation.
// Tabs and line breaks in written texts become blanks, so no value can
// add a line of its own.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qe/auth_identity.h"
#include "qe/service.h"

namespace qe {
struct IServiceLocator;
}

namespace VelixServer {

struct ISoftwareInstallService : virtual qe::IService {
    static constexpr char const TypeName[] = "class VelixServer::ISoftwareInstallService";

    struct CInstallTarget {
        std::wstring name;
        // Major in the high half, minor in the low half.
        std::uint32_t version = 0;
        // Build in the high half, revision in the low half.
        std::uint32_t build = 0;
    };

    struct CInstallRecord {
        std::int32_t code = 0;
        std::wstring text;
        std::wstring date;
        bool error = false;
    };

    struct CInstallStatus {
        bool news = false;
        bool failed = false;
        std::wstring errorText;
        std::vector<CInstallRecord> records;
    };

    // 0 means no installation.
    using HInstallation = std::uint32_t;

    virtual void PrepareInstallation(CInstallTarget const& target, qe::AuthIdentity const& account) = 0;
    virtual std::wstring GetInstallFolderName(HInstallation installation) = 0;
    virtual bool IsTargetReady(CInstallTarget const& target) = 0;
    virtual void BeginTarget(CInstallTarget const& target) = 0;
    virtual HInstallation OpenInstallation(CInstallTarget const& target, qe::AuthIdentity const& account) = 0;
    virtual void SetInstallPath(std::wstring const& path, CInstallTarget const& target) = 0;
    virtual void SetInstallParameters(std::map<std::wstring, std::wstring> const& parameters,
                                      std::vector<std::wstring> const& components,
                                      std::vector<std::wstring> const& patchFolders, CInstallTarget const& target) = 0;
    virtual void StartInstallation(std::wstring const& taskId, CInstallTarget const& target,
                                   qe::AuthIdentity const& account, HInstallation installation) = 0;
    virtual CInstallStatus GetInstallStatus(CInstallTarget const& target) = 0;
};

class CSoftwareInstallService : public ISoftwareInstallService {
public:
    explicit CSoftwareInstallService(SmartPtr<qe::IServiceLocator> locator);
    ~CSoftwareInstallService() override;

    void PrepareInstallation(CInstallTarget const& target, qe::AuthIdentity const& account) override;
    std::wstring GetInstallFolderName(HInstallation installation) override;
    bool IsTargetReady(CInstallTarget const& target) override;
    void BeginTarget(CInstallTarget const& target) override;
    HInstallation OpenInstallation(CInstallTarget const& target, qe::AuthIdentity const& account) override;
    void SetInstallPath(std::wstring const& path, CInstallTarget const& target) override;
    void SetInstallParameters(std::map<std::wstring, std::wstring> const& parameters,
                              std::vector<std::wstring> const& components,
                              std::vector<std::wstring> const& patchFolders, CInstallTarget const& target) override;
    void StartInstallation(std::wstring const& taskId, CInstallTarget const& target, qe::AuthIdentity const& account,
                           HInstallation installation) override;
    CInstallStatus GetInstallStatus(CInstallTarget const& target) override;

private:
    // What one computer's installation has been given so far.
    struct Pending {
        bool prepared = false;
        bool pathSet = false;
        bool parametersSet = false;
        std::wstring path;
        std::map<std::wstring, std::wstring> parameters;
        std::vector<std::wstring> components;
        std::vector<std::wstring> patchFolders;
        std::size_t statusesGiven = 0;
    };

    SmartPtr<qe::IServiceLocator> m_locator;
    std::mutex m_lock;
    // By lower-cased computer name.
    std::map<std::wstring, Pending> m_pending;
    // Handle to the lower-cased computer name it was opened for.
    std::map<HInstallation, std::wstring> m_installations;
    HInstallation m_lastHandle = 0;
};

} // namespace VelixServer
