// A real LibreOffice for the tests: CalcOffice starts a headless office
// through the "soffice" wrapper (soffice.bin alone exits on a fresh profile)
// with a fresh profile in a temporary folder, accepting UNO on a pipe of its
// own, and ends it: terminate through UNO, then SIGKILL to its process group
// if it is still there; a watchdog process kills the office's group when the
// test process ends without doing so (a crash). CalcDriver is the test's own
// UNO connection to it, apart from the host's: it makes, fills, types into
// and closes workbooks.
// Free of GoogleTest, so the benchmarks use it too.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <com/sun/star/beans/PropertyValue.hpp>
#include <com/sun/star/beans/XPropertySet.hpp>
#include <com/sun/star/bridge/UnoUrlResolver.hpp>
#include <com/sun/star/container/XIndexAccess.hpp>
#include <com/sun/star/container/XNamed.hpp>
#include <com/sun/star/frame/Desktop.hpp>
#include <com/sun/star/frame/DispatchHelper.hpp>
#include <com/sun/star/frame/XController.hpp>
#include <com/sun/star/frame/XDispatchProvider.hpp>
#include <com/sun/star/frame/XModel.hpp>
#include <com/sun/star/frame/XStorable.hpp>
#include <com/sun/star/lang/Locale.hpp>
#include <com/sun/star/sheet/XSpreadsheet.hpp>
#include <com/sun/star/sheet/XSpreadsheetDocument.hpp>
#include <com/sun/star/sheet/XSpreadsheets.hpp>
#include <com/sun/star/table/XCell.hpp>
#include <com/sun/star/util/NumberFormat.hpp>
#include <com/sun/star/util/XCloseable.hpp>
#include <com/sun/star/util/XNumberFormatTypes.hpp>
#include <com/sun/star/util/XNumberFormatsSupplier.hpp>
#include <cppuhelper/bootstrap.hxx>
#include <osl/file.hxx>
#include <rtl/bootstrap.hxx>

#include <stdlib.h>

#include <filesystem>

#include <com/sun/star/sheet/XCellRangeData.hpp>

#include "wait_for.h"

namespace calc_test {

namespace css = com::sun::star;
using css::uno::Reference;
using css::uno::UNO_QUERY;
using css::uno::UNO_QUERY_THROW;

inline rtl::OUString U(const std::string& text) {
    return rtl::OStringToOUString(rtl::OString(text.c_str()), RTL_TEXTENCODING_UTF8);
}

inline Reference<css::uno::XComponentContext> LocalContext() {
    static Reference<css::uno::XComponentContext>* context = [] {
        rtl::Bootstrap::set("URE_BOOTSTRAP",
                            "vnd.sun.star.pathname:" TABRIX_LIBREOFFICE_PROGRAM "/fundamentalrc");
        return new Reference<css::uno::XComponentContext>(cppu::defaultBootstrap_InitialComponentContext());
    }();
    return *context;
}

class CalcDriver {
public:
    // Connects within the test's wait limit: false when no office answers.
    bool Connect(const std::string& pipe) {
        auto resolver = css::bridge::UnoUrlResolver::create(LocalContext());
        return WaitFor([&] {
            try {
                Reference<css::uno::XComponentContext> remote(
                    resolver->resolve(U("uno:pipe,name=" + pipe + ";urp;StarOffice.ComponentContext")),
                    UNO_QUERY_THROW);
                m_remote = remote;
                m_desktop = css::frame::Desktop::create(remote);
                return true;
            } catch (const css::uno::Exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return false;
            }
        });
    }
    void Drop() {
        m_desktop.clear();
        m_remote.clear();
    }

