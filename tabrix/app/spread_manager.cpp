/*
 * Loads the configuration and serves the consumers' requests from one message handler. OnMessage
 * acknowledges a message, takes over its payload where it has one and calls the matching method.
 * Loading is a chain of inquiries: server markets, user classes, class ranges, field mappings.
 * DoInquireRequest starts a stage through SendInquiry; DoManageInquire stores the records that
 * come back, counts the inquiries that ended and starts the next stage, until the configuration
 * can be read and the quotation server connected. Subscriptions, disconnections and instrument
 * inquiries go to the model, which may not exist yet, so their handlers fetch it as a shared
 * pointer and test it first.
 */
#include "app/spread_manager.h"

#include <memory>
#include <strings.h>

#include "app/field_record.h"
#include "app/log.h"
#include "app/post_records.h"
#include "app/tabrix_app.h"
#include "app/tabrix_dlg.h"
#include "engine/global_manager.h"

namespace Tabrix {

namespace {

// Builds ESC, name, EM, value, ESC: the field ServiceID with the value A becomes ESC ServiceID EM
// A ESC. The closing ESC ends the last field.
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
    // Releases WaitThread, which reports success only once this event is set.
    m_syncEvent.Set();
    return true;
}

int CSpreadManager::WaitThread() {
    // A nonzero result is treated as a timeout: the caller gets 0 and must not count on the thread
    // being ready.
    if (m_syncEvent.Wait(kWaitThreadMs) != 0) {
        LogFormatted(kLogError, kEventIdEngine,
                     "CSpreadManager::WaitThread(): WaitForSingleObject(%d) timeout",
                     static_cast<int>(kWaitThreadMs));
        return 0;
    }
    return 1;
}

void CSpreadManager::ExitInstance() {
    // Discards this thread's pending posts and its in-flight count. The system may reuse a thread
    // id, and a later thread with the same one must not inherit them.
    m_dialog.PostManager().EmptyMail(ThreadId());
}

void CSpreadManager::OnMessage(uint32_t message, uintptr_t wParam, uintptr_t lParam) {
    // Messages outside the program's range return without an acknowledgement, which would
    // otherwise free a place they never took. One inside the range without a case here, such as
    // WM_CHECK_REQLINK, is still acknowledged and then ignored.
    if (message < WM_ACTIVATE_SPREAD || message > WM_INQUIRE_EXTREQUEST)
        return;
    try {
        // Acknowledged before the work, so a handler that takes long or throws does not keep its
        // place in flight. The result is not tested: the message is handled even if a further
        // pending post failed.
        m_dialog.PostManager().ReceivedPostThread(ThreadId());
        switch (message) {
            case WM_ACTIVATE_SPREAD:
                DoActivateSpread();
                break;
            case WM_SUBSCRIBE_REQUEST:
                // The raw pointer goes into a unique_ptr at once, so the record is freed even when
                // the handler throws.
                DoSubscribeRequest(std::unique_ptr<CSubscribeRequestRecord>(
                    reinterpret_cast<CSubscribeRequestRecord*>(wParam)));
                break;
            case WM_SERVICE_DISCONNECT:
                DoServiceDisconnect(static_cast<int32_t>(wParam));
                break;
            case WM_INQUIRE_REQUEST: {
                // The holder lives to the end of this block, which keeps the pointer from Get()
                // valid throughout DoInquireRequest.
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
                // 0 stands for a missing model, a record that could not be stored or a
                // configuration that could not be read; all three are reported with the same text.
                if (DoManageInquire(*record) == 0) {
                    static const char kText[] =
                        "CSpreadManager:: PreTranslateMessage-WM_INQUIRE_MANAGE. Error in loading "
                        "configuration classes!";
                    LogFormatted(kLogError, kEventIdEngine, "%s", kText);
                    ReportErrorEvent(kText);
                    m_dialog.GUILogMessage(kGuiError, "Error in loading configuration classes!");
                }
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
        // The exception stops here and costs only the rest of this message's work; it does not
        // reach the caller of OnMessage.
        LogFormatted(kLogError, kEventIdEngine, "%s",
                     "Exception handled in CSpreadManager::PreTranslateMessage");
    }
}

void CSpreadManager::DoActivateSpread() {
    // The state is tested first, so CreateConfManager runs in state 1 only and an activation in
    // another state does nothing.
    if (m_dialog.GetState() == 1 && m_dialog.CreateConfManager() != 1)
        LogFormatted(kLogError, kEventIdNone, "%s",
                     "CSpreadManager::DoActivateSpread. Unable to connect to Configuration Service!");
}

void CSpreadManager::DoLogon() {
    if (m_dialog.ShowLoginDialog() != kDialogOk) {
        m_dialog.PostClose();
        return;
    }
    // Fetched after the dialog has closed, so it is the connection of that moment. A missing
    // connection and a refused login take the same way, through Relogin.
    CConfigConnMng* conn = m_dialog.ConfigConnection();
    if (conn == nullptr || conn->SubmitLogin() == 0)
        m_dialog.Relogin();
}

// Sends one inquiry and does all the reporting when that fails, including the new login, so
// callers just stop on false. perClass selects the wording of the log text and nothing else.
bool CSpreadManager::SendInquiry(const char* inquiryClass, const char* record, const char* failureScreen,
                                 bool perClass) {
    const int32_t tag = m_dialog.getNewID();
    // The tag is entered before the inquiry goes out, so its class is already known should an
    // answer come while Inquire is still running.
    m_dialog.InquiryMaps().AddTag(tag, inquiryClass);
    int32_t inquiryId = 0;
    CConfigConnMng* conn = m_dialog.ConfigConnection();
    if (conn != nullptr && conn->Inquire(tag, inquiryClass, record, &inquiryId) == 1)
        return true;
    // No answer will come for an inquiry that was not sent, so its tag is taken out again.
    m_dialog.InquiryMaps().TakeTag(tag, nullptr);
    const std::string text =
        perClass
            ? FormatText("CSpreadManager::DoInquireRequest. Mirel_Inquire for class [%s] failed!",
                         inquiryClass)
            : FormatText("CSpreadManager::DoInquireRequest. Inquire for class [%s] failed!", inquiryClass);
    LogFormatted(kLogError, kEventIdEngine, "%s", text.c_str());
    ReportErrorEvent(text.c_str());
    m_dialog.GUILogMessage(kGuiError, failureScreen);
    m_dialog.Relogin();
    return false;
}

void CSpreadManager::DoInquireRequest(const char* inquiryClass) {
    std::string user, password, member;
    TheApp().GetLogin(&user, &password, &member);
    // GetLogin hands out all three values, but the inquiries need just user and member; the
    // password copy is given up before anything is sent.
    Platform::WipeSecret(password);
    const std::string name = inquiryClass;
    if (name == kServerMarketsInquiry) {
        m_dialog.ClearServerList();
        // A new loading counts its own answers: those of an interrupted or
        // overlapping one (two logins in a row each start a loading) are
        // forgotten here, so they never end this one's count.
        m_dialog.InquiryMaps().ForgetClass(kServerMarketsInquiry);
        m_serviceInquiries = 0;
        m_serverMarketAnswers = 0;
        m_dialog.ResetFinishedServerMarkets();
        const std::string& ids = TheApp().m_serviceId;
        size_t start = 0;
        // Splits at ';'. For "A;B" the first pass takes A (start 0, end 1), the second B (start 2,
        // end 3), and start 4 is past the size 3. Without a further ';' find returns npos, which
        // min cuts to the size. Because of <=, an empty list still sends one inquiry with an empty
        // ServiceID.
        while (start <= ids.size()) {
            const size_t end = std::min(ids.find(';', start), ids.size());
            const std::string token = ids.substr(start, end - start);
            if (!SendInquiry(kServerMarketsInquiry, OneFieldRecord("ServiceID", token).c_str(),
                             "Critical Error reading service servers!", false))
                return;
            // Counted only once sent. The ends arrive as messages of their own, handled after this
            // loop has returned, so DoManageInquire compares them with the full number.
            m_serviceInquiries.fetch_add(1);
            LogFormatted(kLogDebug, kEventIdNone, "Inquire data for class [%s] Username [%s] Member [%s]",
                         kServerMarketsInquiry, user.c_str(), member.c_str());
            start = end + 1;
        }
    } else if (name == kUserClassesInquiry) {
        const std::string record = std::string("\x1bRequestedMirelOperator\x19") + user +
                                   "\x1bRequestedMember\x19" + member + "\x1b";
        if (!SendInquiry(kUserClassesInquiry, record.c_str(),
                         "Critical Error reading configuration data from server!", false))
            return;
        LogFormatted(kLogDebug, kEventIdNone, "Inquire data for class [%s] Username [%s] Member [%s]",
                     kUserClassesInquiry, user.c_str(), member.c_str());
        // The inquiry is already out at this point, so a missing model is just logged; records
        // that arrive while it is still missing make DoManageInquire return 0.
        if (!m_dialog.Model())
            LogFormatted(kLogError, kEventIdEngine, "%s",
                         "CSpreadManager::DoInquireRequest. GlobalManager not initialized!");
    } else if (name == kClassRangesInquiry || name == kFieldMappingInquiry) {
        InquirePerClass(name == kClassRangesInquiry ? kClassRangesInquiry : kFieldMappingInquiry);
    }
}

void CSpreadManager::InquirePerClass(const char* inquiryClass) {
    std::shared_ptr<CGlobalManager> model = m_dialog.Model();
    if (!model) {
        static const char kText[] = "CSpreadManager::DoInquireRequest. GlobalManager not initialized!";
        LogFormatted(kLogError, kEventIdEngine, "%s", kText);
        ReportErrorEvent(kText);
        return;
    }
    std::string user, password, member;
    TheApp().GetLogin(&user, &password, &member);
    Platform::WipeSecret(password);
    const std::vector<std::string> classes = model->ClassNames();
    // Set before the first inquiry goes out. Each end that DoManageInquire accepts takes one off
    // the counter of its stage: with three classes the third end brings it to 0 and the stage is
    // complete.
    m_rangeAnswers = static_cast<int32_t>(classes.size());
    m_mappingAnswers = static_cast<int32_t>(classes.size());
    LogFormatted(kLogDebug, kEventIdNone, "Calling [%d] inquire [%s] Username [%s] Member [%s]",
                 static_cast<int>(classes.size()), inquiryClass, user.c_str(), member.c_str());
    for (const std::string& className : classes) {
        // The literal is split before ClassName because a hexadecimal escape takes in every hex
        // digit that follows: joined, the C would be read as part of \x1b.
        const std::string record = std::string("\x1bRequestedMember\x19") + member +
                                   "\x1bRequestedMirelOperator\x19" + user +
                                   "\x1b"
                                   "ClassName\x19" +
                                   className + "\x1b";
        // The first failure ends the round. SendInquiry has already asked for a new login, so the
        // remaining classes are not inquired.
        if (!SendInquiry(inquiryClass, record.c_str(),
                         "Critical Error reading configuration data from server!", true))
            return;
        LogFormatted(kLogDebug, kEventIdNone,
                     "Inquire data for class [%s] ClassName [%s] Username [%s] Member [%s]", inquiryClass,
                     className.c_str(), user.c_str(), member.c_str());
    }
}

// Stores one record according to its inquiry class, compared without regard to case. 0 means that
// the model or the server list did not accept it, and the caller passes that on as a loading
// error.
int CSpreadManager::AddConfigurationRecord(CTabrixDlg& dialog, CGlobalManager& model,
                                           const CInquireRequestRecord& r) {
    const char* cls = r.m_inquiryClass.c_str();
    if (strcasecmp(cls, kUserClassesInquiry) == 0) {
        if (model.CreateClassInfo(r.m_className, r.m_subscribeClassName, r.m_fileName) == 1)
            return 1;
        LogFormatted(kLogError, kEventIdEngine, "%s",
                     "CSpreadThread::DoManageInquire: Error creating ClassInfo");
    } else if (strcasecmp(cls, kClassRangesInquiry) == 0) {
        if (model.CreateClassRangeInfo(r.m_className, r.m_rangeSeqNo, r.m_sheetName, r.m_firstRow,
                                       r.m_lastRow, r.m_firstColumn, r.m_lastColumn) == 1)
            return 1;
        LogFormatted(kLogError, kEventIdEngine, "%s",
                     "CSpreadThread::DoManageInquire: Error creating ClassRangeInfo");
    } else if (strcasecmp(cls, kFieldMappingInquiry) == 0) {
        if (model.CreateFieldInfo(r.m_className, r.m_rangeSeqNo, r.m_classFieldName, r.m_xlsColumn,
                                  r.m_classFieldKey) == 1)
            return 1;
        LogFormatted(kLogError, kEventIdEngine, "%s",
                     "CSpreadThread::DoManageInquire: Error creating CreateFieldInfo");
    } else if (strcasecmp(cls, kServerMarketsInquiry) == 0) {
        if (dialog.AddServerToList(r.m_serverName.c_str(), r.m_serviceTcpPort) == 1)
            return 1;
        LogFormatted(kLogError, kEventIdEngine, "%s",
                     "CSpreadManager::AddServerToList: Error adding server to list");
    } else {
        // A class that is not part of the loading counts as handled, so it does not raise a
        // loading error.
        return 1;
    }
    return 0;
}

// Moves the loading forward by one record. Records before the last are just stored; the one that
// ends its inquiry also adjusts the stage's counter and may start the next stage. The stages run
// one after the other because the later ones ask for ranges and fields by the class names stored
// before.
int CSpreadManager::DoManageInquire(CInquireRequestRecord& record) {
    std::shared_ptr<CGlobalManager> model = m_dialog.Model();
    if (!model)
        return 0;
    // An end-only record has no fields to store but must still pass through the counting below, or
    // its stage would wait for it.
    if (!record.m_endOnly && AddConfigurationRecord(m_dialog, *model, record) == 0)
        return 0;
    if (record.m_lastRecord == 0)
        return 1;
    bool found = false;
    // An end that the maps do not accept returns before the counters, so it cannot complete a
    // stage.
    if (!m_dialog.InquiryMaps().EndInquiry(record.m_inquiryId, &found))
        return 1;
    LogFormatted(kLogInfo, kEventIdNone, "inquire[%s]. found[%d]", record.m_inquiryClass.c_str(),
                 found ? 1 : 0);
    const char* cls = record.m_inquiryClass.c_str();
    if (strcasecmp(cls, kClassRangesInquiry) == 0)
        --m_rangeAnswers;
    else if (strcasecmp(cls, kFieldMappingInquiry) == 0)
        --m_mappingAnswers;
    else if (strcasecmp(cls, kServerMarketsInquiry) == 0)
        ++m_serverMarketAnswers;
    // The counters above are already adjusted, so an end that leaves here has still been counted;
    // it just does not start the next stage.
    if (found)
        return 1;
    if (strcasecmp(cls, kUserClassesInquiry) == 0) {
        m_dialog.SetState(8);
        DoInquireRequest(kClassRangesInquiry);
    } else if (strcasecmp(cls, kClassRangesInquiry) == 0) {
        m_dialog.SetState(10);
        // With two classes, the first end leaves 1 and waits; the second leaves 0 and starts the
        // field mappings.
        if (m_rangeAnswers <= 0)
            DoInquireRequest(kFieldMappingInquiry);
        else
            LogFormatted(kLogInfo, kEventIdNone, "Waiting for [%d] [%s] inquire(s)", m_rangeAnswers, cls);
    } else if (strcasecmp(cls, kFieldMappingInquiry) == 0) {
        if (m_mappingAnswers > 0) {
            LogFormatted(kLogInfo, kEventIdNone, "Waiting for [%d] [%s] inquire(s)", m_mappingAnswers, cls);
            return 1;
        }
        m_dialog.SetState(13);
        // Runs once no mapping answer is outstanding, since it needs the complete set of records.
        // On 0 the quotation server is not connected, no success is reported and the timer is not
        // started.
        if (model->ReadConfiguration() == 0)
            return 0;
        m_dialog.ConnectToQuotServer();
        static const char kLoaded[] = "Loading configuration successfully completed!";
        LogFormatted(kLogInfo, kEventIdEngine, "%s", kLoaded);
        ReportInfoEvent(kLoaded);
        m_dialog.GUILogMessage(kGuiInformation, kLoaded);
        m_dialog.StartRotTimer();
    } else if (strcasecmp(cls, kServerMarketsInquiry) == 0) {
        // Counted here, as each end is taken: the connection's own count
        // runs ahead on its thread, and two ends could both see it complete.
        if (m_serverMarketAnswers == m_serviceInquiries.load())
            DoInquireRequest(kUserClassesInquiry);
    }
    return 1;
}

void CSpreadManager::DoSubscribeRequest(std::unique_ptr<CSubscribeRequestRecord> record) {
    std::shared_ptr<CGlobalManager> model = m_dialog.Model();
    if (!model)
        return;
    LogFormatted(kLogDebug, kEventIdNone, "%s", "CSpreadManager::DoSubscribeRequest Inizio");
    // The record is freed when this method returns, so the model is given its fields and not the
    // record. The connection is named by its identity, not by a pointer.
    model->CreateRequest(record->m_connectionId, record->m_className, record->m_subscriptionId,
                         record->m_requestData);
}

void CSpreadManager::DoServiceDisconnect(int32_t connectionId) {
    std::shared_ptr<CGlobalManager> model = m_dialog.Model();
    if (!model)
        return;
    LogFormatted(kLogWarning, kEventIdNone, "Connection down for connectId [%d]", connectionId);
    // Works from the identity alone, since the connection itself may already be gone. Without a
    // model there are no requests to remove, hence the early return above.
    model->DeleteConnectionRequests(connectionId);
}

// Marks that a stage is being answered: 7 for user classes, 9 for ranges, 11 for mappings.
// DoManageInquire sets 8, 10 and 13 when the same stages end. An unknown inquiry or one of another
// class leaves the state as it is.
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
    // Ownership is taken before anything else, so each return below frees the record.
    std::unique_ptr<CSubscribeRequestRecord> record(reinterpret_cast<CSubscribeRequestRecord*>(payload));
    std::shared_ptr<CMirelApiInstance> connection = m_dialog.FindConnection(record->m_connectionId);
    std::shared_ptr<CGlobalManager> model = m_dialog.Model();
    if (!model) {
        if (connection)
            connection->unsubscribeResponse(record->m_subscriptionId, 0, -99, "XLS Listener not ready");
        return;
    }
    // The request stays registered when its answer could not be sent.
    if (!connection ||
        connection->unsubscribeResponse(record->m_subscriptionId, 1, 1, "Request accepted") != 1)
        return;
    // The key is made from both numbers, as a subscription id alone does not tell which connection
    // it belongs to. It is built only after the answer went out, and the link is deleted last.
    const std::string key = RequestKey(record->m_connectionId, record->m_subscriptionId);
    LogFormatted(kLogDebug, kEventIdNone, "UnsubscribeResponse sent for subscriptionid %s", key.c_str());
    model->DeleteRequestLink(key);
}

int CSpreadManager::DoInquireSpreadRequest(uintptr_t payload) {
    std::unique_ptr<CInquireRequestRecord> record(reinterpret_cast<CInquireRequestRecord*>(payload));
    if (record->m_inquiryClass != kInstrumentsInquiry)
        return 1;
    record->m_dataClass = kInstrumentsDataClass;
    // During loading the state stays below 12 (7 to 11), so instrument inquiries are refused; the
    // 13 set after the last mapping lets them through.
    if (m_dialog.GetState() < 12) {
        // The record holds just an identity, so the connection is looked up now; if it is gone,
        // the refusal is logged but not sent.
        if (std::shared_ptr<CMirelApiInstance> connection = m_dialog.FindConnection(record->m_connectionId))
            connection->inquireResponse(record->m_inquiryId, 0, -1, "Listener Excel not ready");
        LogFormatted(kLogInfo, kEventIdNone, "Request rejected for inquire [%d]. Listener Excel not ready.",
                     record->m_inquiryId);
        return 0;
    }
    std::shared_ptr<CGlobalManager> model = m_dialog.Model();
    std::string text;
    // Without a model ManageInquire is not called and text stays empty; otherwise the refusal
    // below carries the text that ManageInquire left. On success no response is sent from here.
    if (!model || model->ManageInquire(*record, &text) == 0) {
        if (std::shared_ptr<CMirelApiInstance> connection = m_dialog.FindConnection(record->m_connectionId))
            connection->inquireResponse(record->m_inquiryId, 0, -1, text.c_str());
        return 0;
    }
    LogFormatted(kLogInfo, kEventIdNone, "Request solved for inquire [%d]", record->m_inquiryId);
    return 1;
}

}  // namespace Tabrix
