#pragma once
// The intake of an agent's alert batch ("PutUALog"), its journal records and
// its mail.
//
// The intake stores a batch of one of this server's own agents in the
// database (the load reports into the instance queue "LoadUALogToDB") and
// takes the counters of a batch a child server relayed as they came; either
// way the agent's (marker, counters) pair only moves forward, the batch is
// moved into the alert cache, announced to the monitoring consoles and
// prepared for the parent server, filtered by the parent's alert filter.
//
// The mail activity sends one letter per mail rule of this server that an
// event of the cached batch matches. It never fails the workflow.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/exceptions.h"
#include "ko/smart_ptr.h"
#include "ko/time.h"
#include "ko/xml.h"
#include "meridot/ua_notice_dispatch.h"
#include "platform/types.h"
#include "rixserver/halcyra.h"
#include "rixserver/ua_filter.h"
#include "rixserver/zem_object.h"

namespace Velix {
class CQueueEventArgs;
}
namespace qe {
struct IServiceProvider;
class CSmtp;
} // namespace qe
namespace Halcyra {
struct IUaFilesHelper;
}

namespace VelixServer {

class CZemService;
struct IVelixUaLogService;

class CPutUALogActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name;      // "PutUALogActivity"
    static wchar_t const* const m_queueName; // "LoadUALogToDB"

    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpServiceKey;
    static SmartPtr<Velix::CDependencyProperty> const m_dpBlackListSessions;
    static SmartPtr<Velix::CDependencyProperty> const m_dpUaId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpUaCount;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpParentServerMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTempFiles;
    // The id the keep before the answer took the batch under, when it ran.
    static SmartPtr<Velix::CDependencyProperty> const m_dpKeptUaId;

    using UaInfoItem = Halcyra::IUaNoticeDispatchService::UaInfoItem;

    CPutUALogActivity();
    ~CPutUALogActivity() override;

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
    // The item event of the queue: the one outcome of the load.
    void LoadUALogToDBComplete(SmartPtr<Velix::CActivityExecutionContext> context, Velix::CQueueEventArgs& args);

    // What the body says of the agent's counters: with "uaMarker" and at
    // least one "Count" the marker and the counts in document order, else
    // marker 0 and no counts. A body that is not XML raises the
    // invalid-operation error, a number that is not a decimal 32-bit one the
    // argument error naming it.
    struct CBodyCounters {
        ULONG marker = 0;
        SmartPtr<CZemObject::CUaCounters> counters;
    };
    static CBodyCounters ParseBody(std::wstring const& body);

    // One pass over the alert file: an item per record (threat level raised
    // by the criticality) and, when the filter is in use, the records that
    // pass it written to path + ".flt".
    struct CUaFile {
        std::vector<UaInfoItem> events;
        std::wstring filteredPath;
        ULONG filteredCount = 0;
    };
    static CUaFile ReadUaFile(std::wstring const& path, SmartPtr<CUaFilter const> const& filter, ULONG criticality);

    // The body's "uaID", or a new GUID's text when it has none.
    static std::wstring GetUaId(xml::pdocument const& document);

    // The name the alert file is cached under: its file name's last extension
    // replaced by ".vtua", or ".vtua" appended when the file name has none.
    // A dot in a folder name is not an extension.
    static std::wstring CachedFileName(std::wstring const& path);
    // Whether the filter decides what goes up: valid, enabled, and with a
    // rule or inverted.
    static bool UseFilter(SmartPtr<CUaFilter const> const& filter);
    // Whether the event goes up under the filter.
    static bool AllowToSend(UaInfoItem const& item, SmartPtr<CUaFilter const> const& filter);
    // True when the event does not match the rule; a rule without criteria
    // matches nothing.
    static bool AllowToSend(UaInfoItem const& item, CUaFilter::CRule const& rule);

private:
    void ParseMessage(SmartPtr<qe::IServiceProvider> const& provider);
    // After a failure before the load: the batch the keep holds is refused.
    void RefuseKept(SmartPtr<qe::IServiceProvider> const& provider, EGeneric const& failure);
    void ProcessUaFile(std::wstring const& path, SmartPtr<CUaFilter const> const& filter);
    SmartPtr<CZemService> GetZemService(SmartPtr<qe::IServiceProvider> const& provider);
    SmartPtr<CUaFilter const> GetUaFilter(SmartPtr<qe::IServiceProvider> const& provider);
    void UpdateUnconfirmedUACounter(SmartPtr<qe::IServiceProvider> const& provider);
    void AddUa2NoticeDispatch(SmartPtr<qe::IServiceProvider> const& provider, ULONG marker,
                              SmartPtr<CZemObject::CUaCounters const> const& counters,
                              std::vector<UaInfoItem> const& events);
    std::wstring AddUa2Cashe(SmartPtr<qe::IServiceProvider> const& provider);
    void CreateParentServerMessage(SmartPtr<qe::IServiceProvider> const& provider, std::wstring const& file);
    // Caches the file and, unless the filter let nothing through, prepares
    // the parent's message.
    void CacheAndForward(SmartPtr<qe::IServiceProvider> const& provider);

