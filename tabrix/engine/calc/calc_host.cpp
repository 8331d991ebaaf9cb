/*
 * Drives the spreadsheets open in a running office process over a UNO pipe, behind the Moniker,
 * Document, Application, Workbook and Worksheet interfaces. CalcHost lists the open documents and
 * connects on demand. Each moniker leads on to its document, the application, a workbook and its
 * sheets, and they all carry the connection generation they were made in. Events flow the other
 * way: the listeners only put a CalcEvent in a queue, and one event thread takes it out, asks the
 * office for what is missing and calls the sinks. CalcState, shared by all of them and guarded by
 * one mutex, holds the connection, the advised documents and the queue. The mutex is released
 * around every sink call.
 */
#include "engine/calc/calc_host.h"

#include <algorithm>
#include <csignal>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <com/sun/star/beans/XPropertySet.hpp>
#include <com/sun/star/bridge/BridgeFactory.hpp>
#include <com/sun/star/bridge/UnoUrlResolver.hpp>
#include <com/sun/star/bridge/XBridge.hpp>
#include <com/sun/star/container/XEnumeration.hpp>
#include <com/sun/star/container/XEnumerationAccess.hpp>
#include <com/sun/star/container/XIndexAccess.hpp>
#include <com/sun/star/container/XNameAccess.hpp>
#include <com/sun/star/container/XNamed.hpp>
#include <com/sun/star/frame/Desktop.hpp>
#include <com/sun/star/frame/XController.hpp>
#include <com/sun/star/frame/XModel.hpp>
#include <com/sun/star/lang/DisposedException.hpp>
#include <com/sun/star/lang/XComponent.hpp>
#include <com/sun/star/sheet/FormulaResult.hpp>
#include <com/sun/star/sheet/XActivationBroadcaster.hpp>
#include <com/sun/star/sheet/XActivationEventListener.hpp>
#include <com/sun/star/sheet/XCellRangeAddressable.hpp>
#include <com/sun/star/sheet/XCellRangeData.hpp>
#include <com/sun/star/sheet/XCellRangesQuery.hpp>
#include <com/sun/star/sheet/XSheetCellRanges.hpp>
#include <com/sun/star/sheet/XSpreadsheet.hpp>
#include <com/sun/star/sheet/XSpreadsheetDocument.hpp>
#include <com/sun/star/sheet/XSpreadsheetView.hpp>
#include <com/sun/star/sheet/XUniqueCellFormatRangesSupplier.hpp>
#include <com/sun/star/table/XCellRange.hpp>
#include <com/sun/star/uno/XComponentContext.hpp>
#include <com/sun/star/util/NumberFormat.hpp>
#include <com/sun/star/util/XChangesListener.hpp>
#include <com/sun/star/util/XChangesNotifier.hpp>
#include <com/sun/star/util/XModifyBroadcaster.hpp>
#include <com/sun/star/util/XModifyListener.hpp>
#include <com/sun/star/util/XNumberFormats.hpp>
#include <com/sun/star/util/XNumberFormatsSupplier.hpp>
#include <cppuhelper/bootstrap.hxx>
#include <cppuhelper/implbase1.hxx>
#include <cppuhelper/implbase3.hxx>
#include <osl/file.hxx>
#include <rtl/bootstrap.hxx>
#include <rtl/ref.hxx>

#include "app/platform/event.h"
#include "app/platform/system_info.h"
#include "engine/host/a1_address.h"

namespace Tabrix::Host {

namespace css = com::sun::star;
using css::uno::Any;
using css::uno::Reference;
using css::uno::Sequence;
using css::uno::UNO_QUERY;
using css::uno::UNO_QUERY_THROW;

namespace {

// The result is built from a plain char pointer, so it ends at the first NUL inside the text, if
// there is one.
std::string ToUtf8(const rtl::OUString& text) {
    return rtl::OUStringToOString(text, RTL_TEXTENCODING_UTF8).getStr();
}

rtl::OUString FromUtf8(const std::string& text) {
    return rtl::OStringToOUString(rtl::OString(text.c_str(), static_cast<sal_Int32>(text.size())),
                                  RTL_TEXTENCODING_UTF8);
}

// Both separators count. For "/tmp/Book.ods" the cut is at 4 and the result is "Book.ods"; a path
// that ends in a separator gives an empty name.
std::string FileNameOf(const std::string& path) {
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The local path of a file URL; empty for any other URL.
std::string LocalPath(const rtl::OUString& url) {
    if (!url.startsWithIgnoreAsciiCase("file:"))
        return {};
    rtl::OUString path;
    // A file URL that has no system path on this machine is treated like a URL that is not a file.
    if (osl::FileBase::getSystemPathFromFileURL(url, path) != osl::FileBase::E_None)
        return {};
    return ToUtf8(path);
}

// The process's own UNO environment, made once from the office's
// "fundamentalrc" and kept for the life of the process (tearing UNO down
// while bridges may still run is not safe).
Reference<css::uno::XComponentContext> LocalContext() {
    // Callers that arrive during the first bootstrap wait for it. If it throws, the flag stays
    // unset and the next call tries again.
    static std::once_flag once;
    static Reference<css::uno::XComponentContext>* context = nullptr;
    std::call_once(once, [] {
        // This has to be set before the bootstrap call below, which reads it to find the UNO
        // environment.
        rtl::Bootstrap::set("URE_BOOTSTRAP",
                            "vnd.sun.star.pathname:" TABRIX_LIBREOFFICE_PROGRAM "/fundamentalrc");
        context =
            new Reference<css::uno::XComponentContext>(cppu::defaultBootstrap_InitialComponentContext());
    });
    return *context;
}

// One notification on its way from a listener to the event thread. Url and serial name the
// document entry it belongs to. Only a Change fills sheetIndex and cellCount, and only an Activate
// fills sheet.
struct CalcEvent {
    enum class Type { Calculate, Change, Activate, Disposed };
    CalcEvent(Type t, std::string u, uint64_t s) : type(t), url(std::move(u)), serial(s) {}

    Type type;
    std::string url;
    // Compared with the entry's serial when the event is queued and again when it is delivered, so
    // an event of an earlier document never reaches the sinks of a later one with the same URL.
    uint64_t serial;
    // Zero-based, as the office counts sheets.
    int32_t sheetIndex = 0;
    int64_t cellCount = 0;
    Reference<css::sheet::XSpreadsheet> sheet;
};

}  // namespace

// One document whose events some sink wants.
struct CalcDocEntry {
    // Zero only until Advise has set the entry up; the numbers given out start at 1 and are not
    // used again.
    uint64_t serial = 0;
    Reference<css::frame::XModel> model;
    // The sink pointers are not owned. A sink has to stay alive until its Unadvise has returned.
    std::vector<WorkbookEvents*> books;
    std::map<std::string, std::vector<SheetEvents*>> sheets;  // upper-case sheet name
    // Set before the listeners are registered, so that only one Advise does the registering.
    bool listening = false;
    // Filled once all three registrations have succeeded. CalcHost's destructor needs it to remove
    // them again.
    Reference<css::uno::XInterface> listener;
};

// The host, its event thread and every object handed out share this through shared_ptr, while the
// UNO listeners hold it weakly. The lock guards all of it but the constant pipeName.
struct CalcState {
    explicit CalcState(std::string pipe) : pipeName(std::move(pipe)) {}

