/*
 * Records the instance ids passed to OnClientConnected and gives them back through Connected, in
 * order of arrival. The other methods of the task manager interface throw through NotInTheTest, so
 * code that strays beyond announcing a client fails with a message. One mutex covers the list, as
 * sessions may be opened on other threads.
 */
#pragma once
// The task manager as far as opening a session reaches it: the clients it is
// told have connected; whatever else a test asks of it raises.

#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "saffen/task_manager_service.h"
#include "server_info_fake.h"

namespace meridot_test {

class CTaskRecorder : public VelixServer::ITaskManagerService {
public:
    void OnClientConnected(std::wstring const& instanceId) override
    {
        std::lock_guard lock(m_lock);
        // Repeats are kept, so a client announced twice appears twice and a test can count the
        // calls.
        m_connected.push_back(instanceId);
    }
    // The copy is a snapshot: an announcement made after the call is not in it, so a test that
    // waits for one has to ask again.
    std::vector<std::wstring> Connected()
    {
        std::lock_guard lock(m_lock);
        return m_connected;
    }

    TasksUpdatedEvent& GetTasksUpdatedEvent() override { NotInTheTest("GetTasksUpdatedEvent"); }
    std::uint32_t GetRepeatPeriod() override { NotInTheTest("GetRepeatPeriod"); }
    void Start() override { NotInTheTest("Start"); }
    std::list<CTaskInfo> GetTasks() override { NotInTheTest("GetTasks"); }
    CTaskInfo GetTask(std::wstring const&) override { NotInTheTest("GetTask"); }
    void AddTask(std::wstring const&, CTaskInfo const&) override { NotInTheTest("AddTask"); }
    void AddTasks(std::wstring const&, std::list<CTaskInfo> const&) override { NotInTheTest("AddTasks"); }
    void RemoveTask(std::wstring const&, std::wstring const&) override { NotInTheTest("RemoveTask"); }
    void RemoveTasks(std::wstring const&, TaskIdList const&) override { NotInTheTest("RemoveTasks"); }
    // CancelTask and CancelTasks share the text "Cancel", so the exception does not tell which of
    // them was called.
    void CancelTask(std::wstring const&, std::wstring const&, std::wstring const&) override { NotInTheTest("Cancel"); }
    void CancelTasks(std::wstring const&, TaskIdList const&, std::wstring const&) override { NotInTheTest("Cancel"); }
    void CancelTaskItem(std::wstring const&, std::wstring const&, std::wstring const&, std::wstring const&) override
    {
        NotInTheTest("CancelTaskItem");
    }
    void CancelTaskItems(std::wstring const&, ItemIdList const&, std::wstring const&) override
    {
        NotInTheTest("CancelTaskItems");
    }

private:
    std::mutex m_lock;
    std::vector<std::wstring> m_connected;
};

} // namespace meridot_test
