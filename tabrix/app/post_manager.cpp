/*
 * Paces the messages posted to each thread. A send appends its message to the target's list and
 * then drains that list; an acknowledgement frees one place and drains it again, so a message held
 * back goes out on a later send or acknowledgement for the same thread. The first send to a thread
 * creates its receiver, which stays in the map until EmptyMail erases it. Sending, acknowledging
 * and forgetting turn exceptions into return codes, while Counts lets them pass to its caller.
 */
#include "app/post_manager.h"

#include "app/log.h"
#include "app/platform/message_thread.h"

namespace Tabrix {

namespace {

// Takes the manager's lock; a failure to take it is reported as place (2)
// of the operation.
bool Lock(std::unique_lock<std::mutex>& lock, const char* operation) {
    // The callers pass the lock deferred, so after a failure it owns nothing and its destructor
    // does not unlock the mutex.
    try {
        lock.lock();
        return true;
    } catch (...) {
        ReportErrorEvent(FormatText("Exception handled in CPostManager::%s (2)", operation).c_str());
        return false;
    }
}

}  // namespace

int32_t CPostReceiver::StorePostThread(uint32_t message, uintptr_t wParam, uintptr_t lParam) {
    try {
        m_pending.emplace_back(message, wParam, lParam);
        // The index is taken after the append: with three posts already waiting, the new one gets
        // 3. It is negative only on failure, which is how SendPostThread tells the two apart.
        return static_cast<int32_t>(m_pending.size()) - 1;
    } catch (...) {
        ReportErrorEvent("CPostReceiver::StorePostThread. Exception handled");
        return -1;
    }
}

int32_t CPostReceiver::GetPendingPost(CPostRecord* record) {
    if (m_pending.empty())
        return -1;
    *record = m_pending.front();
    m_pending.pop_front();
    // The place is taken before the message is really posted, so a failed post has to give it back
    // through Dropped.
    ++m_inFlight;
    return 0;
}

void CPostReceiver::ReplayReceived() {
    // The floor at zero matters after EmptyMail: a new receiver starts at 0, and late
    // acknowledgements of older messages would otherwise make the count negative and let more than
    // the limit through.
    if (m_inFlight > 0)
        --m_inFlight;
}

CPostManager::Drain CPostManager::DrainLocked(CPostReceiver& receiver, const char* operation,
                                              int32_t ownIndex) {
    CPostRecord record(0, 0, 0);
    while (!receiver.ThreadQueueIsFull(kPostLimit) && receiver.GetPendingPostCount() >= 1) {
        receiver.GetPendingPost(&record);
        // ownIndex counts down with the posts taken: a start of 2 reaches 0 at the third one, the
        // caller's. A start of -1 moves further below zero and never matches.
        const bool own = ownIndex == 0;
        --ownIndex;
        const uint32_t error = Platform::PostThreadMessage(receiver.ThreadId(), record.m_message,
                                                           record.m_wParam, record.m_lParam);
        if (error == 0)
            continue;
        // The message never reaches the target, so it holds no place there.
        receiver.Dropped();
        const std::string text = FormatText(
            "CPostManager::%s. PostThreadMessage failed. ThreadID: <0x%04x>, Msg: <%d>, Err: <%d>", operation,
            receiver.ThreadId(), static_cast<int>(record.m_message), static_cast<int>(error));
        if (!LogText(kLogError, kEventIdPostManager, text.c_str()))
            ReportErrorEventEx(kEventIdPostManager, text.c_str());
        // The first failure ends the loop; posts behind the failed one stay pending, in order, for
        // the next drain.
        return own ? Drain::OwnDropped : Drain::OtherDropped;
    }
    return Drain::Done;
}

int CPostManager::SendPostThread(uint32_t threadId, uint32_t message, uintptr_t wParam, uintptr_t lParam) {
    std::unique_lock<std::mutex> lock(m_lock, std::defer_lock);
    if (!Lock(lock, "SendPostThread"))
        return 0;
    try {
        std::unique_ptr<CPostReceiver>& slot = m_receivers[threadId];
        // For a thread not seen before, operator[] has just inserted a null pointer, so its
        // receiver is created here.
        if (slot == nullptr)
            slot = std::make_unique<CPostReceiver>(threadId);
        CPostReceiver& receiver = *slot;
        const int32_t ownIndex = receiver.StorePostThread(message, wParam, lParam);
        if (ownIndex < 0)
            return 0;
        // Tested before the drain: with 1000 messages unacknowledged the loop in DrainLocked does
        // not run, the new message stays pending and the call still returns 1.
        if (ProgramLogEnabled(kLogWarning) && receiver.ThreadQueueIsFull(kPostLimit)) {
            LogText(kLogWarning, kEventIdPostManager,
                    FormatText("CPostManager::SendPostThread. PostThreadMessage queue is full!. ThreadID: "
                               "<0x%04x>, Msg: <%d>",
                               threadId, static_cast<int>(message))
                        .c_str());
        }
        // An older message that fails leaves the caller's still pending,
        // and its payload still promised to the handler: only the drop of
        // the caller's own message gives it back.
        return DrainLocked(receiver, "SendPostThread", ownIndex) == Drain::OwnDropped ? 0 : 1;
    } catch (...) {
        ReportErrorEvent("Exception handled in CPostManager::SendPostThread (1)");
        return 0;
    }
}

int CPostManager::ReceivedPostThread(uint32_t threadId) {
    std::unique_lock<std::mutex> lock(m_lock, std::defer_lock);
    if (!Lock(lock, "ReceivedPostThread"))
        return -1;
    try {
        auto found = m_receivers.find(threadId);
        if (found == m_receivers.end()) {
            LogFormatted(kLogError, kEventIdPostManager,
                         "CPostManager::ReceivedPostThread. Invalid thread identifier: <%d>",
                         static_cast<int>(threadId));
            return -1;
        }
        // The place is freed before the drain. At the limit, 1000 drops to 999, one pending post
        // goes out and the count is back at 1000; the other way round nothing would be posted.
        found->second->ReplayReceived();
        return DrainLocked(*found->second, "ReceivedPostThread", -1) == Drain::Done ? 1 : -1;
    } catch (...) {
        ReportErrorEvent("Exception handled in CPostManager::ReceivedPostThread (1)");
        return -1;
    }
}

int CPostManager::EmptyMail(uint32_t threadId) {
    std::unique_lock<std::mutex> lock(m_lock, std::defer_lock);
    if (!Lock(lock, "EmptyMail"))
        return -1;
    try {
        // Erasing the receiver discards its in-flight count together with the pending posts, so a
        // later send to this id starts from zero.
        if (m_receivers.erase(threadId) == 0) {
            LogFormatted(kLogWarning, kEventIdPostManager,
                         "CPostManager::EmptyMail. Invalid thread identifier: <%d>",
                         static_cast<int>(threadId));
            return -1;
        }
        return 1;
    } catch (...) {
        ReportErrorEvent("Exception handled in CPostManager::EmptyMail (1)");
        return -1;
    }
}

bool CPostManager::Counts(uint32_t threadId, int32_t* inFlight, int32_t* pending) {
    // Both numbers are read under one lock, so they belong to the same moment; on false the
    // outputs are left untouched.
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = m_receivers.find(threadId);
    if (found == m_receivers.end())
        return false;
    *inFlight = found->second->InFlight();
    *pending = found->second->GetPendingPostCount();
    return true;
}

}  // namespace Tabrix