    const std::string pipeName;
    std::mutex lock;
    // Serves several waits: the event thread waits for work or shutdown, Unadvise waits for a
    // running sink call to end. Hence notify_all throughout, since notify_one could wake the wrong
    // waiter.
    std::condition_variable changed;
    // Goes to false once, in CalcHost's destructor, and never back.
    bool alive = true;
    // The connection; every object names the generation it was made in.
    uint64_t generation = 1;
    bool connected = false;
    Reference<css::frame::XDesktop2> desktop;
    // The bridge that Connect opened; empty if the connection came over a bridge that was there
    // before.
    Reference<css::lang::XComponent> bridge;
    std::map<std::string, CalcDocEntry> docs;  // by URL
    uint64_t nextSerial = 1;
    std::deque<CalcEvent> queue;
    bool delivering = false;
    // The sink the event thread is calling at this moment with the lock released, or null. It is
    // only compared, never called through.
    const void* sinkInCall = nullptr;
    std::thread::id eventThread;
    uint32_t eventThreadId = 0;

    // Under the lock.
    void CheckGeneration(uint64_t of) const {
        // The caller must hold the lock. Both Connect and Lost raise the generation, so an old
        // object stays dead after a reconnect: the first connection is 2, its loss makes it 3, the
        // next connection is 4, and an object made in 2 keeps failing.
        if (!alive || of != generation || !connected)
            throw HostError(kDisconnected, "The office connection has gone");
    }
    // Takes the lock itself, and the mutex is not recursive, so it must not be called with the
    // lock held. The same goes for Lost.
    void Queue(CalcEvent event) {
        std::lock_guard held(lock);
        if (!alive)
            return;
        auto it = docs.find(event.url);
        // The document may have been dropped, or replaced under the same URL, since its listener
        // was registered.
        if (it == docs.end() || it->second.serial != event.serial)
            return;
        queue.push_back(std::move(event));
        changed.notify_all();
    }
    // One loss can be reported twice, by the bridge listener and by Enumerate. The first report
    // raises the generation, so the second finds a different number and cannot tear down a newer
    // connection. Clearing docs forgets the sinks too: after a reconnect they have to be advised
    // again.
    void Lost(uint64_t of) {
        std::lock_guard held(lock);
        if (of != generation)
            return;
        connected = false;
        ++generation;
        desktop.clear();
        bridge.clear();
        docs.clear();
        queue.clear();
        changed.notify_all();
    }
    // Lets Unadvise promise that the sink is not being called once it returns. The caller must
    // already have taken the sink off its list under this same lock, or a new call could start
    // after the wait. A sink may unadvise itself from inside its own callback; on the event thread
    // the wait would then never end, so it is skipped.
    void WaitOutCallback(std::unique_lock<std::mutex>& held, const void* sink) {
        if (sink == nullptr || std::this_thread::get_id() == eventThread)
            return;
        changed.wait(held, [&] { return sinkInCall != sink; });
    }
};

namespace {

// Turns what the office throws into host errors.
template <class F>
auto Guarded(F&& f) -> decltype(f()) {
    // The order of the handlers matters, because RuntimeException derives from Exception.
    // DisposedException and a failed UNO_QUERY_THROW are RuntimeExceptions as well, so a closed
    // document or a missing interface is also reported as kDisconnected, not only a broken
    // connection.
    try {
        return f();
    } catch (const HostError&) {
        throw;
    } catch (const css::uno::RuntimeException& e) {
        throw HostError(kDisconnected, ToUtf8(e.Message));
    } catch (const css::uno::Exception& e) {
        throw HostError(kHostFailure, ToUtf8(e.Message));
    }
}

// Tells the state that its bridge has gone. It is bound to one generation, so a late call from an
// old bridge changes nothing, and its weak pointer does not keep the state alive for as long as
// UNO holds the listener.
class BridgeListener : public cppu::WeakImplHelper1<css::lang::XEventListener> {
public:
    BridgeListener(std::weak_ptr<CalcState> state, uint64_t generation)
        : m_state(std::move(state)), m_generation(generation) {}
    void SAL_CALL disposing(const css::lang::EventObject&) override {
        if (auto state = m_state.lock())
            state->Lost(m_generation);
    }

private:
    std::weak_ptr<CalcState> m_state;
    uint64_t m_generation;
};

// The document's listeners; each only queues.
class DocListener : public cppu::WeakImplHelper3<css::util::XModifyListener, css::util::XChangesListener,
                                                 css::sheet::XActivationEventListener> {
public:
    DocListener(std::weak_ptr<CalcState> state, std::string url, uint64_t serial)
        : m_state(std::move(state)), m_url(std::move(url)), m_serial(serial) {}

    void SAL_CALL modified(const css::lang::EventObject&) override {
        // The event does not say which cells were recalculated, so Deliver passes it to the sinks
        // of every sheet in the document.
        Queue(CalcEvent(CalcEvent::Type::Calculate, m_url, m_serial));
    }
    // One call may carry several changed ranges, and each becomes an event of its own. Entries
    // whose replaced element is not a cell range are skipped.
    void SAL_CALL changesOccurred(const css::util::ChangesEvent& event) override {
        for (const css::util::ElementChange& change : event.Changes) {
            Reference<css::sheet::XCellRangeAddressable> range(change.ReplacedElement, UNO_QUERY);
            if (!range.is())
                continue;
            const css::table::CellRangeAddress a = range->getRangeAddress();
            CalcEvent e(CalcEvent::Type::Change, m_url, m_serial);
            e.sheetIndex = a.Sheet;
            // Both ends are inclusive: A1:C2 has rows 0 to 1 and columns 0 to 2, so 2 * 3 = 6. The
            // cast widens the row count before the multiplication, because a full sheet of 1048576
            // rows by 16384 columns has 17179869184 cells, too many for 32 bits.
            e.cellCount = static_cast<int64_t>(a.EndRow - a.StartRow + 1) * (a.EndColumn - a.StartColumn + 1);
            Queue(std::move(e));
        }
    }
    void SAL_CALL activeSpreadsheetChanged(const css::sheet::ActivationEvent& event) override {
        CalcEvent e(CalcEvent::Type::Activate, m_url, m_serial);
        // Only the reference is kept here. The sheet's name is a further question to the office
        // and is left to the event thread.
        e.sheet = event.ActiveSheet;
        Queue(std::move(e));
    }
    // The listener sits on the model and on its controller, and either may send this. Deliver
    // therefore checks whether the document itself has gone before it drops the entry.
    void SAL_CALL disposing(const css::lang::EventObject&) override {
        Queue(CalcEvent(CalcEvent::Type::Disposed, m_url, m_serial));
    }

private:
    void Queue(CalcEvent e) {
        if (auto state = m_state.lock())
            state->Queue(std::move(e));
    }

    std::weak_ptr<CalcState> m_state;
    std::string m_url;
    uint64_t m_serial;
};

// The sinks of one document: registers its listeners on the first one.
class SinkRegistry {
public:
    // Adds the sink; add runs under the lock on the document's entry.
    template <class Add>
    static void Advise(const std::shared_ptr<CalcState>& state, uint64_t generation,
                       const Reference<css::frame::XModel>& model, const std::string& url, Add add) {
        // Works in two steps: the sink is added under the lock, then the first Advise for a
        // document registers the listeners without it, because a listener that is called meanwhile
        // needs the lock to queue.
        uint64_t serial = 0;
        bool listen = false;
        {
            std::lock_guard held(state->lock);
            state->CheckGeneration(generation);
            // Creates the entry if there is none. A new entry has no model yet, so the test below
            // also sets up a first-time document.
            CalcDocEntry& entry = state->docs[url];
            if (entry.model != model) {  // another document of that URL before
                // Starting afresh drops the sinks of the earlier document, and the new serial
                // makes its queued events and its old listener count for nothing.
                entry = CalcDocEntry();
                entry.model = model;
                entry.serial = state->nextSerial++;
            }
            add(entry);
            listen = !entry.listening;
            entry.listening = true;
            serial = entry.serial;
        }
        if (!listen)
            return;
        try {
            // Guarded turns a UNO failure into a HostError, the one type the handler below has to
            // undo the work for.
            Guarded([&] {
                rtl::Reference<DocListener> listener(new DocListener(state, url, serial));
                Reference<css::util::XModifyBroadcaster>(model, UNO_QUERY_THROW)
                    ->addModifyListener(Reference<css::util::XModifyListener>(listener.get()));
                Reference<css::util::XChangesNotifier>(model, UNO_QUERY_THROW)
                    ->addChangesListener(Reference<css::util::XChangesListener>(listener.get()));
                Reference<css::sheet::XActivationBroadcaster>(model->getCurrentController(), UNO_QUERY_THROW)
                    ->addActivationEventListener(
                        Reference<css::sheet::XActivationEventListener>(listener.get()));
                std::lock_guard held(state->lock);
                auto it = state->docs.find(url);
                // The entry may have been dropped or replaced while the office was being called.
                // DocListener inherits XInterface along several paths, and the cast through
                // OWeakObject picks one of them.
                if (it != state->docs.end() && it->second.serial == serial)
                    it->second.listener =
                        Reference<css::uno::XInterface>(static_cast<cppu::OWeakObject*>(listener.get()));
            });
        } catch (const HostError&) {
            // Erasing the entry also clears its listening flag, so the next Advise tries the
            // registration again under a new serial.
            std::lock_guard held(state->lock);
            auto it = state->docs.find(url);
            if (it != state->docs.end() && it->second.serial == serial)
                state->docs.erase(it);  // its sinks with it: the caller's Advise fails
            throw;
        }
    }
};

// One sheet of one document. Calls into the office first check the generation under the lock and
// then run without it. Unadvise skips that check and so still works after the connection is lost.
class CalcWorksheet : public Worksheet {
public:
    CalcWorksheet(std::shared_ptr<CalcState> state, uint64_t generation, Reference<css::frame::XModel> model,
                  std::string url, Reference<css::sheet::XSpreadsheet> sheet, std::string name)
        : m_state(std::move(state)),
          m_generation(generation),
          m_model(std::move(model)),
          m_url(std::move(url)),
          m_sheet(std::move(sheet)),
          m_name(std::move(name)) {}

