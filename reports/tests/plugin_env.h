#pragma once
// The report plug-ins' tests: the directory layer's private slapd with the
// seeder's identifiers and computers added, the seeder's requests and
// expected reports, the domain accounts the reports name, TZ fixed, and the
// two libraries loaded by path through the platform's loader.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/module.h"
#include "reports/report_helpers.h"

namespace plugin_test {

// Hours east of UTC of the fixed time zone.
inline constexpr int kUtcOffsetHours = 3;

class PluginEnv {
public:
    static PluginEnv& Get();

    // Windows paths of the seeder's files of a case.
    std::wstring Request(std::string const& name) const;
    std::string ExpectedHostPath(std::string const& name) const;
    // A new result path in the test folder.
    std::wstring ResultPath(std::string const& name) const;

    // What the plug-in ("Ferovin", "Lusmere") traced so far.
    std::string TraceText(wchar_t const* source) const;

    HMODULE Ferovin() const { return m_ferovin; }
    HMODULE Lusmere() const { return m_lusmere; }

private:
    PluginEnv();
    std::wstring m_folder; // Windows path
    HMODULE m_ferovin = nullptr;
    HMODULE m_lusmere = nullptr;
};

// The file's canonical form (blank text dropped, the Description of Error
// elements made "*", as its text depends on the machine's message tables).
std::string CanonicalReport(std::string const& hostPath);
std::string ReadHost(std::string const& hostPath);

// The completions of builds.
class PluginCompletions final : public IVtReportComplete {
public:
    void OnComplete(std::int32_t hrResult) override;
    bool WaitFor(std::size_t count);
    std::vector<std::int32_t> Results();

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::int32_t> m_results;
};

// An abort probe that answers true from its n-th question on.
class CountingAbort final : public IVtReportAbort {
public:
    explicit CountingAbort(int abortAt) : m_abortAt(abortAt) {}
    bool IsAborted() override { return ++m_asked >= m_abortAt; }
    int Asked() const { return m_asked; }

private:
    int m_abortAt;
    int m_asked = 0;
};

IVtReportDataSourceAsync* NewAsync(HMODULE plugin);
IVtReportDataSource* NewSync(HMODULE plugin);

} // namespace plugin_test
