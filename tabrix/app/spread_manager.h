// CSpreadManager: the message thread on which the configuration is loaded
// and consumer requests enter the engine. The main dialog starts it and may
// post to it only once WaitThread returned 1; every handler acknowledges its
// message to the post manager first, then does its work and frees the
// payload the message owns (held from the moment it leaves the queue).
// Handlers that need the configuration model take a share of it for their
// run and refuse their work while there is none.
//
// Threads: WaitThread on the dialog's thread; everything else on this one.
// Lifetime: the dialog posts WM_QUIT and joins the thread before it deletes
// what the handlers use.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "app/platform/event.h"
#include "app/platform/message_thread.h"

namespace Tabrix {

class CGlobalManager;
class CInquireRequestRecord;
class CSubscribeRequestRecord;
class CTabrixDlg;

inline constexpr uint32_t kWaitThreadMs = 1000;

class CSpreadManager : public Platform::MessageThread {
public:
    explicit CSpreadManager(CTabrixDlg& dialog);
    ~CSpreadManager() override;

    // 1 once the thread's queue exists, 0 after 1000 ms without it.
    int WaitThread();
    int32_t ServiceInquiryCount() const { return m_serviceInquiries.load(); }

protected:
    bool InitInstance() override;
    void OnMessage(uint32_t message, uintptr_t wParam, uintptr_t lParam) override;
    void ExitInstance() override;

private:
    void DoActivateSpread();
    void DoInquireRequest(const char* inquiryClass);
    void DoInquireResponse(int32_t inquiryId);
    void DoLogon();
    int DoInquireSpreadRequest(uintptr_t payload);
    void DoUnsubscribe(uintptr_t payload);
    void DoSubscribeRequest(std::unique_ptr<CSubscribeRequestRecord> record);
    void DoServiceDisconnect(int32_t connectionId);
    // Adds one configuration record and moves the loading on at the end of
    // an answer: 1, or 0 when the record could not be added.
    int DoManageInquire(CInquireRequestRecord& record);
    int AddConfigurationRecord(CTabrixDlg& dialog, CGlobalManager& model,
                               const CInquireRequestRecord& record);
    // The ranges or mapping inquiries, one per class of the model.
    void InquirePerClass(const char* inquiryClass);
    // Sends one inquiry of the class: false when it was refused (logged, as
    // an inquiry of one class of the model when perClass).
    bool SendInquiry(const char* inquiryClass, const char* record, const char* failureScreen, bool perClass);

    CTabrixDlg& m_dialog;
    Platform::Event m_syncEvent{true, false};
    std::atomic<int32_t> m_serviceInquiries{0};
    // The server-market answers of this loading whose end was taken.
    int32_t m_serverMarketAnswers = 0;
    // The range and mapping answers still awaited in this loading.
    int32_t m_rangeAnswers = 0;
    int32_t m_mappingAnswers = 0;
};

}  // namespace Tabrix