    // A new workbook with the sheets named, stored at path (".ods").
    Reference<css::frame::XModel> Create(const std::string& path, const std::vector<std::string>& sheets) {
        Reference<css::frame::XModel> model(
            m_desktop->loadComponentFromURL("private:factory/scalc", "_blank", 0, Hidden()), UNO_QUERY_THROW);
        Reference<css::sheet::XSpreadsheets> all =
            Reference<css::sheet::XSpreadsheetDocument>(model, UNO_QUERY_THROW)->getSheets();
        Reference<css::container::XIndexAccess> index(all, UNO_QUERY_THROW);
        Reference<css::container::XNamed>(index->getByIndex(0), UNO_QUERY_THROW)->setName(U(sheets.at(0)));
        for (size_t i = 1; i < sheets.size(); ++i)
            all->insertNewByName(U(sheets[i]), static_cast<sal_Int16>(i));
        Store(model, path);
        return model;
    }
    Reference<css::frame::XModel> Open(const std::string& path) {
        return Reference<css::frame::XModel>(
            m_desktop->loadComponentFromURL(Url(path), "_blank", 0, Hidden()), UNO_QUERY_THROW);
    }
    void Store(const Reference<css::frame::XModel>& model, const std::string& path) {
        css::uno::Sequence<css::beans::PropertyValue> args(1);
        args.getArray()[0].Name = "FilterName";
        args.getArray()[0].Value <<= U("calc8");
        Reference<css::frame::XStorable>(model, UNO_QUERY_THROW)->storeAsURL(Url(path), args);
    }
    Reference<css::table::XCell> Cell(const Reference<css::frame::XModel>& model, const std::string& sheet,
                                      int row, int column) {
        Reference<css::sheet::XSpreadsheet> s(
            Reference<css::sheet::XSpreadsheetDocument>(model, UNO_QUERY_THROW)
                ->getSheets()
                ->getByName(U(sheet)),
            UNO_QUERY_THROW);
        return s->getCellByPosition(column - 1, row - 1);
    }
    void SetNumber(const Reference<css::frame::XModel>& m, const std::string& sheet, int row, int column,
                   double v) {
        Cell(m, sheet, row, column)->setValue(v);
    }
    void SetFormula(const Reference<css::frame::XModel>& m, const std::string& sheet, int row, int column,
                    const std::string& formula) {
        Cell(m, sheet, row, column)->setFormula(U(formula));
    }
    void SetDate(const Reference<css::frame::XModel>& m, const std::string& sheet, int row, int column,
                 double days) {
        Reference<css::table::XCell> cell = Cell(m, sheet, row, column);
        cell->setValue(days);
        Reference<css::util::XNumberFormatTypes> types(
            Reference<css::util::XNumberFormatsSupplier>(m, UNO_QUERY_THROW)->getNumberFormats(),
            UNO_QUERY_THROW);
        const sal_Int32 key =
            types->getStandardFormat(css::util::NumberFormat::DATETIME, css::lang::Locale());
        Reference<css::beans::XPropertySet>(cell, UNO_QUERY_THROW)
            ->setPropertyValue("NumberFormat", css::uno::Any(key));
    }
    // Numbers row * 1000 + column in the block from A1, in one call.
    void SetBlock(const Reference<css::frame::XModel>& m, const std::string& sheet, int rows, int columns) {
        Reference<css::sheet::XSpreadsheet> s(
            Reference<css::sheet::XSpreadsheetDocument>(m, UNO_QUERY_THROW)->getSheets()->getByName(U(sheet)),
            UNO_QUERY_THROW);
        css::uno::Sequence<css::uno::Sequence<css::uno::Any>> data(rows);
        for (int r = 0; r < rows; ++r) {
            css::uno::Sequence<css::uno::Any> row(columns);
            for (int c = 0; c < columns; ++c)
                row.getArray()[c] <<= static_cast<double>((r + 1) * 1000 + c + 1);
            data.getArray()[r] = row;
        }
        Reference<css::sheet::XCellRangeData>(s->getCellRangeByPosition(0, 0, columns - 1, rows - 1),
                                              UNO_QUERY_THROW)
            ->setDataArray(data);
    }
    // Types text into a cell through the document's view, as a user does.
    void TypeInto(const Reference<css::frame::XModel>& m, const std::string& address,
                  const std::string& text) {
        Reference<css::frame::XDispatchProvider> frame(m->getCurrentController()->getFrame(),
                                                       UNO_QUERY_THROW);
        auto helper = css::frame::DispatchHelper::create(m_remote);
        css::uno::Sequence<css::beans::PropertyValue> go(1);
        go.getArray()[0].Name = "ToPoint";
        go.getArray()[0].Value <<= U(address);
        helper->executeDispatch(frame, ".uno:GoToCell", "", 0, go);
        css::uno::Sequence<css::beans::PropertyValue> enter(1);
        enter.getArray()[0].Name = "StringName";
        enter.getArray()[0].Value <<= U(text);
        helper->executeDispatch(frame, ".uno:EnterString", "", 0, enter);
    }
    void Close(const Reference<css::frame::XModel>& m) {
        Reference<css::util::XCloseable>(m, UNO_QUERY_THROW)->close(true);
    }
    // Closes every document and asks the office to end.
    void Terminate() {
        if (!m_desktop.is())
            return;
        try {
            auto all = m_desktop->getComponents()->createEnumeration();
            while (all->hasMoreElements()) {
                Reference<css::util::XCloseable> c(all->nextElement(), UNO_QUERY);
                if (c.is())
                    c->close(true);
            }
            m_desktop->terminate();
        } catch (const css::uno::Exception&) {
            // An office that went during the calls has ended anyway.
        }
        Drop();
    }

    static rtl::OUString Url(const std::string& path) {
        rtl::OUString url;
        osl::FileBase::getFileURLFromSystemPath(U(path), url);
        return url;
    }

private:
    static css::uno::Sequence<css::beans::PropertyValue> Hidden() {
        css::uno::Sequence<css::beans::PropertyValue> args(1);
        args.getArray()[0].Name = "Hidden";
        args.getArray()[0].Value <<= true;
        return args;
    }

