// What the configuration-server connection needs of the main dialog: its
// start-up state, the tag and inquiry maps it shares with the spread
// manager, the count of finished server-market answers, the configuration
// model's existence and (re)initialisation, the window's flashing and login
// menu, the ConnectTimer, the on-screen log and the post manager.
//
// Threads: every operation may be called from any thread (the connection's
// callback thread, the keep-alive ticker, the spread manager); the state and
// the count are atomic, the maps are guarded by their own lock, and no
// operation calls back into the connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <strings.h>

#include "app/post_manager.h"

namespace Tabrix {

// GUILogMessage levels.
enum GuiLogLevel : int { kGuiError = 0, kGuiWarning = 1, kGuiInformation = 2 };

// The tag map (inquiry tag -> inquiry class, filled before an inquiry is
// sent) and the inquiry map (inquiry id -> class, filled when the server
// accepted it).
class CInquiryMaps {
public:
    void AddTag(int32_t tag, const std::string& inquiryClass) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_tags[tag] = inquiryClass;
    }
    // Removes the tag; true with its class when it was there.
    bool TakeTag(int32_t tag, std::string* inquiryClass) {
        std::lock_guard<std::mutex> hold(m_lock);
        auto it = m_tags.find(tag);
        if (it == m_tags.end())
            return false;
        if (inquiryClass != nullptr)
            *inquiryClass = it->second;
        m_tags.erase(it);
        return true;
    }
    void AddInquiry(int32_t id, const std::string& inquiryClass) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_inquiries[id] = inquiryClass;
    }
    bool FindInquiry(int32_t id, std::string* inquiryClass) {
        std::lock_guard<std::mutex> hold(m_lock);
        auto it = m_inquiries.find(id);
        if (it == m_inquiries.end())
            return false;
        *inquiryClass = it->second;
        return true;
    }
    void RemoveInquiry(int32_t id) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_inquiries.erase(id);
    }
    // Removes the inquiry: true when it was there, with *othersOfClass true
    // when another running inquiry has the same class (letter case aside).
    bool EndInquiry(int32_t id, bool* othersOfClass) {
        std::lock_guard<std::mutex> hold(m_lock);
        auto it = m_inquiries.find(id);
        if (it == m_inquiries.end())
            return false;
        const std::string inquiryClass = it->second;
        m_inquiries.erase(it);
        *othersOfClass = false;
        for (const auto& [other, otherClass] : m_inquiries)
            if (strcasecmp(otherClass.c_str(), inquiryClass.c_str()) == 0)
                *othersOfClass = true;
        return true;
    }
    // Forgets the tags and running inquiries of that class (letter case
    // aside): their answers are no longer taken.
    void ForgetClass(const std::string& inquiryClass) {
        std::lock_guard<std::mutex> hold(m_lock);
        const auto ofClass = [&](const auto& entry) {
            return strcasecmp(entry.second.c_str(), inquiryClass.c_str()) == 0;
        };
        std::erase_if(m_tags, ofClass);
        std::erase_if(m_inquiries, ofClass);
    }
    size_t TagCount() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_tags.size();
    }
    size_t InquiryCount() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_inquiries.size();
    }

private:
    std::mutex m_lock;
    std::map<int32_t, std::string> m_tags;
    std::map<int32_t, std::string> m_inquiries;
};

class IConfigDialog {
public:
    virtual ~IConfigDialog() = default;

    virtual int32_t GetState() = 0;
    virtual void SetState(int32_t state) = 0;
    virtual CInquiryMaps& InquiryMaps() = 0;
    virtual void AddFinishedServerMarkets() = 0;
    virtual bool HasModel() = 0;
    // The model's (re)initialisation, which starts the configuration loading.
    virtual int InitializeGM() = 0;
    virtual void StartFlashing() = 0;
    virtual void EnableLoginMenu(bool enable) = 0;
    virtual void StartConnectTimer(int32_t periodMs) = 0;
    virtual void StopConnectTimer() = 0;
    // level: GuiLogLevel. 1 when the line was posted.
    virtual int GUILogMessage(int level, const char* text) = 0;
    virtual CPostManager& PostManager() = 0;
};

}  // namespace Tabrix
