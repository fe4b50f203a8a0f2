#pragma once
// The software-passport commands of consoles ("SoftwarePassport"): uploading
// agents' SES files, handing passports back as files, listing them,
// comparing two of them, signing master passports, deleting and
// synchronising. Each command's activity reads the request from "Message",
// answers "SoftwarePassport.Response" (root, "Command", "Response") in
// "OutMessage" and holds a failure of the whole request in "Exception".
// Reply items carry "responseCode" "OK" or "Error" with the exception's XML;
// one failing item never stops the others.
//
// Unique ids and attachment names come from the console: the passport
// service keeps every passport in a folder of its own id and refuses ids
// that are not one plain file name, so no request text picks a path here.

#include <map>
#include <string>
#include <vector>

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"
#include "ko/xml.h"

namespace VelixServer {

// Ordinal order after folding A-Z to a-z, as the C runtime's _wcsicmp in its
// default locale: paths that differ only in letter case are one key.
struct less_no_case {
    bool operator()(std::wstring const& a, std::wstring const& b) const;
};

// Registered with the factory only: raises and holds "not implemented".
class CPassportRootActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "PassportRootActivity"
    static SmartPtr<Velix::CDependencyProperty> const m_dpSubCommand;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CPassportRootActivity();
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

// "UploadSES": one SES file per "Agent" (CSID, class, type, Reference),
// journaled as 609/610.
class CUploadSesActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "UploadSesActivity"
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpOutMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;

    CUploadSesActivity();
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

// "GetSoftwareEnvironmentData": stored passport and signature files as
// attachments under new GUID names.
class CGetSoftwareEnvironmentDataActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "GetSoftwareEnvironmentDataActivity"
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpOutMessage;

    CGetSoftwareEnvironmentDataActivity();
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

// "GetPassportsMeta": every stored passport, by agent (CSID, class, type).
class CGetPassportsMetaActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "GetPassportsMetaActivity"
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpOutMessage;

    CGetPassportsMetaActivity();
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

// "GetDifference": two stored passports compared file by file into a
// "SoftwarePassportDifference" document, attached to the reply.
class CGetDifferenceActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "GetDifferenceActivity"
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpOutMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTempFiles;

    // One "SI" element of a passport: "P\N", its checksum, the element.
    struct PassportFileRecord {
        std::wstring path;
        std::wstring checksum;
        xml::pnode node;
    };
    // Paths compare without regard to case: Windows file names.
    using PassportFileIndex = std::map<std::wstring, std::size_t, less_no_case>;

    CGetDifferenceActivity();
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // The records of the elements in order; a path met twice keeps its later
    // position in the index.
    static void ReadRecords(xml::pnodelist const& nodes, std::vector<PassportFileRecord>& records,
                            PassportFileIndex& index);
};

// "SetMasterPassport": each passport with its signature file; 605/606.
class CSetMasterPassportActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "SetMasterPassportActivity"
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpOutMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;

    CSetMasterPassportActivity();
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

// "DeletePassports": 607/608. The reply names no item; a deletion that
// fails is traced and left out of the journal text.
class CDeletePassportsActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "DeletePassportsActivity"
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpOutMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;

    CDeletePassportsActivity();
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

// "Synchronize": the service's synchronisation file as the reply's one
// attachment; 611/612.
class CSynchronizePassportsActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "SynchronizePassportsActivity"
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpOutMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTempFiles;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;

    CSynchronizePassportsActivity();
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

} // namespace VelixServer
