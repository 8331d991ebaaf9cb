#include "app/spread_manager.h"

#include <memory>

#include "app/field_record.h"
#include "app/log.h"
#include "app/post_records.h"
#include "app/tabrix_app.h"
#include "app/tabrix_dlg.h"

namespace Tabrix {

namespace {

std::string OneFieldRecord(const char* name, const std::string& value) {
    std::string record;
    record += '\x1b';
    record += name;
    record += '\x19';
    record += value;
    record += '\x1b';
    return record;
}

}  // namespace

CSpreadManager::CSpreadManager(CTabrixDlg& dialog) : m_dialog(dialog) {
    LogFormatted(kLogDebug, kEventIdNone, "%s", "CSpreadManager::CSpreadManager(): Enter");
    LogFormatted(kLogDebug, kEventIdNone, "%s", "CSpreadManager::CSpreadManager(): Exit");
}

CSpreadManager::~CSpreadManager() = default;

bool CSpreadManager::InitInstance() {
    m_syncEvent.Set();
    return true;
}

int CSpreadManager::WaitThread() {
    if (m_syncEvent.Wait(kWaitThreadMs) != 0) {
        LogFormatted(kLogError, kEventIdEngine,
                     "CSpreadManager::WaitThread(): WaitForSingleObject(%d) timeout",
                     static_cast<int>(kWaitThreadMs));
        return 0;
    }
    return 1;
}

void CSpreadManager::ExitInstance() {
    m_dialog.PostManager().EmptyMail(ThreadId());
}

void CSpreadManager::OnMessage(uint32_t message, uintptr_t wParam, uintptr_t lParam) {
    if (message < WM_ACTIVATE_SPREAD || message > WM_INQUIRE_EXTREQUEST)
        return;
    try {
        m_dialog.PostManager().ReceivedPostThread(ThreadId());
        switch (message) {
            case WM_ACTIVATE_SPREAD:
                DoActivateSpread();
                break;
            case WM_SUBSCRIBE_REQUEST:
                // Without a configuration model the request is dropped.
                delete reinterpret_cast<CSubscribeRequestRecord*>(wParam);
                break;
            case WM_SERVICE_DISCONNECT:
                break;
            case WM_INQUIRE_REQUEST: {
                std::unique_ptr<CPostString> text(reinterpret_cast<CPostString*>(wParam));
                DoInquireRequest(text->Get());
                break;
            }
            case WM_INQUIRE_RESPONSE:
                DoInquireResponse(static_cast<int32_t>(wParam));
                break;
            case WM_UNSUBSCRIBE_REQUEST:
                DoUnsubscribe(wParam);
                break;
            case WM_INQUIRE_MANAGE: {
                std::unique_ptr<CInquireRequestRecord> record(
                    reinterpret_cast<CInquireRequestRecord*>(wParam));
                break;
            }
            case WM_SUBMIT_REQUEST:
                m_dialog.ReloadConfig(FormatText("connection[%d] TID[%d]", static_cast<int32_t>(lParam),
                                                 static_cast<int32_t>(wParam)));
                break;
            case WM_DO_LOGON:
                DoLogon();
                break;
            case WM_INQUIRE_EXTREQUEST:
                DoInquireSpreadRequest(wParam);
                break;
            default:
                break;
        }
    } catch (...) {
        LogFormatted(kLogError, kEventIdEngine, "%s",
                     "Exception handled in CSpreadManager::PreTranslateMessage");
    }
}

void CSpreadManager::DoActivateSpread() {
    if (m_dialog.GetState() == 1 && m_dialog.CreateConfManager() != 1)
        LogFormatted(kLogError, kEventIdNone, "%s",
                     "CSpreadManager::DoActivateSpread. Unable to connect to Configuration Service!");
}

void CSpreadManager::DoLogon() {
    if (m_dialog.ShowLoginDialog() != kDialogOk) {
        m_dialog.PostClose();
        return;
    }
    CConfigConnMng* conn = m_dialog.ConfigConnection();
    if (conn == nullptr || conn->SubmitLogin() == 0)
        m_dialog.Relogin();
}

bool CSpreadManager::SendInquiry(const char* inquiryClass, const char* record, const char* failureScreen) {
    const int32_t tag = m_dialog.getNewID();
    m_dialog.InquiryMaps().AddTag(tag, inquiryClass);
    int32_t inquiryId = 0;
    CConfigConnMng* conn = m_dialog.ConfigConnection();
    if (conn != nullptr && conn->Inquire(tag, inquiryClass, record, &inquiryId) == 1)
        return true;
    m_dialog.InquiryMaps().TakeTag(tag, nullptr);
    LogFormatted(kLogError, kEventIdEngine,
                 "CSpreadManager::DoInquireRequest. Inquire for class [%s] failed!", inquiryClass);
    m_dialog.GUILogMessage(kGuiError, failureScreen);
    m_dialog.Relogin();
    return false;
}

void CSpreadManager::DoInquireRequest(const char* inquiryClass) {
    std::string user, password, member;
    TheApp().GetLogin(&user, &password, &member);
    Platform::WipeSecret(password);
    const std::string name = inquiryClass;
    if (name == kServerMarketsInquiry) {
        m_dialog.ClearServerList();
        const std::string& ids = TheApp().m_serviceId;
        size_t start = 0;
        while (start <= ids.size()) {
            const size_t end = std::min(ids.find(';', start), ids.size());
            const std::string token = ids.substr(start, end - start);
            if (!SendInquiry(kServerMarketsInquiry, OneFieldRecord("ServiceID", token).c_str(),
                             "Critical Error reading service servers!"))
                return;
            m_serviceInquiries.fetch_add(1);
            LogFormatted(kLogDebug, kEventIdNone, "Inquire data for class [%s] Username [%s] Member [%s]",
                         kServerMarketsInquiry, user.c_str(), member.c_str());
            start = end + 1;
        }
    } else if (name == kUserClassesInquiry) {
        const std::string record = std::string("\x1bRequestedMirelOperator\x19") + user +
                                   "\x1bRequestedMember\x19" + member + "\x1b";
        if (!SendInquiry(kUserClassesInquiry, record.c_str(),
                         "Critical Error reading configuration data from server!"))
            return;
        LogFormatted(kLogDebug, kEventIdNone, "Inquire data for class [%s] Username [%s] Member [%s]",
                     kUserClassesInquiry, user.c_str(), member.c_str());
        LogFormatted(kLogError, kEventIdEngine, "%s",
                     "CSpreadManager::DoInquireRequest. GlobalManager not initialized!");
    } else {
        LogFormatted(kLogError, kEventIdEngine, "%s",
                     "CSpreadManager::DoInquireRequest. GlobalManager not initialized!");
    }
}

void CSpreadManager::DoInquireResponse(int32_t inquiryId) {
    std::string inquiryClass;
    if (!m_dialog.InquiryMaps().FindInquiry(inquiryId, &inquiryClass))
        return;
    if (inquiryClass == kUserClassesInquiry)
        m_dialog.SetState(7);
    else if (inquiryClass == kClassRangesInquiry)
        m_dialog.SetState(9);
    else if (inquiryClass == kFieldMappingInquiry)
        m_dialog.SetState(11);
}

void CSpreadManager::DoUnsubscribe(uintptr_t payload) {
    std::unique_ptr<CSubscribeRequestRecord> record(reinterpret_cast<CSubscribeRequestRecord*>(payload));
    if (std::shared_ptr<CMirelApiInstance> connection = m_dialog.FindConnection(record->m_connectionId))
        connection->unsubscribeResponse(record->m_subscriptionId, 0, -99, "XLS Listener not ready");
}

int CSpreadManager::DoInquireSpreadRequest(uintptr_t payload) {
    std::unique_ptr<CInquireRequestRecord> record(reinterpret_cast<CInquireRequestRecord*>(payload));
    if (record->m_inquiryClass != kInstrumentsInquiry)
        return 1;
    record->m_dataClass = kInstrumentsDataClass;
    if (m_dialog.GetState() < 12) {
        if (std::shared_ptr<CMirelApiInstance> connection = m_dialog.FindConnection(record->m_connectionId))
            connection->inquireResponse(record->m_inquiryId, 0, -1, "Listener Excel not ready");
        LogFormatted(kLogInfo, kEventIdNone, "Request rejected for inquire [%d]. Listener Excel not ready.",
                     record->m_inquiryId);
        return 0;
    }
    return 0;
}

}  // namespace Tabrix