    const Reference<css::sheet::XSpreadsheet>& Uno() const { return m_sheet; }

    // Asks the office each time, so a renamed sheet gives its new name.
    std::string Name() override {
        Check();
        return Guarded(
            [&] { return ToUtf8(Reference<css::container::XNamed>(m_sheet, UNO_QUERY_THROW)->getName()); });
    }

    RangeValue Range(const std::string& from, const std::string& to) override {
        int32_t r1 = 0, c1 = 0, r2 = 0, c2 = 0;
        // The corners must come as top left and bottom right: "B3" to "C5" is accepted, "C5" to
        // "B3" is not. This is tested before the connection, so a bad address gives kHostFailure
        // even when the office has gone.
        if (!ParseA1(from, &r1, &c1) || !ParseA1(to, &r2, &c2) || r2 < r1 || c2 < c1)
            throw HostError(kHostFailure, "Invalid range address");
        Check();
        Array2D block = Guarded([&] { return Read(from + ":" + to, r1, c1); });
        // A single cell comes back as a plain value and not as a 1 by 1 array.
        if (r1 == r2 && c1 == c2)
            return block.At(1, 1) != nullptr ? *block.At(1, 1) : Variant();
        return block;
    }

    void Advise(SheetEvents* sink) override {
        // Name takes the lock and calls the office, so it has to run before the registry locks.
        // The upper case matches the form in which Deliver looks sheets up.
        const std::string name = AsciiUpper(Name());
        SinkRegistry::Advise(m_state, m_generation, m_model, m_url,
                             [&](CalcDocEntry& entry) { entry.sheets[name].push_back(sink); });
    }

