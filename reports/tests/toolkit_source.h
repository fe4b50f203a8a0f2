#pragma once
// The test data source: a frame whose algorithm does what the request's
// "Test@mode" says, so that one source serves every case of the wrapper and
// the frame.
//
//   complete  writes two items and ends with 0
//   fail      ends with 0x80004005
//   raise     raises VtBase::CVtError 0x80070005
//   throw     throws an exception of another kind
//   noalgo    no algorithm can be made
//   poll      waits for the abort probe and ends with 1
//   ignore    waits for the gate, whatever the probe says, then ends with 0
//   hooked    as ignore, with a cancel hook that opens the gate

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "reports/report_frame.h"
#include "reports/report_helpers.h"
#include "vtbase/vt_error.h"

namespace toolkit_test {

class TestRequest : public RequestAttributes {
public:
    TestRequest()
    {
        emplace(L"Test@mode", L"");
        emplace(L"Test/Title", L"");
    }
};

// What the running algorithms and the tests tell each other; one test at a
// time uses it.
struct SourceControl {
    std::mutex lock;
    std::condition_variable changed;
    bool gateOpen = false;
    int started = 0;
    int sourcesAlive = 0;
    bool hookRan = false;

    void Reset()
    {
        std::lock_guard guard(lock);
        gateOpen = false;
        started = 0;
        hookRan = false;
    }
    void OpenGate()
    {
        std::lock_guard guard(lock);
        gateOpen = true;
        changed.notify_all();
    }
    void Started()
    {
        std::lock_guard guard(lock);
        ++started;
        changed.notify_all();
    }
    template <class Predicate>
    bool WaitFor(Predicate predicate)
    {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(20), predicate);
    }
};

inline SourceControl& Control()
{
    static SourceControl control;
    return control;
}

class TestAlgorithm final : public IReportAlgorithm {
public:
    explicit TestAlgorithm(std::wstring mode) : m_mode(std::move(mode)) {}
    void Release() override { delete this; }
    std::int32_t Build(RequestAttributes const& request, IReportWriter* writer, IVtReportAbort* abort) override
    {
        SourceControl& control = Control();
        if (m_mode == L"complete") {
            StringMap item;
            AddAttribute(item, L"name", L"a");
            AddAttribute(item, L"enabled", true);
            writer->WriteElement(L"Item", request.at(L"Test/Title"), item);
            writer->WriteElement(L"Item", L"<two> & more", NoAttributes());
            return 0;
        }
        if (m_mode == L"fail")
            return static_cast<std::int32_t>(0x80004005u);
        if (m_mode == L"raise")
            VtBase::ThrowError(0x80070005u, L"toolkit_source.h", 88, L"TestAlgorithm::Build");
        if (m_mode == L"throw")
            throw std::runtime_error("not a report error");
        control.Started();
        if (m_mode == L"poll") {
            while (!abort->IsAborted())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return 1;
        }
        std::unique_ptr<CReportCancelHook> hook;
        if (m_mode == L"hooked") {
            hook = std::make_unique<CReportCancelHook>([&control] {
                {
                    std::lock_guard guard(control.lock);
                    control.hookRan = true;
                }
                control.OpenGate();
            });
            EXPECT_TRUE(hook->Registered());
        }
        control.WaitFor([&] { return control.gateOpen; });
        return 0;
    }

private:
    ~TestAlgorithm() = default;
    std::wstring m_mode;
};

class TestSource final : public CReportDataSourceFrame {
public:
    TestSource()
    {
        std::lock_guard guard(Control().lock);
        ++Control().sourcesAlive;
    }

protected:
    ~TestSource() override
    {
        SourceControl& control = Control();
        std::lock_guard guard(control.lock);
        --control.sourcesAlive;
        control.changed.notify_all();
    }
    wchar_t const* SourceName() const override { return L"Ferovin"; }
    wchar_t const* RootElementName() const override { return L"TestReport"; }
    wchar_t const* ListElementName() const override { return L"Items"; }
    std::unique_ptr<RequestAttributes> ReadRequest(wchar_t const* requestPath) override
    {
        return std::make_unique<TSAX2DocumentReader<TestRequest>>(requestPath);
    }
    StringMap ListAttributes(RequestAttributes const& request) override
    {
        StringMap attributes;
        AddAttribute(attributes, L"mode", request.at(L"Test@mode"));
        AddAttribute(attributes, L"count", UIntToText(2));
        return attributes;
    }
    IReportAlgorithm* CreateAlgorithm(RequestAttributes const& request) override
    {
        std::wstring const& mode = request.at(L"Test@mode");
        return mode == L"noalgo" ? nullptr : new TestAlgorithm(mode);
    }
};

// A request for the mode, with the format elements when asked.
inline std::string TestRequestText(std::string const& mode, bool withFormat = true)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Request>\n  <Test mode=\"" + mode +
                       "\"><Title>Первый</Title></Test>\n";
    if (withFormat)
        text += "  <FormatSettings lang=\"ru\"><Column id=\"1\" width=\"20\"/></FormatSettings>\n"
                "  <FormatOutput type=\"html\">sheet</FormatOutput>\n";
    return text + "</Request>\n";
}

} // namespace toolkit_test