    std::wstring m_attachmentPath;
    std::wstring m_filteredPath;
    std::wstring m_uaId;
    std::vector<UaInfoItem> m_events;
    ULONG m_uaCount = 0;
    SmartPtr<CZemObject::CUaCounters> m_counters;
    ULONG m_filteredCount = 0;
    ULONG m_uaMarker = 0;
    SmartPtr<CZemService> m_agent;
    ULONG m_criticalityLevel = 0;
};

// Runs before the sender is answered: a batch of one of this server's own
// agents is made durable (kept by the alert-log service, with its sender and
// its journal record) so that the answer promises only what survives a
// killed process or a lost database; a request that names no readable
// agent, whose batch its load would refuse (read with the load's own checks,
// as the sender's records) or that declares another number of records than
// it holds, or whose batch cannot be kept, is refused, and the sender keeps
// it. The journal record counts the records read.
class CKeepUALogActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "KeepUALogActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpServiceKey;
    static SmartPtr<Velix::CDependencyProperty> const m_dpClientKey;
    static SmartPtr<Velix::CDependencyProperty> const m_dpComputerName;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    // Outputs: the batch's id (the intake takes the batch under it) and
    // whether it was kept, in which case the batch's journal record is the
    // alert-log service's to write when it stores it.
    static SmartPtr<Velix::CDependencyProperty> const m_dpUaId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpKept;

    CKeepUALogActivity();
    ~CKeepUALogActivity() override;
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
    // The request has ended: a kept batch no load took (the request failed
    // or ended before its intake ran) is loaded from its copy now, not at
    // the next start.
    void Uninitialize(SmartPtr<qe::IServiceProvider> provider) override;

private:
    // Set once the batch is kept: the service that holds it, and its key.
    SmartPtr<IVelixUaLogService> m_keptBy;
    std::wstring m_keptId;
    std::wstring m_keptFile;
};

class CPutUaLogResultActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "PutUaLogResultActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpUaId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpUaCount;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpComputerName;
    static SmartPtr<Velix::CDependencyProperty> const m_dpClientKey;
    // Set by the keep before the answer: the alert-log service journals the
    // batch when it stores it.
    static SmartPtr<Velix::CDependencyProperty> const m_dpKept;

    CPutUaLogResultActivity();
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

class CPutUaLogErrorActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "PutUaLogErrorActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;
    static SmartPtr<Velix::CDependencyProperty> const m_dpComputerName;
    static SmartPtr<Velix::CDependencyProperty> const m_dpClientKey;
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;

    CPutUaLogErrorActivity();
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

// A console's confirmation of alerts ("ConfirmUAEvents"): all of them, those
// of chosen agents or chosen alerts, optionally of chosen threat levels,
// with the operator's note. The confirming user is the request's session
// user, never a name the request carries. A "type" other than the three
// words confirms nothing and is traced; its journal entry is still a success.
// A failure, also one after part of the alerts were confirmed, is held in
// "Exception" and makes the journal entry a failure.
class CConfirmUAEventsActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "ConfirmUAEventsActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CConfirmUAEventsActivity();
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

// The journal entry of a confirmation refused before it ran (the caller's
// identification or rights failed): what can be read of the request, then
// the held failure.
class CConfirmUAEventsErrorActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "ConfirmUAEventsErrorActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;

    CConfirmUAEventsErrorActivity();
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

class CUaMailActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "UaMailActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpUaId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpServiceKey;

    // One event of the log as the mail rules test it.
    struct CategoryItem {
        std::int32_t category = 0;
        std::wstring sourceName;
        std::int32_t eventId = 0;
        // Source name without regard to case, then category, then event id.
        bool operator<(CategoryItem const& other) const;
    };
    using CategoryItems = std::set<CategoryItem>;

    CUaMailActivity();
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    static CategoryItems ReadRecords(std::wstring const& path);
    static bool IsFindValidRecord(CHalcyra::CMailSettings::CMailRule const& rule, CategoryItems const& items);
    // The record lines into the letter; the count of all records of a log of
    // their own, also those beyond the line limit.
    static ULONG AddUaRecords(std::wstring const& path, qe::CSmtp& smtp, bool attach);
    static std::wstring CreateSystemFormattingDate(_time_t const& time);

private:
    SmartPtr<Halcyra::IUaFilesHelper> GetUaFile(SmartPtr<qe::IServiceProvider> const& provider);
};

} // namespace VelixServer