    // Goes through the lists of all sheet names, so the sink is found even if the sheet was
    // renamed after Advise. Every occurrence goes, also of a sink that was advised twice.
    void Unadvise(SheetEvents* sink) override {
        std::unique_lock held(m_state->lock);
        auto it = m_state->docs.find(m_url);
        if (it != m_state->docs.end())
            for (auto& [name, sinks] : it->second.sheets)
                sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
        m_state->WaitOutCallback(held, sink);
    }

private:
    // The lock is released before the office is called. A connection lost in between shows up as a
    // UNO exception, which Guarded turns into kDisconnected.
    void Check() {
        std::lock_guard held(m_state->lock);
        m_state->CheckGeneration(m_generation);
    }

    // The block's values: one getDataArray, one query of the error cells,
    // and per distinct format of the block its number format type.
    Array2D Read(const std::string& address, int32_t firstRow, int32_t firstColumn) {
        // Fills the block in three passes that build on each other: raw numbers and texts, then
        // error cells written over them, then numbers retyped as dates or logicals by their
        // format. FirstRow and firstColumn count from 1, while the addresses the office returns
        // count from 0.
        Reference<css::table::XCellRange> range = m_sheet->getCellRangeByName(FromUtf8(address));
        const Sequence<Sequence<Any>> data =
            Reference<css::sheet::XCellRangeData>(range, UNO_QUERY_THROW)->getDataArray();
        const int32_t rows = data.getLength();
        const int32_t columns = rows > 0 ? data[0].getLength() : 0;
        Array2D block(rows, columns);
        for (int32_t r = 0; r < rows; ++r) {
            const Sequence<Any>& row = data[r];
            for (int32_t c = 0; c < std::min<int32_t>(columns, row.getLength()); ++c) {
                const Any& value = row[c];
                double number = 0;
                rtl::OUString text;
                // A cell arrives as a double or a string. An empty string leaves the Variant as it
                // was made, so a blank cell and a formula that yields "" read alike.
                if (value >>= number)
                    *block.At(r + 1, c + 1) = Variant::Number(number);
                else if ((value >>= text) && !text.isEmpty())
                    *block.At(r + 1, c + 1) = Variant::Text(ToUtf8(text));
            }
        }
        // Each address of the block's own cells, relative to its first cell.
        auto each = [&](const Sequence<css::table::CellRangeAddress>& addresses, auto f) {
            // Turns sheet positions into the block's 1-based ones. For B3:C5, firstRow is 3 and
            // firstColumn is 2; cell C4 is row 3, column 2 to the office and lands in At(3 - 2 +
            // 1, 2 - 1 + 1) = At(2, 2). Where At gives null, the cell is passed over.
            for (const css::table::CellRangeAddress& a : addresses)
                for (int32_t r = a.StartRow; r <= a.EndRow; ++r)
                    for (int32_t c = a.StartColumn; c <= a.EndColumn; ++c)
                        if (Variant* v = block.At(r - (firstRow - 1) + 1, c - (firstColumn - 1) + 1))
                            f(*v);
        };
        // The office answers a query with no object at all when no cell
        // qualifies (and, at times, the format groups of a block too).
        Reference<css::sheet::XSheetCellRanges> errors =
            Reference<css::sheet::XCellRangesQuery>(range, UNO_QUERY_THROW)
                ->queryFormulaCells(css::sheet::FormulaResult::ERROR);
        // Has to follow the first pass, whose values it replaces. The format pass touches only
        // numbers, so an error in a cell with a date format stays an error.
        if (errors.is())
            each(errors->getRangeAddresses(), [](Variant& v) { v = Variant::Error(0); });

        Reference<css::util::XNumberFormats> formats =
            Reference<css::util::XNumberFormatsSupplier>(m_model, UNO_QUERY_THROW)->getNumberFormats();
        Reference<css::container::XIndexAccess> groups =
            Reference<css::sheet::XUniqueCellFormatRangesSupplier>(range, UNO_QUERY_THROW)
                ->getUniqueCellFormatRanges();
        // Groups that differ only in, say, colour share a number format key. Keeping the types
        // saves a round trip to the office for each repeat.
        std::map<sal_Int32, sal_Int16> types;
        for (sal_Int32 i = 0, n = groups.is() ? groups->getCount() : 0; i < n; ++i) {
            Reference<css::sheet::XSheetCellRanges> group(groups->getByIndex(i), UNO_QUERY);
            Reference<css::beans::XPropertySet> properties(group, UNO_QUERY);
            if (!properties.is())
                continue;
            sal_Int32 key = 0;
            properties->getPropertyValue("NumberFormat") >>= key;
            auto known = types.find(key);
            if (known == types.end()) {
                // Stays 0 if the key has no format or no type; the cells then keep their plain
                // numbers.
                sal_Int16 type = 0;
                if (Reference<css::beans::XPropertySet> format = formats->getByKey(key); format.is())
                    format->getPropertyValue("Type") >>= type;
                known = types.emplace(key, type).first;
            }
            const sal_Int16 type = known->second;
            // The type is a set of bits: a date with time carries both flags, and a user-defined
            // format adds one of its own. Testing by mask catches these, where a comparison for
            // equality would miss them.
            const bool date = (type & (css::util::NumberFormat::DATE | css::util::NumberFormat::TIME)) != 0;
            const bool logical = (type & css::util::NumberFormat::LOGICAL) != 0;
            if (!date && !logical)
                continue;
            each(group->getRangeAddresses(), [&](Variant& v) {
                // Texts, errors and blanks keep their kind whatever the format says. In a date
                // format 45000.5 becomes Date(45000.5); in a logical one 1.0 becomes true and 0.0
                // false.
                if (v.Kind() == VariantKind::Number)
                    v = date ? Variant::Date(v.NumberValue()) : Variant::Logical(v.NumberValue() != 0.0);
            });
        }
        return block;
    }

