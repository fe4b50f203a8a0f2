#pragma once
// One registry change made for every user of the computer: first in the stored
// profile hive of each user account, loaded for the moment below
// HKEY_LOCAL_MACHINE under a fresh GUID name, then in each user hive the
// system has loaded below HKEY_USERS. The change is given the root and the
// path of the user's hive below it.

#include <functional>
#include <string>
#include <vector>

#include "platform/registry.h"

class CSetUserRegistry {
public:
    using Change = std::function<void(HKEY root, std::wstring const& keyPath)>;

    // Stores the change, makes it in every stored profile, then in every
    // loaded user hive. An exception of the change leaves at once (a profile
    // hive it was given stays loaded).
    void ApplyToUsers(Change change);

    // The hive files ("ntuser.dat" in the profile folder, its variables
    // expanded) of the profiles that belong to user accounts, neither
    // LocalSystem nor a computer's account.
    void EnumerateUserProfileFiles(std::vector<std::wstring>& files);
    // The names below HKEY_USERS that are SIDs of users (first sub-authority
    // above 20).
    void EnumerateUsersKeys(std::vector<std::wstring>& keys);

    // Loads the hive file, makes the change in it and unloads it; a hive that
    // cannot be loaded (a logged-on user's, which the system holds) is traced
    // and passed over.
    void SetToProfile(std::wstring const& hiveFile);
    void SetLoadedHive(std::wstring const& keyName);

private:
    Change m_change;
};