    Reference<css::uno::XComponentContext> m_remote;
    Reference<css::frame::XDesktop2> m_desktop;
};

// A fresh folder under the temporary folder, removed with its contents.
class ScratchFolder {
public:
    explicit ScratchFolder(const char* prefix) {
        std::string templ =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (mkdtemp(templ.data()) != nullptr)
            m_path = templ;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// One headless office with a fresh profile, accepting on the pipe.
class CalcOffice {
public:
    explicit CalcOffice(std::string pipe) : m_pipe(std::move(pipe)) {
        const std::string profile = "-env:UserInstallation=file://" + m_profile.path();
        const std::string accept = "--accept=pipe,name=" + m_pipe + ";urp;";
        const std::string log = m_profile / "office.log";
        m_pid = fork();
        if (m_pid == 0) {
            setpgid(0, 0);  // the wrapper starts the office as its child: one group for both
            // The office never holds the caller's output, even if it outlives it.
            const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (out >= 0 && in >= 0) {
                dup2(in, 0);
                dup2(out, 1);
                dup2(out, 2);
            }
            execlp("soffice", "soffice", "--headless", "--invisible", "--norestore", "--nologo",
                   profile.c_str(), accept.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (m_pid <= 0)
            return;
        setpgid(m_pid, m_pid);
        // A watchdog ends the office's group when this process ends, however
        // it ends: its read returns once the last write end is closed.
        int alive[2];
        if (pipe2(alive, O_CLOEXEC) != 0)
            return;
        m_watchdog = fork();
        if (m_watchdog == 0) {
            close(alive[1]);
            char byte;
            while (read(alive[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::kill(-m_pid, SIGKILL);
            _exit(0);
        }
        close(alive[0]);
        m_alive = alive[1];
    }
    ~CalcOffice() { End(); }
    CalcOffice(const CalcOffice&) = delete;
    CalcOffice& operator=(const CalcOffice&) = delete;

    const std::string& Pipe() const { return m_pipe; }
    bool Started() const { return m_pid > 0; }

    // Terminates through driver, waits, and kills the group if still there.
    void End(CalcDriver* driver = nullptr) {
        if (m_pid > 0) {
            if (driver != nullptr)
                driver->Terminate();
            const bool ended = WaitFor([&] { return Reaped() && ::kill(-m_pid, 0) != 0; },
                                       driver != nullptr ? kTestWaitMs : 0);
            if (!ended) {
                ::kill(-m_pid, SIGKILL);
                WaitFor([&] { return Reaped(); });
            }
            m_pid = -1;
        }
        StopWatchdog();
    }
    // Kills the office at once, as a crash would.
    void Kill() {
        if (m_pid <= 0)
            return;
        ::kill(-m_pid, SIGKILL);
        WaitFor([&] { return Reaped() && ::kill(-m_pid, 0) != 0; });
        m_pid = -1;
        StopWatchdog();
    }

private:
    bool Reaped() {
        if (m_reaped)
            return true;
        int status = 0;
        m_reaped = waitpid(m_pid, &status, WNOHANG) == m_pid;
        return m_reaped;
    }
    void StopWatchdog() {
        if (m_alive >= 0)
            close(m_alive);
        m_alive = -1;
        if (m_watchdog > 0)
            waitpid(m_watchdog, nullptr, 0);
        m_watchdog = -1;
    }

    std::string m_pipe;
    ScratchFolder m_profile{"tabrix-office"};
    pid_t m_pid = -1;
    bool m_reaped = false;
    pid_t m_watchdog = -1;
    int m_alive = -1;  // the write end the watchdog waits on
};

// The office a whole test suite shares: started on a pipe of the suite's
// own, with the suite's driver and a folder for its workbooks; ended
// through that driver when the suite ends. A test that kills the office may
// start another in its place.
struct SuiteOffice {
    SuiteOffice(const std::string& pipePrefix, const char* folderPrefix)
        : pipe(pipePrefix + std::to_string(getpid())),
          office(std::make_unique<CalcOffice>(pipe)),
          driver(std::make_unique<CalcDriver>()),
          folder(std::make_unique<ScratchFolder>(folderPrefix)) {}
    ~SuiteOffice() {
        office->End(driver.get());
        office.reset();
        driver.reset();
        folder.reset();
    }
    SuiteOffice(const SuiteOffice&) = delete;
    SuiteOffice& operator=(const SuiteOffice&) = delete;
    void Restart() {
        office.reset();
        office = std::make_unique<CalcOffice>(pipe);
    }

    std::string pipe;
    std::unique_ptr<CalcOffice> office;
    std::unique_ptr<CalcDriver> driver;
    std::unique_ptr<ScratchFolder> folder;
};

}  // namespace calc_test
