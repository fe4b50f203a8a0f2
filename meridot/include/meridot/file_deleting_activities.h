#pragma once
// The last steps of a request schema: files that the request left behind go
// to the background deletion service, which deletes them on its own thread.
// Neither activity waits for the deletion.

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"

namespace qe {
struct IServiceProvider;
}

namespace VelixServer {

// The paths of "Files", in list order; a value that is not a list queues
// nothing, a list element that is not text raises the value's error.
class CAsyncDeleteFilesActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "AsyncDeleteFilesActivity"
    static SmartPtr<Velix::CDependencyProperty> const m_dpFiles;

    CAsyncDeleteFilesActivity();
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

protected:
    void Run(SmartPtr<qe::IServiceProvider> const& provider);
};

// The files behind the attachments of "Message" that are files on disk;
// attachments held in memory or as text are left alone.
class CDeleteMessageFilesActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "DeleteMessageFilesActivity"
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;

    CDeleteMessageFilesActivity();
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

protected:
    void Run(SmartPtr<qe::IServiceProvider> const& provider);
};

} // namespace VelixServer
