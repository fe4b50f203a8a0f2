#pragma once
// A console's "GetRecoveryKeys": the disk-encryption recovery keys of the
// directory store chosen by the request's filter (listed key ids or
// computer SIDs, the agents below this server, or all keys), written into
// an XML file "<guid>.tmp" of the server's temporary folder (readable by the
// service's account alone) that travels as the reply's one attachment, and
// the journal record of the query (628, or 629 with the failure). The error
// activity journals a request that failed before it (a refused privilege).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"
#include "yarrick/types.h"

namespace qe {
struct IServiceProvider;
}

namespace xml {
class pnode;
}

namespace Yarrick2 {
class IRecoveryKey;
class IYarrick;
}

namespace VelixServer {

class CHalcyra;
class CSessionActionWriter;
struct IRixService;

class CGetRecoveryKeysBase {
public:
    enum EScale : std::int32_t { Self = 0, List = 1, All = 2 };
    enum PropertyType : std::int32_t { KeyId = 0, ComputerSid = 1 };

    struct KeyFilter {
        Yarrick2::TKeyTypeList keyTypes;
        std::wstring subsystem;
        EScale scale = Self;
        // Filled for scale "list" only, in request order, repeats kept.
        std::map<PropertyType, std::vector<std::wstring>> properties;
    };

    using KeyList = std::vector<std::unique_ptr<Yarrick2::IRecoveryKey>>;

    // The filter of the request element. A missing attribute raises the XML
    // library's checked-attribute error; a value the request does not take
    // the invalid-operation error (message 304 with the name and the value).
    static KeyFilter ReadFilter(xml::pnode const& request);
    // User, computer, the kinds, the scope and the subsystem in words.
    static void AddFilterParameters(CSessionActionWriter& writer, std::wstring const& user,
                                    std::wstring const& computer, KeyFilter const& filter);

protected:
    ~CGetRecoveryKeysBase() = default;
};

class CGetRecoveryKeysActivity : public Velix::CActivity, public CGetRecoveryKeysBase {
public:
    static wchar_t const* const m_name; // "GetRecoveryKeysActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpInMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpOutMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    // An empty list until the key file exists; then that one path.
    static SmartPtr<Velix::CDependencyProperty> const m_dpTempFiles;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;

    CGetRecoveryKeysActivity();

    // Always closed: a failure is traced, held in "Exception" and journaled.
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // One "RecoveryKey" element per key below the parent.
    static void WriteKeys(xml::pnode& parent, KeyList const& keys);

protected:
    // Execute's work with the context's services.
    EStatus Run(SmartPtr<qe::IServiceProvider> const& provider);

private:
    // The keys the filter chooses, in the order the reply lists them.
    KeyList GetKeys(KeyFilter const& filter);
    void GetSpecificKeys(KeyList& keys, std::map<PropertyType, std::vector<std::wstring>> const& properties,
                         std::wstring const& subsystem);
    void GetSubordinateKeys(KeyList& keys, std::wstring const& subsystem);
    void GetFilteredKeys(KeyList& keys, Yarrick2::TKeyTypeList const& types, std::wstring const& subsystem);
    void RecursiveGetChildAgents(std::vector<std::wstring>& sids, SmartPtr<CHalcyra> const& server);

    // For one run.
    SmartPtr<qe::IServiceProvider> m_provider;
    SmartPtr<IRixService> m_model;
    std::shared_ptr<Yarrick2::IYarrick> m_store;
};

class CGetRecoveryKeysErrorActivity : public Velix::CActivity, public CGetRecoveryKeysBase {
public:
    static wchar_t const* const m_name; // "GetRecoveryKeysErrorActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpInMessage;
    // The pending failure (input).
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;

    CGetRecoveryKeysErrorActivity();

    // Journals the held failure with the request's filter; its own failures
    // are traced and leave "SessionActionInfo" unset.
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

protected:
    EStatus Run(SmartPtr<qe::IServiceProvider> const& provider);
};

} // namespace VelixServer