    std::shared_ptr<CalcState> m_state;
    uint64_t m_generation;
    Reference<css::frame::XModel> m_model;
    std::string m_url;
    Reference<css::sheet::XSpreadsheet> m_sheet;
    std::string m_name;
};

// One open document, found again by its model and URL. It makes the sheet objects and gives them
// its own generation, so they go stale together with it.
class CalcWorkbook : public Workbook {
public:
    CalcWorkbook(std::shared_ptr<CalcState> state, uint64_t generation, Reference<css::frame::XModel> model,
                 std::string url)
        : m_state(std::move(state)),
          m_generation(generation),
          m_model(std::move(model)),
          m_url(std::move(url)) {}

    // Empty for a document that has no file, such as one never saved.
    std::string Name() override {
        Check();
        return Guarded([&] { return FileNameOf(LocalPath(m_model->getURL())); });
    }

    std::shared_ptr<Worksheet> Sheet(const std::string& name) override {
        Check();
        return Guarded([&]() -> std::shared_ptr<Worksheet> {
            Reference<css::container::XNameAccess> sheets(Sheets(), UNO_QUERY_THROW);
            // Compares without regard to case, then fetches the sheet by the office's own spelling
            // of the name. A name that matches nothing gives null, not an error.
            for (const rtl::OUString& each : sheets->getElementNames())
                if (EqualNoCase(ToUtf8(each), name))
                    return Make(
                        Reference<css::sheet::XSpreadsheet>(sheets->getByName(each), UNO_QUERY_THROW));
            return nullptr;
        });
    }

    std::shared_ptr<Worksheet> ActiveSheet() override {
        Check();
        return Guarded([&] { return Make(View()->getActiveSheet()); });
    }

    int32_t WorksheetCount() override {
        Check();
        return Guarded(
            [&] { return Reference<css::container::XIndexAccess>(Sheets(), UNO_QUERY_THROW)->getCount(); });
    }

    void ActivateSheet(Worksheet& sheet) override {
        // Only this host's sheets carry the UNO reference that the view needs, so a Worksheet of
        // another class is refused.
        auto* own = dynamic_cast<CalcWorksheet*>(&sheet);
        if (own == nullptr)
            throw HostError(kHostFailure, "The sheet is not of this host");
        Check();
        Guarded([&] { View()->setActiveSheet(own->Uno()); });
    }

    void Advise(WorkbookEvents* sink) override {
        SinkRegistry::Advise(m_state, m_generation, m_model, m_url,
                             [&](CalcDocEntry& entry) { entry.books.push_back(sink); });
    }

    // Needs no live connection. The sink leaves the list first and only then is a running call
    // waited for, so no new call can slip in between.
    void Unadvise(WorkbookEvents* sink) override {
        std::unique_lock held(m_state->lock);
        auto it = m_state->docs.find(m_url);
        if (it != m_state->docs.end()) {
            auto& books = it->second.books;
            books.erase(std::remove(books.begin(), books.end(), sink), books.end());
        }
        m_state->WaitOutCallback(held, sink);
    }

