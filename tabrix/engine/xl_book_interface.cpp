/*
 * Ties one open workbook to the interfaces of its configured sheets and keeps both connected to
 * the host's events. The constructor connects the workbook's sink; InitializeClassLinkEX then runs
 * LinkSheets until it succeeds or the attempts run out, and only afterwards turns on the sheets'
 * own events. LinkSheets activates sheets that are still unread, and the host's answer comes back
 * through SheetActivate, which does the reading. The sheet map is shared between these paths under
 * m_lock, which is released before any call to the host or to a sheet. Teardown runs the other
 * way: sinks, sheets, then the workbook.
 */
#include "engine/xl_book_interface.h"

#include <chrono>
#include <thread>

#include "app/config_dialog.h"
#include "app/log.h"
#include "app/tabrix_dlg.h"
#include "engine/host/a1_address.h"
#include "engine/xl_sheet_interface.h"

namespace Tabrix {

using Host::AsciiUpper;
using Host::HostError;

namespace {

// The text goes in as an argument to "%s", so a percent sign in a host description is not taken
// for a format.
void LogErrorEvent(const std::string& text) {
    LogFormatted(kLogError, kEventIdEngine, "%s", text.c_str());
}

// Gives the code in signed decimal and in hexadecimal, then the description: -1 appears as [-1]
// [ffffffff].
std::string HostErrorText(const HostError& e) {
    return FormatText("[%d] [%x] [%s]", e.Code(), static_cast<unsigned>(e.Code()), e.Description().c_str());
}

}  // namespace

CXlBookInterface::CXlBookInterface(CGlobalManager& model, std::shared_ptr<Host::Workbook> workbook)
    : m_model(model), m_WBookPtr(std::move(workbook)) {
    // The member is tested because the parameter has been moved from. Without a workbook the
    // object stays unconnected, and the destructor has nothing to release.
    if (!m_WBookPtr) {
        LogErrorEvent("Error connecting to current book");
        GUILogMessage(kGuiError, "Error connecting to current book");
        return;
    }
    // Set once per object, so all calls of InitializeClassLinkEX draw on the same stock of
    // attempts.
    CountDown = m_model.Settings().maxNumAttempConnexc;
    try {
        m_name = AsciiUpper(m_WBookPtr->Name());
    } catch (const HostError& e) {
        LogErrorEvent("Com Error " + HostErrorText(e) + " in   CXlBookInterface::CXlBookInterface");
    }
    // A refusal is only reported: m_advised stays false, so a later call can try to connect again.
    if (ChangeEventCaptureStatus(true) == 0) {
        const std::string text = FormatText(
            "Waiting for connection to Excel events for workbook %s: Application is busy!", m_name.c_str());
        LogErrorEvent(text);
        GUILogMessage(kGuiWarning, text.c_str());
    }
}

// The workbook's sink goes first so that no SheetActivate can reach a sheet being destroyed. The
// sheets go next, as they were built on a reference to the workbook, and the workbook pointer is
// released last.
CXlBookInterface::~CXlBookInterface() {
    LogFormatted(kLogDebug, kEventIdNone, "%s", "(CXlBookInterface)::~CXlBookInterface Inizio");
    if (m_WBookPtr) {
        if (m_captureAllowed.load()) {
            ChangeEventCaptureStatus(false);
        } else {
            // The workbook has gone: the host only forgets the sinks.
            m_WBookPtr->Unadvise(this);
            m_advised.store(false);
        }
        FreeMapWSheetInterfaces();
        m_WBookPtr.reset();
    }
    LogFormatted(kLogDebug, kEventIdNone, "%s", "(CXlBookInterface)::~CXlBookInterface Fine");
}

// Returns 1 when the wanted state is reached or already held, 0 on failure. Nothing is thrown from
// here, which matters because the destructor calls it and an exception leaving a destructor ends
// the process.
int CXlBookInterface::ChangeEventCaptureStatus(bool on) {
    try {
        if (m_advised.load() == on)
            return 1;
        if (on) {
            try {
                m_WBookPtr->Advise(this);
            } catch (const HostError& e) {
                LogErrorEvent("Com Error " + HostErrorText(e) +
                              " in   CXlBookInterface::ChangeEventCaptureStatus");
                return 0;
            }
            // Set only after Advise has succeeded; otherwise the early return above would take a
            // failed connection for a working one.
            m_advised.store(true);
            LogFormatted(kLogDebug, kEventIdNone, "Called DispEventAdvise in book %s ", m_name.c_str());
            return 1;
        }
        // Turning off covers the sheets too, before the workbook's own sink. Turning on covers the
        // workbook alone; InitializeClassLinkEX connects the sheets.
        if (m_captureAllowed.load())
            for (CXlSheetInterface* sheet : LinkedSheets())
                sheet->ChangeEventCaptureStatus(false);
        if (m_WBookPtr)
            m_WBookPtr->Unadvise(this);
        LogFormatted(kLogDebug, kEventIdNone, "Called DispEventUnadvise in book %s ", m_name.c_str());
        m_advised.store(false);
        return 1;
    } catch (...) {
        LogErrorEvent("Exception handled in CXlBookInterface::ChangeEventCaptureStatus");
        return 0;
    }
}

// Copies the pointers so that callers can make slow calls on the sheets without m_lock. They stay
// good only until FreeMapWSheetInterfaces destroys the sheets.
std::vector<CXlSheetInterface*> CXlBookInterface::LinkedSheets() {
    SUMutexGuard held(m_lock, kGuardTimeoutMs);
    std::vector<CXlSheetInterface*> sheets;
    for (auto& [name, sheet] : m_mapWSheetToInterf)
        sheets.push_back(sheet.get());
    return sheets;
}

CXlSheetInterface* CXlBookInterface::Linked(const std::string& name) {
    SUMutexGuard held(m_lock, kGuardTimeoutMs);
    auto it = m_mapWSheetToInterf.find(name);
    return it == m_mapWSheetToInterf.end() ? nullptr : it->second.get();
}

// Sheets without an interface are ignored. The lookup uses the upper-case name, so the names given
// to LinkSheets must be upper case too. No exception is let out into the host.
void CXlBookInterface::SheetActivate(Host::Worksheet& sheet) {
    try {
        m_model.SetStartTickCount();
        const std::string name = AsciiUpper(sheet.Name());
        LogFormatted(kLogInfo, kEventIdNone, "CXlBookInterface::SheetActivate workbook=%s,sheet=%s",
                     m_name.c_str(), name.c_str());
        // The sheet interface outlives this call: it goes only after the
        // workbook's sink is disconnected, which waits for this callback.
        if (CXlSheetInterface* linked = Linked(name))
            linked->InitializeDSConnection();
    } catch (const HostError& e) {
        LogErrorEvent(FormatText("Error in CXlBookInterface::ExcelApp_SheetActivate() description : %s",
                                 e.Description().c_str()));
    } catch (...) {
        LogErrorEvent("Exception handled in CXlBookInterface::SheetActivate");
    }
}

// Returns 1 when every sheet found in the workbook is linked and read, 0 when another attempt is
// needed; other host errors pass up to InitializeClassLinkEX. Sheets linked by an earlier attempt
// are kept, so a retry carries on from there.
int CXlBookInterface::LinkSheets(const FileSheetMap& sheets) {
    const char* book = m_name.c_str();
    std::shared_ptr<Host::Worksheet> first = m_WBookPtr->ActiveSheet();
    const std::string firstName = AsciiUpper(first->Name());
    std::string current = firstName;
    const bool single = m_WBookPtr->WorksheetCount() == 1;
    for (const auto& [sheetName, classes] : sheets) {
        std::shared_ptr<Host::Worksheet> worksheet = m_WBookPtr->Sheet(sheetName);
        // A missing sheet does not fail the attempt; the others are still linked.
        if (!worksheet) {
            LogFormatted(kLogWarning, kEventIdNone,
                         "CXlBookInterface::InitializeClassLink() Sheet %s not found on file %s",
                         sheetName.c_str(), book);
            continue;
        }
        CXlSheetInterface* sheet = Linked(sheetName);
        if (sheet == nullptr) {
            auto created = std::make_unique<CXlSheetInterface>(m_model, *m_WBookPtr, sheetName);
            // The new interface is not in the map yet, so leaving here destroys it and the next
            // attempt creates it afresh.
            if (!created->IsValid()) {
                LogFormatted(kLogWarning, kEventIdNone,
                             "CXlBookInterface::InitializeClassLink() creating CXlSheetInterface failed on "
                             "file %s for "
                             "sheet %s !",
                             book, sheetName.c_str());
                return 0;
            }
            // The classes are set before the interface enters the map, because from then on
            // SheetActivate can find it and start reading.
            created->SetMapDSToConnect(classes);
            sheet = created.get();
            {
                // The lock covers the insertion only: the activation below leads to SheetActivate,
                // which takes m_lock itself in Linked.
                SUMutexGuard held(m_lock, kGuardTimeoutMs);
                m_mapWSheetToInterf[sheetName] = std::move(created);
                m_sheetCount.fetch_add(1);
            }
            // A lone worksheet is active already, so it is read directly instead of through an
            // activation.
            if (single) {
                if (sheet->InitializeDSConnection() == 0 && !sheet->IsCacheBuilt())
                    return 0;
                continue;
            }
        }
        // With B active and A, B to link, A is activated and read by its event; B then differs
        // from current and is activated in turn. With A active, A is read directly and only B is
        // activated.
        if (sheetName != current) {
            if (!sheet->IsCacheBuilt()) {
                try {
                    m_WBookPtr->ActivateSheet(*worksheet);  // its SheetActivate reads it
                } catch (const HostError& e) {
                    LogErrorEvent(
                        FormatText("COM Error in CXlBookInterface::InitializeClassLink() Activating sheet %s "
                                   "on file %s.  Error  %s",
                                   sheetName.c_str(), book, HostErrorText(e).c_str()));
                    return 0;
                }
            }
            current = sheetName;
        } else if (sheet->InitializeDSConnection() == 0 && !sheet->IsCacheBuilt()) {
            return 0;
        }
    }
    LogFormatted(kLogDebug, kEventIdNone, "%s",
                 "CXlBookInterface::InitializeClassLink(). Application is not busy. Activating first sheet!");
    // Puts back the sheet that was active at the start, if the loop ended on another one.
    if (current != firstName) {
        LogFormatted(kLogDebug, kEventIdNone,
                     "CXlBookInterface::InitializeClassLinkEX() Before Activating first sheet on file [%s]",
                     book);
        try {
            m_WBookPtr->ActivateSheet(*first);
        } catch (const HostError& e) {
            LogErrorEvent(
                FormatText("COM Error in CXlBookInterface::InitializeClassLinkEX() Activating first sheet on "
                           "file [%s].  Error  %s",
                           book, HostErrorText(e).c_str()));
            return 0;
        }
        LogFormatted(kLogDebug, kEventIdNone,
                     "CXlBookInterface::InitializeClassLinkEX() Activated first sheet on file [%s]", book);
    }
    return 1;
}

// Blocks its caller, sleeping between attempts. With CountDown at 2 there are at most three: one
// at 2, one at 1 and one at 0, after which it gives up and returns 0.
int CXlBookInterface::InitializeClassLinkEX(const FileSheetMap& sheets) {
    const char* book = m_name.c_str();
    const int32_t wait = m_model.Settings().waitConnexcTime;
    for (;;) {
        LogFormatted(
            kLogDebug, kEventIdNone,
            "CXlBookInterface::InitializeClassLinkEX() %d connection attemps already available on book %s",
            CountDown, book);
        int linked = 0;
        try {
            linked = LinkSheets(sheets);
        } catch (const HostError& e) {
            // A host error leaves linked at 0 and so leads to a retry, while any other exception
            // ends the work at once.
            LogErrorEvent(
                FormatText("COM Error in CXlBookInterface::InitializeClassLinkEX() for book %s.  Error  %s",
                           book, HostErrorText(e).c_str()));
            GUILogMessage(kGuiWarning, FormatText("Waiting for connection to workbook %s", book).c_str());
        } catch (...) {
            LogErrorEvent("Exception handled in CXlBookInterface::InitializeClassLinkEX()");
            return 0;
        }
        if (linked == 1) {
            LogFormatted(
                kLogDebug, kEventIdNone,
                "CXlBookInterface::InitializeClassLinkEX() Before connecting to all events on file [%s]",
                book);
            // Connected only after every sheet is linked and the first one is active again, so the
            // sheets' sinks are not yet on during a first linking.
            for (CXlSheetInterface* sheet : LinkedSheets())
                sheet->ChangeEventCaptureStatus(true);
            LogFormatted(kLogDebug, kEventIdNone,
                         "CXlBookInterface::InitializeClassLinkEX() Connected to all events on file [%s]",
                         book);
            return 1;
        }
        const std::string retry = FormatText(
            "CXlBookInterface::InitializeClassLinkEX(). Application probably is busy. Riconnecting after %d "
            "seconds!",
            wait);
        LogFormatted(kLogDebug, kEventIdNone, "%s", retry.c_str());
        if (CountDown <= 0) {
            LogFormatted(kLogWarning, kEventIdNone, "%s",
                         "CXlBookInterface::InitializeClassLinkEX(). Application probably is busy. No more "
                         "attempts to "
                         "connect available!");
            return 0;
        }
        --CountDown;
        LogFormatted(kLogWarning, kEventIdNone, "%s", retry.c_str());
        // The settings cap this pause far below the model lock's limit.
        std::this_thread::sleep_for(std::chrono::seconds(wait));
    }
}

// Stops the threads but leaves the sheet interfaces in the map.
void CXlBookInterface::StopSheetThreads() {
    for (CXlSheetInterface* sheet : LinkedSheets())
        sheet->DestroyExcelThread();
}

void CXlBookInterface::FreeMapWSheetInterfaces() {
    std::map<std::string, std::unique_ptr<CXlSheetInterface>> sheets;
    {
        SUMutexGuard held(m_lock, kGuardTimeoutMs);
        // Swapping under the lock empties the map and the count in one step, so other threads see
        // either all the sheets or none. A second call finds an empty map and does no harm.
        sheets.swap(m_mapWSheetToInterf);
        m_sheetCount.store(0);
    }
    sheets.clear();  // each disconnects and joins its worker without the book's lock
    LogFormatted(kLogInfo, kEventIdNone, "(CXlBookInterface). Eseguita FreeMapWSheetInterfaces on book %s",
                 m_name.c_str());
}

}  // namespace Tabrix
