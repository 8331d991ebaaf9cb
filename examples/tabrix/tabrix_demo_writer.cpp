// The Tabrix demo's writer: over a UNO connection of its own to the
// LibreOffice Calc on the pipe given, it finds the open workbook and moves
// the Bid of ACME (cell B2 of the sheet "prices") every second, as a price
// feed typing into the sheet would; each write is a change that Tabrix
// sends to the subscribers of that row.
//
//     tabrix_demo_writer <pipe-name> <workbook-path>
//
// It waits up to 120 s for the office to answer and the workbook to be
// open, and ends on SIGINT or SIGTERM (or after 10 minutes); the office
// keeps running and the workbook is never stored.
#include <cstdio>
#include <string>

#include <com/sun/star/bridge/UnoUrlResolver.hpp>
#include <com/sun/star/connection/NoConnectException.hpp>
#include <com/sun/star/frame/Desktop.hpp>
#include <com/sun/star/frame/XModel.hpp>
#include <com/sun/star/sheet/XSpreadsheet.hpp>
#include <com/sun/star/sheet/XSpreadsheetDocument.hpp>
#include <com/sun/star/table/XCell.hpp>
#include <cppuhelper/bootstrap.hxx>
#include <osl/file.hxx>
#include <rtl/bootstrap.hxx>

#include "demo_records.h"

namespace {

namespace css = com::sun::star;
using css::uno::Reference;
using css::uno::UNO_QUERY;
using css::uno::UNO_QUERY_THROW;

rtl::OUString U(const std::string& text) {
    return rtl::OStringToOUString(rtl::OString(text.c_str()), RTL_TEXTENCODING_UTF8);
}

void Say(const std::string& line) {
    std::printf("[writer]   %s\n", line.c_str());
    std::fflush(stdout);
}

// The local UNO environment, from the office's own bootstrap file: the
// office's types are needed before the first remote call.
Reference<css::uno::XComponentContext> LocalContext() {
    rtl::Bootstrap::set("URE_BOOTSTRAP",
                        "vnd.sun.star.pathname:" TABRIX_LIBREOFFICE_PROGRAM "/fundamentalrc");
    return cppu::defaultBootstrap_InitialComponentContext();
}

// The open document whose URL is the workbook's, or none yet.
Reference<css::frame::XModel> FindWorkbook(const Reference<css::frame::XDesktop2>& desktop,
                                           const rtl::OUString& url) {
    auto all = desktop->getComponents()->createEnumeration();
    while (all->hasMoreElements()) {
        Reference<css::frame::XModel> model(all->nextElement(), UNO_QUERY);
        if (model.is() && model->getURL() == url)
            return model;
    }
    return nullptr;
}

Reference<css::table::XCell> BidCell(const Reference<css::frame::XModel>& workbook) {
    Reference<css::sheet::XSpreadsheet> sheet(
        Reference<css::sheet::XSpreadsheetDocument>(workbook, UNO_QUERY_THROW)
            ->getSheets()
            ->getByName(U(demo::kSheetName)),
        UNO_QUERY_THROW);
    return sheet->getCellByPosition(demo::kBidColumn - 1, demo::kInstrumentRow - 1);
}

}  // namespace

int main(int argc, char** argv) {
    const sigset_t stops = demo::BlockStopSignals();
    if (argc != 3) {
        Say("usage: tabrix_demo_writer <pipe-name> <workbook-path>");
        return 2;
    }
    const std::string pipe = argv[1];
    rtl::OUString url;
    if (osl::FileBase::getFileURLFromSystemPath(U(argv[2]), url) != osl::FileBase::E_None) {
        Say(std::string("not a path: ") + argv[2]);
        return 2;
    }
    try {
        auto resolver = css::bridge::UnoUrlResolver::create(LocalContext());
        Reference<css::uno::XComponentContext> remote;
        Reference<css::frame::XModel> workbook;
        // The office may still be starting, or loading the workbook.
        for (int attempt = 0; attempt < 240 && !workbook.is(); ++attempt) {
            try {
                if (!remote.is())
                    remote.set(
                        resolver->resolve(U("uno:pipe,name=" + pipe + ";urp;StarOffice.ComponentContext")),
                        UNO_QUERY_THROW);
                workbook = FindWorkbook(css::frame::Desktop::create(remote), url);
            } catch (const css::connection::NoConnectException&) {
                // not listening yet
            } catch (const css::uno::RuntimeException&) {
                remote.clear();  // still starting: connect again
            }
            if (!workbook.is() && demo::WaitForStop(stops, 500))
                return 0;
        }
        if (!workbook.is()) {
            Say("the workbook is not open in the office on pipe " + pipe);
            return 1;
        }
        Say("connected to the office on pipe " + pipe + "; moving the Bid of " + demo::kInstrument);
        Reference<css::table::XCell> bid = BidCell(workbook);
        double price = bid->getValue();
        constexpr int kLifetimeTicks = 600;
        for (int tick = 0; tick < kLifetimeTicks; ++tick) {
            if (demo::WaitForStop(stops, 1000)) {
                Say("stopped");
                return 0;
            }
            price += tick % 4 == 3 ? -0.15 : 0.10;
            bid->setValue(price);
            char line[64];
            std::snprintf(line, sizeof line, "%s Bid %.2f", demo::kInstrument, price);
            Say(line);
        }
        Say("no stop signal in 10 minutes: stopped");
        return 1;
    } catch (const css::uno::Exception& error) {
        Say("UNO error: " +
            std::string(rtl::OUStringToOString(error.Message, RTL_TEXTENCODING_UTF8).getStr()));
        return 1;
    }
}