    // Neither checks the generation nor translates exceptions. Sheet and ActiveSheet wrap it in
    // Guarded, and Deliver, which also uses it, catches the UNO exceptions itself.
    std::shared_ptr<Worksheet> Make(const Reference<css::sheet::XSpreadsheet>& sheet) {
        const std::string name = ToUtf8(Reference<css::container::XNamed>(sheet, UNO_QUERY_THROW)->getName());
        return std::make_shared<CalcWorksheet>(m_state, m_generation, m_model, m_url, sheet, name);
    }

private:
    void Check() {
        std::lock_guard held(m_state->lock);
        m_state->CheckGeneration(m_generation);
    }
    Reference<css::sheet::XSpreadsheets> Sheets() {
        return Reference<css::sheet::XSpreadsheetDocument>(m_model, UNO_QUERY_THROW)->getSheets();
    }
    // Throws if the document has no controller at present, or one that is not a spreadsheet view.
    Reference<css::sheet::XSpreadsheetView> View() {
        return Reference<css::sheet::XSpreadsheetView>(m_model->getCurrentController(), UNO_QUERY_THROW);
    }

    std::shared_ptr<CalcState> m_state;
    uint64_t m_generation;
    Reference<css::frame::XModel> m_model;
    std::string m_url;
};

// The spreadsheet documents of the desktop now.
struct OpenDocument {
    Reference<css::frame::XModel> model;
    std::string url;
    std::string path;  // empty for a document that is not a file
};

// Lets UNO exceptions through untranslated: Enumerate needs to see a RuntimeException to know that
// the connection is lost, and OpenWorkbook has its own Guarded.
std::vector<OpenDocument> SpreadsheetDocuments(const Reference<css::frame::XDesktop2>& desktop) {
    std::vector<OpenDocument> documents;
    Reference<css::container::XEnumeration> all = desktop->getComponents()->createEnumeration();
    while (all->hasMoreElements()) {
        Reference<css::sheet::XSpreadsheetDocument> sheets(all->nextElement(), UNO_QUERY);
        Reference<css::frame::XModel> model(sheets, UNO_QUERY);
        // The query for a model on an empty reference gives an empty one too, so this single test
        // passes over both other kinds of component and those without a model.
        if (!model.is())
            continue;
        const rtl::OUString url = model->getURL();
        documents.push_back({model, ToUtf8(url), LocalPath(url)});
    }
    return documents;
}

class CalcApplication : public Application {
public:
    CalcApplication(std::shared_ptr<CalcState> state, uint64_t generation)
        : m_state(std::move(state)), m_generation(generation) {}

    std::shared_ptr<Workbook> OpenWorkbook(const std::string& name) override {
        Reference<css::frame::XDesktop2> desktop;
        {
            // The desktop is copied under the lock and used after its release, so Lost may clear
            // the shared reference meanwhile without pulling it away from this call.
            std::lock_guard held(m_state->lock);
            m_state->CheckGeneration(m_generation);
            desktop = m_state->desktop;
        }
        return Guarded([&]() -> std::shared_ptr<Workbook> {
            // Goes by file name alone, without folder or case: "book.ods" finds "/tmp/Book.ods".
            // The first match in the desktop's order wins, and a document without a file is never
            // found.
            for (const OpenDocument& d : SpreadsheetDocuments(desktop))
                if (!d.path.empty() && EqualNoCase(FileNameOf(d.path), name))
                    return std::make_shared<CalcWorkbook>(m_state, m_generation, d.model, d.url);
            throw HostError(kHostFailure, "No open workbook of that name");
        });
    }

private:
    std::shared_ptr<CalcState> m_state;
    uint64_t m_generation;
};

class CalcDocument : public Document {
public:
    CalcDocument(std::shared_ptr<CalcState> state, uint64_t generation, Reference<css::frame::XModel> model)
        : m_state(std::move(state)), m_generation(generation), m_model(std::move(model)) {}

    std::shared_ptr<Application> GetApplication() override {
        {
            std::lock_guard held(m_state->lock);
            m_state->CheckGeneration(m_generation);
        }
        Guarded([&] { m_model->getURL(); });  // a closed document throws here
        return std::make_shared<CalcApplication>(m_state, m_generation);
    }

private:
    std::shared_ptr<CalcState> m_state;
    uint64_t m_generation;
    Reference<css::frame::XModel> m_model;
};

// A snapshot taken by Enumerate. Kind and DisplayName answer from it without the office, so they
// also work after a disconnect; only Bind checks the connection.
class CalcMoniker : public Moniker {
public:
    CalcMoniker(std::shared_ptr<CalcState> state, uint64_t generation, OpenDocument document)
        : m_state(std::move(state)), m_generation(generation), m_document(std::move(document)) {}

