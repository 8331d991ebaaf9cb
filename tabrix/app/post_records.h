// The program's thread messages and the payloads they carry.
//
// Every message goes through CPostManager with lParam 0. A message with a
// payload carries a heap object in wParam; the receiving handler owns it and
// deletes it through its virtual destructor. A poster whose SendPostThread
// returns 0 deletes its payload itself. Messages marked "not owned" carry an
// object that the receiver only uses as a key or calls, never deletes.
#pragma once

#include <cstdint>
#include <string>

#include "app/platform/message_thread.h"

namespace Tabrix {

class CConfigConnMng;  // the configuration-server connection

// To the spread manager thread unless noted:
inline constexpr uint32_t WM_ACTIVATE_SPREAD = Platform::WM_APP + 0x154;     // wParam 0
inline constexpr uint32_t WM_SUBSCRIBE_REQUEST = Platform::WM_APP + 0x157;   // CSubscribeRequestRecord, owned
inline constexpr uint32_t WM_SERVICE_DISCONNECT = Platform::WM_APP + 0x158;  // the connection's identity
inline constexpr uint32_t WM_CHECK_REQLINK = Platform::WM_APP + 0x159;       // to a worksheet thread; the
                                                                             // worksheet, not owned
inline constexpr uint32_t WM_INIT_CACHE = Platform::WM_APP + 0x15A;          // to a worksheet thread; the
                                                                             // worksheet, not owned
inline constexpr uint32_t WM_INQUIRE_REQUEST = Platform::WM_APP + 0x15B;     // CPostString, owned
inline constexpr uint32_t WM_INQUIRE_RESPONSE = Platform::WM_APP + 0x15C;    // the inquiry id
inline constexpr uint32_t WM_UNSUBSCRIBE_REQUEST =
    Platform::WM_APP + 0x15E;                                                // CSubscribeRequestRecord, owned
inline constexpr uint32_t WM_INQUIRE_MANAGE = Platform::WM_APP + 0x160;      // CInquireRequestRecord, owned
inline constexpr uint32_t WM_SUBMIT_REQUEST = Platform::WM_APP + 0x162;      // wParam TID, lParam connection
inline constexpr uint32_t WM_DO_LOGON = Platform::WM_APP + 0x163;            // CConfigConnMng, not owned
inline constexpr uint32_t WM_INQUIRE_EXTREQUEST = Platform::WM_APP + 0x164;  // CInquireRequestRecord, owned

// One configuration record, or one instruments inquiry. Which fields are
// filled depends on the inquiry class; numbers read from a record's text go
// through DecimalToInt32 (text_utils.h).
class CInquireRequestRecord {
public:
    CInquireRequestRecord() = default;
    virtual ~CInquireRequestRecord() = default;

    std::string m_inquiryClass;        // "Inquire.Listener.UserClasses", ...
    std::string m_dataClass;           // class of an instruments inquiry's data messages
    std::string m_className;           // user class
    std::string m_subscribeClassName;  // a user class's subscription class, or an inquiry's XLSClass
    std::string m_fileName;            // workbook of a user class
    int32_t m_rangeSeqNo = 0;
    std::string m_sheetName;
    int32_t m_firstRow = 0;
    int32_t m_lastRow = 0;
    int32_t m_firstColumn = 0;
    int32_t m_lastColumn = 0;
    std::string m_classFieldName;
    int32_t m_xlsColumn = 0;
    int32_t m_classFieldKey = 0;  // 2: a key field
    int32_t m_lastRecord = 0;     // 1 for the record that ended its inquiry's chain
    // The end of an answer that carried no data: no fields, only the end.
    bool m_endOnly = false;
    int32_t m_inquiryId = 0;
    std::string m_serverName;
    int32_t m_serviceTcpPort = 0;
    // The identity of the connection an instruments inquiry came through:
    // a record may outlive its connection, so it never holds the object.
    int32_t m_connectionId = 0;
};

// One subscription or unsubscription request of a consumer.
class CSubscribeRequestRecord {
public:
    CSubscribeRequestRecord() = default;
    virtual ~CSubscribeRequestRecord() = default;

    std::string m_className;    // subscriptions only
    std::string m_requestData;  // the request's field record, subscriptions only
    int32_t m_subscriptionId = 0;
    int32_t m_connectionId = 0;  // answered through the connection of this identity
};

// One heap text.
class CPostString {
public:
    CPostString() = default;
    virtual ~CPostString() = default;

    // Copies the text (null: empty). Always true.
    bool Set(const char* text) {
        m_text = text != nullptr ? text : "";
        return true;
    }
    const char* Get() const { return m_text.c_str(); }

private:
    std::string m_text;
};

}  // namespace Tabrix