    MonikerKind Kind() override { return m_document.path.empty() ? MonikerKind::Other : MonikerKind::File; }
    std::string DisplayName() override { return m_document.path.empty() ? m_document.url : m_document.path; }
    std::shared_ptr<Document> Bind() override {
        // Checks the connection only. That the document was closed since the listing comes out
        // later, in GetApplication.
        std::lock_guard held(m_state->lock);
        m_state->CheckGeneration(m_generation);
        return std::make_shared<CalcDocument>(m_state, m_generation, m_document.model);
    }

private:
    std::shared_ptr<CalcState> m_state;
    uint64_t m_generation;
    OpenDocument m_document;
};

// Connects to the office: the generation of the new connection, or 0.
uint64_t Connect(const std::shared_ptr<CalcState>& state) {
    // Must be called without the lock, which it takes itself. Generations start at 1 and only
    // rise, so 0 can stand for failure.
    try {
        Reference<css::uno::XComponentContext> local = LocalContext();
        Reference<css::bridge::XBridgeFactory2> factory = css::bridge::BridgeFactory::create(local);
        // The resolver returns the remote context but not the bridge it runs over. The bridge is
        // found by comparison: the one that exists after the resolve and did not before.
        std::set<css::bridge::XBridge*> before;
        for (const Reference<css::bridge::XBridge>& b : factory->getExistingBridges())
            before.insert(b.get());
        Reference<css::bridge::XUnoUrlResolver> resolver = css::bridge::UnoUrlResolver::create(local);
        Reference<css::uno::XComponentContext> remote(
            resolver->resolve(
                FromUtf8("uno:pipe,name=" + state->pipeName + ";urp;StarOffice.ComponentContext")),
            UNO_QUERY_THROW);
        Reference<css::frame::XDesktop2> desktop = css::frame::Desktop::create(remote);
        Reference<css::lang::XComponent> bridge;
        for (const Reference<css::bridge::XBridge>& b : factory->getExistingBridges())
            if (before.count(b.get()) == 0)
                bridge.set(b, UNO_QUERY);
        uint64_t generation = 0;
        {
            std::lock_guard held(state->lock);
            // The host may have begun to shut down while the office was being called.
            if (!state->alive)
                return 0;
            ++state->generation;
            generation = state->generation;
            state->connected = true;
            state->desktop = desktop;
            state->bridge = bridge;
        }
        // Done after the lock is released, because the listener takes it in Lost. The generation
        // had to be fixed first, as the listener reports the loss under that number.
        if (bridge.is())
            bridge->addEventListener(
                Reference<css::lang::XEventListener>(new BridgeListener(state, generation)));
        return generation;
    } catch (const css::uno::Exception&) {
        return 0;
    }
}

// The event thread's loop. Each event is taken under the lock, completed by questions to the
// office without it, and delivered after a second look at the entry, since anything may have
// changed in between. Events are handled one at a time, in the order they were queued.
void Deliver(const std::shared_ptr<CalcState>& state) {
    CalcState& s = *state;
    std::unique_lock held(s.lock);
    for (;;) {
        s.changed.wait(held, [&] { return !s.alive || !s.queue.empty(); });
        if (!s.alive)
            return;
        CalcEvent event = std::move(s.queue.front());
        s.queue.pop_front();
        auto entry = s.docs.find(event.url);
        if (entry == s.docs.end() || entry->second.serial != event.serial)
            continue;
        s.delivering = true;
        const uint64_t generation = s.generation;
        // A copy, so that the model stays valid while the lock is released, even if the entry is
        // erased.
        const Reference<css::frame::XModel> model = entry->second.model;
        held.unlock();
        // What needs the office is asked without the lock.
        std::string sheetName;
        std::shared_ptr<Worksheet> activated;
        bool gone = false;
        try {
            if (event.type == CalcEvent::Type::Change) {
                Reference<css::container::XIndexAccess> sheets(
                    Reference<css::sheet::XSpreadsheetDocument>(model, UNO_QUERY_THROW)->getSheets(),
                    UNO_QUERY_THROW);
                sheetName = AsciiUpper(ToUtf8(
                    Reference<css::container::XNamed>(sheets->getByIndex(event.sheetIndex), UNO_QUERY_THROW)
                        ->getName()));
            } else if (event.type == CalcEvent::Type::Activate && event.sheet.is()) {
                // A temporary workbook, used only for its Make. The sheet holds its own copies of
                // the state and the model and outlives it.
                CalcWorkbook book(state, generation, model, event.url);
                activated = book.Make(event.sheet);
            } else if (event.type == CalcEvent::Type::Disposed) {
                // The answer is not used; the call is made because it throws if the document has
                // gone. If it succeeds, something else was disposed and the sinks are kept.
                model->getURL();
            }
        } catch (const css::lang::DisposedException&) {
            gone = true;
        } catch (const css::uno::Exception&) {
            // On a Change or an Activate, another failure only loses that event: sheetName stays
            // empty and matches no sheet, or activated stays null.
            gone = event.type == CalcEvent::Type::Disposed;
        }
        held.lock();
        // The iterator from before the unlock may no longer be valid, so the entry is looked up
        // again and its serial compared again.
        entry = s.docs.find(event.url);
        if (entry == s.docs.end() || entry->second.serial != event.serial) {
            s.delivering = false;
            continue;
        }
        if (gone) {
            s.docs.erase(entry);  // a closed document: its sinks are forgotten
        } else if (event.type == CalcEvent::Type::Activate && activated) {
            // A copy, because a sink may advise or unadvise during its call and so alter the list
            // being walked.
            const std::vector<WorkbookEvents*> sinks = entry->second.books;
            for (WorkbookEvents* sink : sinks) {
                auto now = s.docs.find(event.url);
                // An earlier callback or another thread may have removed this sink since the copy
                // was made, and its owner may have destroyed it, so it must not be called.
                if (now == s.docs.end() || std::find(now->second.books.begin(), now->second.books.end(),
                                                     sink) == now->second.books.end())
                    continue;
                // Set before the lock is released. An Unadvise on another thread thus either
                // removes the sink before the test above or sees the call marked here and waits
                // for its end.
                s.sinkInCall = sink;
                held.unlock();
                sink->SheetActivate(*activated);
                held.lock();
                s.sinkInCall = nullptr;
                s.changed.notify_all();
            }
        } else if (event.type == CalcEvent::Type::Calculate || event.type == CalcEvent::Type::Change) {
            // The sheet name goes along with each sink, because one sink may be advised on several
            // sheets and the later test must look in the right list.
            std::vector<std::pair<std::string, SheetEvents*>> sinks;
            for (const auto& [name, list] : entry->second.sheets)
                if (event.type == CalcEvent::Type::Calculate || name == sheetName)
                    for (SheetEvents* sink : list)
                        sinks.push_back({name, sink});
            for (const auto& [name, sink] : sinks) {
                auto now = s.docs.find(event.url);
                if (now == s.docs.end())
                    break;
                // If the sheet has no list any more, this makes an empty one and the sink is
                // skipped.
                const auto& list = now->second.sheets[name];
                if (std::find(list.begin(), list.end(), sink) == list.end())
                    continue;
                s.sinkInCall = sink;
                held.unlock();
                if (event.type == CalcEvent::Type::Calculate)
                    sink->Calculate();
                else
                    sink->Change(event.cellCount);
                held.lock();
                s.sinkInCall = nullptr;
                s.changed.notify_all();
            }
        }
        s.delivering = false;
        s.changed.notify_all();
    }
}

}  // namespace

// Starts the event thread but does not connect; the first Enumerate does that.
CalcHost::CalcHost(std::string pipeName) : m_state(std::make_shared<CalcState>(std::move(pipeName))) {
    // The pipe's writes raise SIGPIPE once the office has gone.
    std::signal(SIGPIPE, SIG_IGN);
    Platform::Event started(true, false);
    // The thread gets its own shared pointer to the state and does not refer to the host object.
    std::shared_ptr<CalcState> state = m_state;
    m_thread = std::thread([state, &started] {
        {
            // The ids are stored before the constructor goes on, so WaitOutCallback can recognise
            // the event thread from the first event on.
            std::lock_guard held(state->lock);
            state->eventThread = std::this_thread::get_id();
            state->eventThreadId = Platform::CurrentThreadId();
        }
        started.Set();
        Deliver(state);
    });
    // The thread refers to the local started, which therefore has to live until it has been set.
    started.Wait(0xFFFFFFFF);
}

// The order matters: stop the event thread, take the shared references out under the lock, remove
// the listeners while the connection still stands, and dispose the bridge last. It must not run on
// the event thread, for instance from a sink, because a thread cannot join itself. Objects still
// held by callers fail with kDisconnected from then on.
CalcHost::~CalcHost() {
    Reference<css::lang::XComponent> bridge;
    std::vector<CalcDocEntry> entries;
    {
        std::lock_guard held(m_state->lock);
        m_state->alive = false;
        m_state->changed.notify_all();
    }
    m_thread.join();  // it ends without a call into the office
    {
        std::lock_guard held(m_state->lock);
        bridge = m_state->bridge;
        // The entries are moved out so that the calls into the office below run without the lock.
        for (auto& [url, entry] : m_state->docs)
            entries.push_back(std::move(entry));
        m_state->docs.clear();
        m_state->desktop.clear();
        m_state->bridge.clear();
        m_state->connected = false;
    }
    for (CalcDocEntry& entry : entries) {
        if (!entry.listener.is())
            continue;
        // Each document has its own try, so one that has been closed does not keep the listeners
        // of the others from being removed.
        try {
            Reference<css::util::XModifyListener> modify(entry.listener, UNO_QUERY);
            Reference<css::util::XChangesListener> changes(entry.listener, UNO_QUERY);
            Reference<css::sheet::XActivationEventListener> activation(entry.listener, UNO_QUERY);
            Reference<css::util::XModifyBroadcaster>(entry.model, UNO_QUERY_THROW)
                ->removeModifyListener(modify);
            Reference<css::util::XChangesNotifier>(entry.model, UNO_QUERY_THROW)
                ->removeChangesListener(changes);
            Reference<css::sheet::XActivationBroadcaster>(entry.model->getCurrentController(),
                                                          UNO_QUERY_THROW)
                ->removeActivationEventListener(activation);
        } catch (const css::uno::Exception&) {
            // A document or office that has gone keeps nothing of ours.
        }
    }
    // Lets go of the models and listeners while the bridge still works.
    entries.clear();
    // Only a bridge that Connect saw appear is disposed; one that existed before is left to its
    // other users.
    if (bridge.is()) {
        try {
            bridge->dispose();
        } catch (const css::uno::Exception&) {
        }
    }
}

// Tries twice, because a connection may have died unnoticed. The first round then fails with a
// RuntimeException, Lost clears the desktop, and the second round finds none and connects anew.
std::vector<std::shared_ptr<Moniker>> CalcHost::Enumerate() {
    for (int attempt = 0; attempt < 2; ++attempt) {
        uint64_t generation = 0;
        Reference<css::frame::XDesktop2> desktop;
        {
            std::lock_guard held(m_state->lock);
            if (m_state->connected) {
                generation = m_state->generation;
                desktop = m_state->desktop;
            }
        }
        if (!desktop.is()) {
            generation = Connect(m_state);
            if (generation == 0)
                return {};  // no office answers: nothing is open
            std::lock_guard held(m_state->lock);
            desktop = m_state->desktop;
        }
        try {
            std::vector<std::shared_ptr<Moniker>> monikers;
            for (OpenDocument& d : SpreadsheetDocuments(desktop))
                monikers.push_back(std::make_shared<CalcMoniker>(m_state, generation, std::move(d)));
            return monikers;
        } catch (const css::uno::RuntimeException&) {
            m_state->Lost(generation);  // the office has gone: connect again
        } catch (const css::uno::Exception& e) {
            throw HostError(kHostFailure, ToUtf8(e.Message));
        }
    }
    // The connection was lost in both rounds; the caller gets an empty list, the same as when no
    // office answers.
    return {};
}

// Tells the last known state without asking the office. A loss is noticed through the bridge
// listener or a failed Enumerate.
bool CalcHost::Connected() {
    std::lock_guard held(m_state->lock);
    return m_state->connected;
}

uint32_t CalcHost::EventThreadId() {
    std::lock_guard held(m_state->lock);
    return m_state->eventThreadId;
}

}  // namespace Tabrix::Host
